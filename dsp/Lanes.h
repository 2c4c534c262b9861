#pragma once

// The one lane type of the DSP code: four floats (Float4) or four 32-bit integers (Int4)
// worked on together, with the operators and the few functions the kernels need. No
// other file calls a vector intrinsic.
//
// The backing is chosen at compile time:
//   - x86-64: SSE2, part of every x86-64 processor;
//   - arm64:  NEON (Advanced SIMD), part of every arm64 processor;
//   - anything else, or TAVIK_LANES_SCALAR defined: four plain floats, one at a time.
//
// Why our own thin layer rather than a library (SIMDe, xsimd) or the compiler's vector
// extensions: every operation here is one SSE2 instruction on x86-64, the very
// instruction the kernels were written with, so the x86-64 code, its results to the
// bit and its instruction counts stay as they were. What a library would leave to its
// own choices is pinned down here, once, for every backing:
//   - min (a, b) is a < b ? a : b and max (a, b) is a > b ? a : b, lane by lane (the SSE
//     rule: when either is not a number, the second operand comes back). NEON's own
//     min and max return NaN instead, so the NEON forms compare and select.
//   - truncate () converts toward zero and is only used on values within +-2^31.
//   - select () takes whole-lane masks, as every comparison here produces.
// Comparisons return masks: a lane of all ones where true, all zeros where false.
// Build with -ffp-contract=off (the top-level CMakeLists does): a multiply followed by
// an add must stay two roundings on every machine, or arm64 would fuse them and its
// renders would drift from x86-64's.

#include <cmath>
#include <cstdint>
#include <cstring>

#if ! defined(TAVIK_LANES_SCALAR) && (defined(__SSE2__) || defined(_M_X64))
#define TAVIK_LANES_SSE2 1
#include <emmintrin.h>
#elif ! defined(TAVIK_LANES_SCALAR) && (defined(__ARM_NEON) || defined(__aarch64__))
#define TAVIK_LANES_NEON 1
#include <arm_neon.h>
#else
#define TAVIK_LANES_PLAIN 1
#endif

namespace tav::dsp
{

#if TAVIK_LANES_SSE2
using Float4Native = __m128;
using Int4Native = __m128i;
#elif TAVIK_LANES_NEON
using Float4Native = float32x4_t;
using Int4Native = int32x4_t;
#else
struct Float4Native
{
    float lanes[4];
};
struct Int4Native
{
    std::int32_t lanes[4];
};
#endif

// Four floats. A float converts to all four lanes holding it.
struct Float4
{
    Float4Native v;

    Float4() noexcept
        : v (zeroNative())
    {
    }
    Float4 (float x) noexcept
        : v (broadcastNative (x))
    {
    }
    explicit Float4 (Float4Native n) noexcept
        : v (n)
    {
    }

    // Lanes 0 .. 3 in order.
    static Float4 set (float a, float b, float c, float d) noexcept;
    // 16-byte aligned and unaligned loads and stores of four floats.
    static Float4 load (const float* p) noexcept;
    static Float4 loadUnaligned (const float* p) noexcept;
    void store (float* p) const noexcept;
    void storeUnaligned (float* p) const noexcept;
    // One float into lane 0, the others zero; lane 0 out to one float.
    static Float4 loadOne (const float* p) noexcept;
    void storeOne (float* p) const noexcept;
    // Two floats into lanes 0 and 1, the others zero; lanes 0, 1 or 2, 3 out to two floats.
    static Float4 loadTwo (const float* p) noexcept;
    void storeLowTwo (float* p) const noexcept;
    void storeHighTwo (float* p) const noexcept;

    Float4& operator+= (Float4 b) noexcept { return *this = *this + b; }
    Float4& operator-= (Float4 b) noexcept { return *this = *this - b; }
    Float4& operator*= (Float4 b) noexcept { return *this = *this * b; }

    friend Float4 operator+ (Float4 a, Float4 b) noexcept;
    friend Float4 operator- (Float4 a, Float4 b) noexcept;
    friend Float4 operator* (Float4 a, Float4 b) noexcept;
    friend Float4 operator/ (Float4 a, Float4 b) noexcept;

private:
    static Float4Native zeroNative() noexcept;
    static Float4Native broadcastNative (float x) noexcept;
};

// Four signed 32-bit integers (also read as unsigned by the logical shift and as masks).
struct Int4
{
    Int4Native v;

    Int4() noexcept
        : v (zeroNative())
    {
    }
    Int4 (std::int32_t x) noexcept
        : v (broadcastNative (x))
    {
    }
    explicit Int4 (Int4Native n) noexcept
        : v (n)
    {
    }

    static Int4 set (std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) noexcept;
    static Int4 load (const std::int32_t* p) noexcept; // 16-byte aligned
    static Int4 load (const std::uint32_t* p) noexcept;
    void store (std::int32_t* p) const noexcept;
    void store (std::uint32_t* p) const noexcept;

    friend Int4 operator+ (Int4 a, Int4 b) noexcept;
    friend Int4 operator- (Int4 a, Int4 b) noexcept;

private:
    static Int4Native zeroNative() noexcept;
    static Int4Native broadcastNative (std::int32_t x) noexcept;
};

//==============================================================================
#if TAVIK_LANES_SSE2

inline Float4Native Float4::zeroNative() noexcept
{
    return _mm_setzero_ps();
}
inline Float4Native Float4::broadcastNative (float x) noexcept { return _mm_set1_ps (x); }
inline Float4 Float4::set (float a, float b, float c, float d) noexcept { return Float4 (_mm_setr_ps (a, b, c, d)); }
inline Float4 Float4::load (const float* p) noexcept { return Float4 (_mm_load_ps (p)); }
inline Float4 Float4::loadUnaligned (const float* p) noexcept { return Float4 (_mm_loadu_ps (p)); }
inline void Float4::store (float* p) const noexcept { _mm_store_ps (p, v); }
inline void Float4::storeUnaligned (float* p) const noexcept { _mm_storeu_ps (p, v); }
inline Float4 Float4::loadOne (const float* p) noexcept { return Float4 (_mm_load_ss (p)); }
inline void Float4::storeOne (float* p) const noexcept { _mm_store_ss (p, v); }
inline Float4 Float4::loadTwo (const float* p) noexcept
{
    return Float4 (_mm_castsi128_ps (_mm_loadl_epi64 (static_cast<const __m128i*> (static_cast<const void*> (p)))));
}
inline void Float4::storeLowTwo (float* p) const noexcept { _mm_storel_pi (static_cast<__m64*> (static_cast<void*> (p)), v); }
inline void Float4::storeHighTwo (float* p) const noexcept { _mm_storeh_pi (static_cast<__m64*> (static_cast<void*> (p)), v); }

inline Float4 operator+ (Float4 a, Float4 b) noexcept { return Float4 (_mm_add_ps (a.v, b.v)); }
inline Float4 operator- (Float4 a, Float4 b) noexcept { return Float4 (_mm_sub_ps (a.v, b.v)); }
inline Float4 operator* (Float4 a, Float4 b) noexcept { return Float4 (_mm_mul_ps (a.v, b.v)); }
inline Float4 operator/ (Float4 a, Float4 b) noexcept { return Float4 (_mm_div_ps (a.v, b.v)); }

inline Float4 operator& (Float4 a, Float4 b) noexcept { return Float4 (_mm_and_ps (a.v, b.v)); }
inline Float4 operator| (Float4 a, Float4 b) noexcept { return Float4 (_mm_or_ps (a.v, b.v)); }
inline Float4 operator^ (Float4 a, Float4 b) noexcept { return Float4 (_mm_xor_ps (a.v, b.v)); }
// b with the bits of a cleared: ~a & b.
inline Float4 andNot (Float4 a, Float4 b) noexcept { return Float4 (_mm_andnot_ps (a.v, b.v)); }

inline Float4 operator<(Float4 a, Float4 b) noexcept { return Float4 (_mm_cmplt_ps (a.v, b.v)); }
inline Float4 operator<= (Float4 a, Float4 b) noexcept { return Float4 (_mm_cmple_ps (a.v, b.v)); }
inline Float4 operator> (Float4 a, Float4 b) noexcept { return Float4 (_mm_cmpgt_ps (a.v, b.v)); }
inline Float4 operator>= (Float4 a, Float4 b) noexcept { return Float4 (_mm_cmpge_ps (a.v, b.v)); }
inline Float4 operator== (Float4 a, Float4 b) noexcept { return Float4 (_mm_cmpeq_ps (a.v, b.v)); }

inline Float4 min (Float4 a, Float4 b) noexcept { return Float4 (_mm_min_ps (a.v, b.v)); }
inline Float4 max (Float4 a, Float4 b) noexcept { return Float4 (_mm_max_ps (a.v, b.v)); }

// Bit i set when lane i of the mask is (its sign bit is set).
inline int bits (Float4 mask) noexcept { return _mm_movemask_ps (mask.v); }
inline float first (Float4 a) noexcept { return _mm_cvtss_f32 (a.v); }

// Lanes (a[i0], a[i1], b[j2], b[j3]).
template <int i0, int i1, int j2, int j3>
inline Float4 shuffle (Float4 a, Float4 b) noexcept
{
    return Float4 (_mm_shuffle_ps (a.v, b.v, _MM_SHUFFLE (j3, j2, i1, i0)));
}
// (a0, b0, a1, b1) and (a2, b2, a3, b3).
inline Float4 interleaveLow (Float4 a, Float4 b) noexcept { return Float4 (_mm_unpacklo_ps (a.v, b.v)); }
inline Float4 interleaveHigh (Float4 a, Float4 b) noexcept { return Float4 (_mm_unpackhi_ps (a.v, b.v)); }
// (a0, a1, b0, b1) and (a2, a3, b2, b3).
inline Float4 joinLow (Float4 a, Float4 b) noexcept { return Float4 (_mm_movelh_ps (a.v, b.v)); }
inline Float4 joinHigh (Float4 a, Float4 b) noexcept { return Float4 (_mm_movehl_ps (b.v, a.v)); }

inline Int4Native Int4::zeroNative() noexcept { return _mm_setzero_si128(); }
inline Int4Native Int4::broadcastNative (std::int32_t x) noexcept { return _mm_set1_epi32 (x); }
inline Int4 Int4::set (std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) noexcept
{
    return Int4 (_mm_setr_epi32 (a, b, c, d));
}
inline Int4 Int4::load (const std::int32_t* p) noexcept
{
    return Int4 (_mm_load_si128 (static_cast<const __m128i*> (static_cast<const void*> (p))));
}
inline Int4 Int4::load (const std::uint32_t* p) noexcept
{
    return Int4 (_mm_load_si128 (static_cast<const __m128i*> (static_cast<const void*> (p))));
}
inline void Int4::store (std::int32_t* p) const noexcept { _mm_store_si128 (static_cast<__m128i*> (static_cast<void*> (p)), v); }
inline void Int4::store (std::uint32_t* p) const noexcept { _mm_store_si128 (static_cast<__m128i*> (static_cast<void*> (p)), v); }

inline Int4 operator+ (Int4 a, Int4 b) noexcept { return Int4 (_mm_add_epi32 (a.v, b.v)); }
inline Int4 operator- (Int4 a, Int4 b) noexcept { return Int4 (_mm_sub_epi32 (a.v, b.v)); }
inline Int4 operator& (Int4 a, Int4 b) noexcept { return Int4 (_mm_and_si128 (a.v, b.v)); }
inline Int4 operator| (Int4 a, Int4 b) noexcept { return Int4 (_mm_or_si128 (a.v, b.v)); }
inline Int4 operator^ (Int4 a, Int4 b) noexcept { return Int4 (_mm_xor_si128 (a.v, b.v)); }
inline Int4 andNot (Int4 a, Int4 b) noexcept { return Int4 (_mm_andnot_si128 (a.v, b.v)); }
inline Int4 operator== (Int4 a, Int4 b) noexcept { return Int4 (_mm_cmpeq_epi32 (a.v, b.v)); }
inline Int4 operator<(Int4 a, Int4 b) noexcept { return Int4 (_mm_cmplt_epi32 (a.v, b.v)); }
inline Int4 operator> (Int4 a, Int4 b) noexcept { return Int4 (_mm_cmpgt_epi32 (a.v, b.v)); }
// Shifts by a constant; the right shift is logical (zeros come in).
template <int n>
inline Int4 shiftLeft (Int4 a) noexcept
{
    return Int4 (_mm_slli_epi32 (a.v, n));
}
template <int n>
inline Int4 shiftRight (Int4 a) noexcept
{
    return Int4 (_mm_srli_epi32 (a.v, n));
}
inline std::int32_t first (Int4 a) noexcept { return _mm_cvtsi128_si32 (a.v); }

// Bit casts and conversions.
inline Int4 asInt (Float4 a) noexcept { return Int4 (_mm_castps_si128 (a.v)); }
inline Float4 asFloat (Int4 a) noexcept { return Float4 (_mm_castsi128_ps (a.v)); }
inline Float4 toFloat (Int4 a) noexcept { return Float4 (_mm_cvtepi32_ps (a.v)); }
inline Int4 truncate (Float4 a) noexcept { return Int4 (_mm_cvttps_epi32 (a.v)); }

//==============================================================================
#elif TAVIK_LANES_NEON

inline Float4Native Float4::zeroNative() noexcept
{
    return vdupq_n_f32 (0.0f);
}
inline Float4Native Float4::broadcastNative (float x) noexcept { return vdupq_n_f32 (x); }
inline Float4 Float4::set (float a, float b, float c, float d) noexcept
{
    const float f[4] = { a, b, c, d };
    return Float4 (vld1q_f32 (f));
}
inline Float4 Float4::load (const float* p) noexcept { return Float4 (vld1q_f32 (p)); }
inline Float4 Float4::loadUnaligned (const float* p) noexcept { return Float4 (vld1q_f32 (p)); }
inline void Float4::store (float* p) const noexcept { vst1q_f32 (p, v); }
inline void Float4::storeUnaligned (float* p) const noexcept { vst1q_f32 (p, v); }
inline Float4 Float4::loadOne (const float* p) noexcept { return Float4 (vsetq_lane_f32 (*p, vdupq_n_f32 (0.0f), 0)); }
inline void Float4::storeOne (float* p) const noexcept { *p = vgetq_lane_f32 (v, 0); }
inline Float4 Float4::loadTwo (const float* p) noexcept { return Float4 (vcombine_f32 (vld1_f32 (p), vdup_n_f32 (0.0f))); }
inline void Float4::storeLowTwo (float* p) const noexcept { vst1_f32 (p, vget_low_f32 (v)); }
inline void Float4::storeHighTwo (float* p) const noexcept { vst1_f32 (p, vget_high_f32 (v)); }

inline Float4 operator+ (Float4 a, Float4 b) noexcept { return Float4 (vaddq_f32 (a.v, b.v)); }
inline Float4 operator- (Float4 a, Float4 b) noexcept { return Float4 (vsubq_f32 (a.v, b.v)); }
inline Float4 operator* (Float4 a, Float4 b) noexcept { return Float4 (vmulq_f32 (a.v, b.v)); }
inline Float4 operator/ (Float4 a, Float4 b) noexcept { return Float4 (vdivq_f32 (a.v, b.v)); }

namespace detail
{
inline uint32x4_t u (Float4 a) noexcept { return vreinterpretq_u32_f32 (a.v); }
inline Float4 f (uint32x4_t a) noexcept { return Float4 (vreinterpretq_f32_u32 (a)); }
} // namespace detail

inline Float4 operator& (Float4 a, Float4 b) noexcept { return detail::f (vandq_u32 (detail::u (a), detail::u (b))); }
inline Float4 operator| (Float4 a, Float4 b) noexcept { return detail::f (vorrq_u32 (detail::u (a), detail::u (b))); }
inline Float4 operator^ (Float4 a, Float4 b) noexcept { return detail::f (veorq_u32 (detail::u (a), detail::u (b))); }
inline Float4 andNot (Float4 a, Float4 b) noexcept { return detail::f (vbicq_u32 (detail::u (b), detail::u (a))); }

inline Float4 operator<(Float4 a, Float4 b) noexcept { return detail::f (vcltq_f32 (a.v, b.v)); }
inline Float4 operator<= (Float4 a, Float4 b) noexcept { return detail::f (vcleq_f32 (a.v, b.v)); }
inline Float4 operator> (Float4 a, Float4 b) noexcept { return detail::f (vcgtq_f32 (a.v, b.v)); }
inline Float4 operator>= (Float4 a, Float4 b) noexcept { return detail::f (vcgeq_f32 (a.v, b.v)); }
inline Float4 operator== (Float4 a, Float4 b) noexcept { return detail::f (vceqq_f32 (a.v, b.v)); }

inline Float4 min (Float4 a, Float4 b) noexcept { return Float4 (vbslq_f32 (vcltq_f32 (a.v, b.v), a.v, b.v)); }
inline Float4 max (Float4 a, Float4 b) noexcept { return Float4 (vbslq_f32 (vcgtq_f32 (a.v, b.v), a.v, b.v)); }

inline int bits (Float4 mask) noexcept
{
    const int32x4_t weights = { 1, 2, 4, 8 };
    const uint32x4_t signs = vshrq_n_u32 (detail::u (mask), 31);
    return (int) vaddvq_u32 (vmulq_u32 (signs, vreinterpretq_u32_s32 (weights)));
}
inline float first (Float4 a) noexcept { return vgetq_lane_f32 (a.v, 0); }

template <int i0, int i1, int j2, int j3>
inline Float4 shuffle (Float4 a, Float4 b) noexcept
{
    return Float4 (__builtin_shufflevector (a.v, b.v, i0, i1, 4 + j2, 4 + j3));
}
inline Float4 interleaveLow (Float4 a, Float4 b) noexcept { return Float4 (vzip1q_f32 (a.v, b.v)); }
inline Float4 interleaveHigh (Float4 a, Float4 b) noexcept { return Float4 (vzip2q_f32 (a.v, b.v)); }
inline Float4 joinLow (Float4 a, Float4 b) noexcept { return Float4 (vcombine_f32 (vget_low_f32 (a.v), vget_low_f32 (b.v))); }
inline Float4 joinHigh (Float4 a, Float4 b) noexcept { return Float4 (vcombine_f32 (vget_high_f32 (a.v), vget_high_f32 (b.v))); }

inline Int4Native Int4::zeroNative() noexcept { return vdupq_n_s32 (0); }
inline Int4Native Int4::broadcastNative (std::int32_t x) noexcept { return vdupq_n_s32 (x); }
inline Int4 Int4::set (std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) noexcept
{
    const std::int32_t i[4] = { a, b, c, d };
    return Int4 (vld1q_s32 (i));
}
inline Int4 Int4::load (const std::int32_t* p) noexcept { return Int4 (vld1q_s32 (p)); }
inline Int4 Int4::load (const std::uint32_t* p) noexcept { return Int4 (vreinterpretq_s32_u32 (vld1q_u32 (p))); }
inline void Int4::store (std::int32_t* p) const noexcept { vst1q_s32 (p, v); }
inline void Int4::store (std::uint32_t* p) const noexcept { vst1q_u32 (p, vreinterpretq_u32_s32 (v)); }

inline Int4 operator+ (Int4 a, Int4 b) noexcept { return Int4 (vaddq_s32 (a.v, b.v)); }
inline Int4 operator- (Int4 a, Int4 b) noexcept { return Int4 (vsubq_s32 (a.v, b.v)); }
inline Int4 operator& (Int4 a, Int4 b) noexcept { return Int4 (vandq_s32 (a.v, b.v)); }
inline Int4 operator| (Int4 a, Int4 b) noexcept { return Int4 (vorrq_s32 (a.v, b.v)); }
inline Int4 operator^ (Int4 a, Int4 b) noexcept { return Int4 (veorq_s32 (a.v, b.v)); }
inline Int4 andNot (Int4 a, Int4 b) noexcept { return Int4 (vbicq_s32 (b.v, a.v)); }
inline Int4 operator== (Int4 a, Int4 b) noexcept { return Int4 (vreinterpretq_s32_u32 (vceqq_s32 (a.v, b.v))); }
inline Int4 operator<(Int4 a, Int4 b) noexcept { return Int4 (vreinterpretq_s32_u32 (vcltq_s32 (a.v, b.v))); }
inline Int4 operator> (Int4 a, Int4 b) noexcept { return Int4 (vreinterpretq_s32_u32 (vcgtq_s32 (a.v, b.v))); }
template <int n>
inline Int4 shiftLeft (Int4 a) noexcept
{
    return Int4 (vshlq_n_s32 (a.v, n));
}
template <int n>
inline Int4 shiftRight (Int4 a) noexcept
{
    return Int4 (vreinterpretq_s32_u32 (vshrq_n_u32 (vreinterpretq_u32_s32 (a.v), n)));
}
inline std::int32_t first (Int4 a) noexcept { return vgetq_lane_s32 (a.v, 0); }

inline Int4 asInt (Float4 a) noexcept { return Int4 (vreinterpretq_s32_f32 (a.v)); }
inline Float4 asFloat (Int4 a) noexcept { return Float4 (vreinterpretq_f32_s32 (a.v)); }
inline Float4 toFloat (Int4 a) noexcept { return Float4 (vcvtq_f32_s32 (a.v)); }
inline Int4 truncate (Float4 a) noexcept { return Int4 (vcvtq_s32_f32 (a.v)); }

//==============================================================================
#else // plain floats, one lane at a time

namespace detail
{
// A Float4 or Int4 whose lane i is f (i).
template <typename V, typename F>
inline V each (F f) noexcept
{
    V r;
    for (int i = 0; i < 4; ++i)
        r.v.lanes[i] = f (i);
    return r;
}
inline std::int32_t bitsOf (float x) noexcept
{
    std::int32_t b;
    std::memcpy (&b, &x, 4);
    return b;
}
inline float floatOf (std::int32_t b) noexcept
{
    float x;
    std::memcpy (&x, &b, 4);
    return x;
}
inline float maskOf (bool t) noexcept { return floatOf (t ? -1 : 0); }
} // namespace detail

inline Float4Native Float4::zeroNative() noexcept { return { { 0.0f, 0.0f, 0.0f, 0.0f } }; }
inline Float4Native Float4::broadcastNative (float x) noexcept { return { { x, x, x, x } }; }
inline Float4 Float4::set (float a, float b, float c, float d) noexcept { return Float4 (Float4Native { { a, b, c, d } }); }
inline Float4 Float4::load (const float* p) noexcept { return Float4 (Float4Native { { p[0], p[1], p[2], p[3] } }); }
inline Float4 Float4::loadUnaligned (const float* p) noexcept { return load (p); }
inline void Float4::store (float* p) const noexcept { std::memcpy (p, v.lanes, sizeof (v.lanes)); }
inline void Float4::storeUnaligned (float* p) const noexcept { store (p); }
inline Float4 Float4::loadOne (const float* p) noexcept { return set (p[0], 0.0f, 0.0f, 0.0f); }
inline void Float4::storeOne (float* p) const noexcept { p[0] = v.lanes[0]; }
inline Float4 Float4::loadTwo (const float* p) noexcept { return set (p[0], p[1], 0.0f, 0.0f); }
inline void Float4::storeLowTwo (float* p) const noexcept { std::memcpy (p, v.lanes, 2 * sizeof (float)); }
inline void Float4::storeHighTwo (float* p) const noexcept { std::memcpy (p, v.lanes + 2, 2 * sizeof (float)); }

inline Float4 operator+ (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] + b.v.lanes[i]; });
}
inline Float4 operator- (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] - b.v.lanes[i]; });
}
inline Float4 operator* (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] * b.v.lanes[i]; });
}
inline Float4 operator/ (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] / b.v.lanes[i]; });
}

inline Int4 asInt (Float4 a) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return detail::bitsOf (a.v.lanes[i]); });
}
inline Float4 asFloat (Int4 a) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::floatOf (a.v.lanes[i]); });
}

inline Float4 operator& (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::floatOf (detail::bitsOf (a.v.lanes[i]) & detail::bitsOf (b.v.lanes[i])); });
}
inline Float4 operator| (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::floatOf (detail::bitsOf (a.v.lanes[i]) | detail::bitsOf (b.v.lanes[i])); });
}
inline Float4 operator^ (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::floatOf (detail::bitsOf (a.v.lanes[i]) ^ detail::bitsOf (b.v.lanes[i])); });
}
inline Float4 andNot (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::floatOf (~detail::bitsOf (a.v.lanes[i]) & detail::bitsOf (b.v.lanes[i])); });
}

inline Float4 operator<(Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::maskOf (a.v.lanes[i] < b.v.lanes[i]); });
}
inline Float4 operator<= (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::maskOf (a.v.lanes[i] <= b.v.lanes[i]); });
}
inline Float4 operator> (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::maskOf (a.v.lanes[i] > b.v.lanes[i]); });
}
inline Float4 operator>= (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::maskOf (a.v.lanes[i] >= b.v.lanes[i]); });
}
inline Float4 operator== (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return detail::maskOf (a.v.lanes[i] == b.v.lanes[i]); });
}

inline Float4 min (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] < b.v.lanes[i] ? a.v.lanes[i] : b.v.lanes[i]; });
}
inline Float4 max (Float4 a, Float4 b) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return a.v.lanes[i] > b.v.lanes[i] ? a.v.lanes[i] : b.v.lanes[i]; });
}

inline int bits (Float4 mask) noexcept
{
    int r = 0;
    for (int i = 0; i < 4; ++i)
        r |= (detail::bitsOf (mask.v.lanes[i]) < 0 ? 1 : 0) << i;
    return r;
}
inline float first (Float4 a) noexcept { return a.v.lanes[0]; }

template <int i0, int i1, int j2, int j3>
inline Float4 shuffle (Float4 a, Float4 b) noexcept
{
    return Float4::set (a.v.lanes[i0], a.v.lanes[i1], b.v.lanes[j2], b.v.lanes[j3]);
}
inline Float4 interleaveLow (Float4 a, Float4 b) noexcept { return Float4::set (a.v.lanes[0], b.v.lanes[0], a.v.lanes[1], b.v.lanes[1]); }
inline Float4 interleaveHigh (Float4 a, Float4 b) noexcept { return Float4::set (a.v.lanes[2], b.v.lanes[2], a.v.lanes[3], b.v.lanes[3]); }
inline Float4 joinLow (Float4 a, Float4 b) noexcept { return Float4::set (a.v.lanes[0], a.v.lanes[1], b.v.lanes[0], b.v.lanes[1]); }
inline Float4 joinHigh (Float4 a, Float4 b) noexcept { return Float4::set (a.v.lanes[2], a.v.lanes[3], b.v.lanes[2], b.v.lanes[3]); }

inline Int4Native Int4::zeroNative() noexcept { return { { 0, 0, 0, 0 } }; }
inline Int4Native Int4::broadcastNative (std::int32_t x) noexcept { return { { x, x, x, x } }; }
inline Int4 Int4::set (std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) noexcept
{
    return Int4 (Int4Native { { a, b, c, d } });
}
inline Int4 Int4::load (const std::int32_t* p) noexcept { return set (p[0], p[1], p[2], p[3]); }
inline Int4 Int4::load (const std::uint32_t* p) noexcept
{
    Int4 r;
    std::memcpy (r.v.lanes, p, sizeof (r.v.lanes));
    return r;
}
inline void Int4::store (std::int32_t* p) const noexcept { std::memcpy (p, v.lanes, sizeof (v.lanes)); }
inline void Int4::store (std::uint32_t* p) const noexcept { std::memcpy (p, v.lanes, sizeof (v.lanes)); }

namespace detail
{
// Wrapping 32-bit arithmetic, as the vector units do it.
inline std::int32_t wrap (std::uint32_t x) noexcept
{
    std::int32_t r;
    std::memcpy (&r, &x, 4);
    return r;
}
} // namespace detail

inline Int4 operator+ (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return detail::wrap ((std::uint32_t) a.v.lanes[i] + (std::uint32_t) b.v.lanes[i]); });
}
inline Int4 operator- (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return detail::wrap ((std::uint32_t) a.v.lanes[i] - (std::uint32_t) b.v.lanes[i]); });
}
inline Int4 operator& (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] & b.v.lanes[i]; });
}
inline Int4 operator| (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] | b.v.lanes[i]; });
}
inline Int4 operator^ (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] ^ b.v.lanes[i]; });
}
inline Int4 andNot (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return ~a.v.lanes[i] & b.v.lanes[i]; });
}
inline Int4 operator== (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] == b.v.lanes[i] ? -1 : 0; });
}
inline Int4 operator<(Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] < b.v.lanes[i] ? -1 : 0; });
}
inline Int4 operator> (Int4 a, Int4 b) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] > b.v.lanes[i] ? -1 : 0; });
}
template <int n>
inline Int4 shiftLeft (Int4 a) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return detail::wrap ((std::uint32_t) a.v.lanes[i] << n); });
}
template <int n>
inline Int4 shiftRight (Int4 a) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return detail::wrap ((std::uint32_t) a.v.lanes[i] >> n); });
}
inline std::int32_t first (Int4 a) noexcept { return a.v.lanes[0]; }

inline Float4 toFloat (Int4 a) noexcept
{
    return detail::each<Float4> ([&] (int i)
        { return (float) a.v.lanes[i]; });
}
inline Int4 truncate (Float4 a) noexcept
{
    return detail::each<Int4> ([&] (int i)
        { return a.v.lanes[i] > -2147483648.0f && a.v.lanes[i] < 2147483648.0f ? (std::int32_t) a.v.lanes[i] : INT32_MIN; });
}

#endif

//==============================================================================
// Written once on the operations above, for every backing.

// These three serve every lane type (Float4, Int4, their paired and eight-lane forms): the
// operations they call are found for the type they are used with.

// One plain float (or integer) under the same rules, a comparison giving a bool, so that
// a template serves a single value as well as four: for the steps that carry a single
// voice from one sample to the next, and the chorus's sample step. min and max give the
// second operand when either is not a number.
inline float min (float a, float b) noexcept { return a < b ? a : b; }
inline float max (float a, float b) noexcept { return a > b ? a : b; }
inline float select (bool mask, float a, float b) noexcept { return mask ? a : b; }
inline std::int32_t select (bool mask, std::int32_t a, std::int32_t b) noexcept { return mask ? a : b; }
inline float addWhere (bool mask, float x, float y) noexcept { return mask ? x + y : x; }
inline float abs (float x) noexcept { return std::fabs (x); }
inline float toFloat (std::int32_t a) noexcept { return (float) a; }
inline std::int32_t truncate (float a) noexcept { return (std::int32_t) a; } // within +-2^31

// a where the mask is set, b elsewhere.
template <class V>
inline V select (V mask, V a, V b) noexcept
{
    return (mask & a) | andNot (mask, b);
}

// x + y where the mask is set, x elsewhere. Where it is not set the lanes add +0, which
// keeps every x but -0 (that becomes +0): for values that are never -0.
template <class F>
inline F addWhere (F mask, F x, F y) noexcept
{
    return x + (mask & y);
}

inline Float4 operator!= (Float4 a, Float4 b) noexcept { return andNot (a == b, asFloat (Int4 (-1))); }

// |x|: the sign bit cleared (an and with a mask leaves no register to copy, as andNot would).
template <class F>
inline F abs (F x) noexcept
{
    return x & asFloat (decltype (asInt (x)) (0x7fffffff));
}

// x held within [lo, hi].
template <class F>
inline F clamp (F x, F lo, F hi) noexcept
{
    return min (max (x, lo), hi);
}

inline bool any (Float4 mask) noexcept { return bits (mask) != 0; }
inline bool all (Float4 mask) noexcept { return bits (mask) == 0xf; }
inline bool any (Int4 mask) noexcept { return bits (asFloat (mask)) != 0; }
inline bool all (Int4 mask) noexcept { return bits (asFloat (mask)) == 0xf; }

// Lane i of a (i from 0 to 3).
template <int i>
inline float lane (Float4 a) noexcept
{
    return first (shuffle<i, i, i, i> (a, a));
}
template <int i>
inline std::int32_t lane (Int4 a) noexcept
{
    return first (asInt (shuffle<i, i, i, i> (asFloat (a), asFloat (a))));
}

// Rows r0 .. r3 become columns: lane j of r_i goes to lane i of r_j.
inline void transpose (Float4& r0, Float4& r1, Float4& r2, Float4& r3) noexcept
{
    const Float4 t0 = interleaveLow (r0, r1), t1 = interleaveLow (r2, r3);
    const Float4 t2 = interleaveHigh (r0, r1), t3 = interleaveHigh (r2, r3);
    r0 = joinLow (t0, t1);
    r1 = joinHigh (t0, t1);
    r2 = joinLow (t2, t3);
    r3 = joinHigh (t2, t3);
}

// The largest of the four lanes (by max ()).
inline float maxAcross (Float4 m) noexcept
{
    m = max (m, joinHigh (m, m));
    return first (max (m, shuffle<1, 1, 1, 1> (m, m)));
}

//==============================================================================
// Two groups of four side by side: eight lanes for machines with four-lane vectors. Each
// operation runs on both halves in turn, so the two groups' chains of dependent
// operations interleave in one pass; every lane computes what Float4 computes.
struct Float4x2
{
    Float4 lo, hi;

    Float4x2() noexcept = default;
    Float4x2 (float x) noexcept
        : lo (x)
        , hi (x)
    {
    }
    Float4x2 (Float4 a, Float4 b) noexcept
        : lo (a)
        , hi (b)
    {
    }

    // Eight floats, 16-byte aligned.
    static Float4x2 load (const float* p) noexcept { return { Float4::load (p), Float4::load (p + 4) }; }
    void store (float* p) const noexcept
    {
        lo.store (p);
        hi.store (p + 4);
    }
};

struct Int4x2
{
    Int4 lo, hi;

    Int4x2() noexcept = default;
    Int4x2 (std::int32_t x) noexcept
        : lo (x)
        , hi (x)
    {
    }
    Int4x2 (Int4 a, Int4 b) noexcept
        : lo (a)
        , hi (b)
    {
    }

    static Int4x2 load (const std::int32_t* p) noexcept { return { Int4::load (p), Int4::load (p + 4) }; }
    static Int4x2 load (const std::uint32_t* p) noexcept { return { Int4::load (p), Int4::load (p + 4) }; }
    void store (std::int32_t* p) const noexcept
    {
        lo.store (p);
        hi.store (p + 4);
    }
    void store (std::uint32_t* p) const noexcept
    {
        lo.store (p);
        hi.store (p + 4);
    }
};

#define TAVIK_PAIR_BINARY(T, op) \
    inline T op (T a, T b) noexcept { return { op (a.lo, b.lo), op (a.hi, b.hi) }; }
#define TAVIK_PAIR_OPERATOR(T, R, sym) \
    inline R operator sym (T a, T b) noexcept { return { a.lo sym b.lo, a.hi sym b.hi }; }

TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, +)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, -)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, *)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, /)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, &)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, |)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, ^)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, <)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, <=)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, >)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, >=)
TAVIK_PAIR_OPERATOR (Float4x2, Float4x2, ==)
TAVIK_PAIR_BINARY (Float4x2, andNot)
TAVIK_PAIR_BINARY (Float4x2, min)
TAVIK_PAIR_BINARY (Float4x2, max)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, +)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, -)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, &)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, |)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, ^)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, ==)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, <)
TAVIK_PAIR_OPERATOR (Int4x2, Int4x2, >)
TAVIK_PAIR_BINARY (Int4x2, andNot)

#undef TAVIK_PAIR_BINARY
#undef TAVIK_PAIR_OPERATOR

template <int n>
inline Int4x2 shiftLeft (Int4x2 a) noexcept
{
    return { shiftLeft<n> (a.lo), shiftLeft<n> (a.hi) };
}
template <int n>
inline Int4x2 shiftRight (Int4x2 a) noexcept
{
    return { shiftRight<n> (a.lo), shiftRight<n> (a.hi) };
}

inline Int4x2 asInt (Float4x2 a) noexcept { return { asInt (a.lo), asInt (a.hi) }; }
inline Float4x2 asFloat (Int4x2 a) noexcept { return { asFloat (a.lo), asFloat (a.hi) }; }
inline Float4x2 toFloat (Int4x2 a) noexcept { return { toFloat (a.lo), toFloat (a.hi) }; }

// Bit i set when lane i of the mask is: the low group's lanes are bits 0 to 3.
inline int bits (Float4x2 mask) noexcept { return bits (mask.lo) | bits (mask.hi) << 4; }

inline bool any (Float4x2 mask) noexcept { return bits (mask) != 0; }
inline bool all (Float4x2 mask) noexcept { return bits (mask) == 0xff; }
inline bool any (Int4x2 mask) noexcept { return bits (asFloat (mask)) != 0; }
inline bool all (Int4x2 mask) noexcept { return bits (asFloat (mask)) == 0xff; }

//==============================================================================
// Denormals flushed to zero (inputs and results) while an instance lives, on the thread
// that made it. The plug-in's processor uses the framework's own guard; this one is for
// the tests and benchmarks, which run the engine without the framework.
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() noexcept
        : saved (readControl())
    {
        writeControl (saved | flushBits);
    }
    ~ScopedFlushDenormals() { writeControl (saved); }
    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;

private:
#if TAVIK_LANES_SSE2
    using Control = unsigned int;
    static constexpr Control flushBits = 0x8040u; // flush-to-zero and denormals-are-zero
    static Control readControl() noexcept { return _mm_getcsr(); }
    static void writeControl (Control c) noexcept { _mm_setcsr (c); }
#elif TAVIK_LANES_NEON && defined(__aarch64__)
    using Control = std::uint64_t;
    static constexpr Control flushBits = 1u << 24; // FPCR.FZ
    static Control readControl() noexcept
    {
        Control c;
        asm volatile("mrs %0, fpcr"
                     : "=r"(c));
        return c;
    }
    static void writeControl (Control c) noexcept { asm volatile("msr fpcr, %0"
                                                                 :
                                                                 : "r"(c)); }
#else
    using Control = unsigned int;
    static constexpr Control flushBits = 0;
    static Control readControl() noexcept { return 0; }
    static void writeControl (Control) noexcept {}
#endif
    Control saved;
};

} // namespace tav::dsp
