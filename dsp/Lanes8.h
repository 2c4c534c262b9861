#pragma once

// Eight lanes at once with AVX2: Float8 and Int8, with the operations of Float4 and Int4
// (dsp/Lanes.h) that the voice kernel uses, each the eight-lane form of the very same
// instruction, so that every lane computes the bits the four-lane code computes. Only
// for files built with AVX2 enabled (the engine's eight-voice kernel); the engine picks
// that kernel at run time when the processor has AVX2.

#include "dsp/Lanes.h"

#if ! defined(__AVX2__)
#error "dsp/Lanes8.h needs a file compiled with AVX2 enabled"
#endif

#include <immintrin.h>

namespace tav::dsp
{

// Eight floats. A float converts to all eight lanes holding it.
struct Float8
{
    __m256 v;

    Float8() noexcept
        : v (_mm256_setzero_ps())
    {
    }
    Float8 (float x) noexcept
        : v (_mm256_set1_ps (x))
    {
    }
    explicit Float8 (__m256 n) noexcept
        : v (n)
    {
    }

    // 32-byte aligned loads and stores of eight floats.
    static Float8 load (const float* p) noexcept { return Float8 (_mm256_load_ps (p)); }
    static Float8 loadUnaligned (const float* p) noexcept { return Float8 (_mm256_loadu_ps (p)); }
    static Float8 set (float a, float b, float c, float d, float e, float f, float g, float h) noexcept
    {
        return Float8 (_mm256_setr_ps (a, b, c, d, e, f, g, h));
    }
    void store (float* p) const noexcept { _mm256_store_ps (p, v); }
    void storeUnaligned (float* p) const noexcept { _mm256_storeu_ps (p, v); }
};

// Eight signed 32-bit integers (also read as unsigned by the logical shift and as masks).
struct Int8
{
    __m256i v;

    Int8() noexcept
        : v (_mm256_setzero_si256())
    {
    }
    Int8 (std::int32_t x) noexcept
        : v (_mm256_set1_epi32 (x))
    {
    }
    explicit Int8 (__m256i n) noexcept
        : v (n)
    {
    }

    static Int8 set (std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e, std::int32_t f,
        std::int32_t g, std::int32_t h) noexcept
    {
        return Int8 (_mm256_setr_epi32 (a, b, c, d, e, f, g, h));
    }
    static Int8 load (const std::int32_t* p) noexcept { return Int8 (_mm256_load_si256 (reinterpret_cast<const __m256i*> (p))); }
    static Int8 load (const std::uint32_t* p) noexcept { return Int8 (_mm256_load_si256 (reinterpret_cast<const __m256i*> (p))); }
    void store (std::int32_t* p) const noexcept { _mm256_store_si256 (reinterpret_cast<__m256i*> (p), v); }
    void store (std::uint32_t* p) const noexcept { _mm256_store_si256 (reinterpret_cast<__m256i*> (p), v); }
};

inline Float8 operator+ (Float8 a, Float8 b) noexcept { return Float8 (_mm256_add_ps (a.v, b.v)); }
inline Float8 operator- (Float8 a, Float8 b) noexcept { return Float8 (_mm256_sub_ps (a.v, b.v)); }
inline Float8 operator* (Float8 a, Float8 b) noexcept { return Float8 (_mm256_mul_ps (a.v, b.v)); }
inline Float8 operator/ (Float8 a, Float8 b) noexcept { return Float8 (_mm256_div_ps (a.v, b.v)); }

inline Float8 operator& (Float8 a, Float8 b) noexcept { return Float8 (_mm256_and_ps (a.v, b.v)); }
inline Float8 operator| (Float8 a, Float8 b) noexcept { return Float8 (_mm256_or_ps (a.v, b.v)); }
inline Float8 operator^ (Float8 a, Float8 b) noexcept { return Float8 (_mm256_xor_ps (a.v, b.v)); }
inline Float8 andNot (Float8 a, Float8 b) noexcept { return Float8 (_mm256_andnot_ps (a.v, b.v)); }

// The ordered, non-signalling predicates, as SSE's cmpltps and its kin compute them.
inline Float8 operator<(Float8 a, Float8 b) noexcept { return Float8 (_mm256_cmp_ps (a.v, b.v, _CMP_LT_OS)); }
inline Float8 operator<= (Float8 a, Float8 b) noexcept { return Float8 (_mm256_cmp_ps (a.v, b.v, _CMP_LE_OS)); }
inline Float8 operator> (Float8 a, Float8 b) noexcept { return Float8 (_mm256_cmp_ps (a.v, b.v, _CMP_GT_OS)); }
inline Float8 operator>= (Float8 a, Float8 b) noexcept { return Float8 (_mm256_cmp_ps (a.v, b.v, _CMP_GE_OS)); }
inline Float8 operator== (Float8 a, Float8 b) noexcept { return Float8 (_mm256_cmp_ps (a.v, b.v, _CMP_EQ_OQ)); }

// min (a, b) is a < b ? a : b, as with Float4.
inline Float8 min (Float8 a, Float8 b) noexcept { return Float8 (_mm256_min_ps (a.v, b.v)); }
inline Float8 max (Float8 a, Float8 b) noexcept { return Float8 (_mm256_max_ps (a.v, b.v)); }

inline int bits (Float8 mask) noexcept { return _mm256_movemask_ps (mask.v); }
inline float first (Float8 a) noexcept { return _mm256_cvtss_f32 (a.v); }

inline Int8 operator+ (Int8 a, Int8 b) noexcept { return Int8 (_mm256_add_epi32 (a.v, b.v)); }
inline Int8 operator- (Int8 a, Int8 b) noexcept { return Int8 (_mm256_sub_epi32 (a.v, b.v)); }
inline Int8 operator& (Int8 a, Int8 b) noexcept { return Int8 (_mm256_and_si256 (a.v, b.v)); }
inline Int8 operator| (Int8 a, Int8 b) noexcept { return Int8 (_mm256_or_si256 (a.v, b.v)); }
inline Int8 operator^ (Int8 a, Int8 b) noexcept { return Int8 (_mm256_xor_si256 (a.v, b.v)); }
inline Int8 andNot (Int8 a, Int8 b) noexcept { return Int8 (_mm256_andnot_si256 (a.v, b.v)); }
inline Int8 operator== (Int8 a, Int8 b) noexcept { return Int8 (_mm256_cmpeq_epi32 (a.v, b.v)); }
inline Int8 operator<(Int8 a, Int8 b) noexcept { return Int8 (_mm256_cmpgt_epi32 (b.v, a.v)); }
inline Int8 operator> (Int8 a, Int8 b) noexcept { return Int8 (_mm256_cmpgt_epi32 (a.v, b.v)); }
template <int n>
inline Int8 shiftLeft (Int8 a) noexcept
{
    return Int8 (_mm256_slli_epi32 (a.v, n));
}
template <int n>
inline Int8 shiftRight (Int8 a) noexcept
{
    return Int8 (_mm256_srli_epi32 (a.v, n));
}

inline Int8 asInt (Float8 a) noexcept { return Int8 (_mm256_castps_si256 (a.v)); }
inline Float8 asFloat (Int8 a) noexcept { return Float8 (_mm256_castsi256_ps (a.v)); }
inline Float8 toFloat (Int8 a) noexcept { return Float8 (_mm256_cvtepi32_ps (a.v)); }
inline Int8 truncate (Float8 a) noexcept { return Int8 (_mm256_cvttps_epi32 (a.v)); }
inline std::int32_t first (Int8 a) noexcept { return _mm256_cvtsi256_si32 (a.v); }

// Float4's shuffles on each half of four lanes at once: lanes 0-3 from lanes 0-3 of a and
// b, lanes 4-7 from lanes 4-7. shuffle gives (a[i0], a[i1], b[j2], b[j3]) in each half,
// interleaveLow (a0, b0, a1, b1), joinLow (a0, a1, b0, b1), joinHigh (a2, a3, b2, b3).
template <int i0, int i1, int j2, int j3>
inline Float8 shuffle (Float8 a, Float8 b) noexcept
{
    return Float8 (_mm256_shuffle_ps (a.v, b.v, _MM_SHUFFLE (j3, j2, i1, i0)));
}
inline Float8 interleaveLow (Float8 a, Float8 b) noexcept { return Float8 (_mm256_unpacklo_ps (a.v, b.v)); }
inline Float8 joinLow (Float8 a, Float8 b) noexcept { return shuffle<0, 1, 0, 1> (a, b); }
inline Float8 joinHigh (Float8 a, Float8 b) noexcept { return shuffle<2, 3, 2, 3> (a, b); }

// Lanes 4-7 of a in lanes 0-3 and lanes 0-3 in 4-7.
inline Float8 swapHalves (Float8 a) noexcept { return Float8 (_mm256_permute2f128_ps (a.v, a.v, 1)); }
// Lanes 0-3 of a with lanes 4-7 of b.
inline Float8 lowAndHigh (Float8 a, Float8 b) noexcept { return Float8 (_mm256_blend_ps (a.v, b.v, 0xf0)); }

// Eight rows of eight lanes to eight columns: afterwards r[k] holds lane k of each row.
inline void transpose (Float8 (&r)[8]) noexcept
{
    __m256 t[8], u[8];
    for (int k = 0; k < 8; k += 2)
    {
        t[k] = _mm256_unpacklo_ps (r[k].v, r[k + 1].v);     // a0 b0 a1 b1 | a4 b4 a5 b5
        t[k + 1] = _mm256_unpackhi_ps (r[k].v, r[k + 1].v); // a2 b2 a3 b3 | a6 b6 a7 b7
    }
    for (int k = 0; k < 8; k += 4)
    {
        u[k] = _mm256_shuffle_ps (t[k], t[k + 2], _MM_SHUFFLE (1, 0, 1, 0));     // a0 b0 c0 d0 | a4 ..
        u[k + 1] = _mm256_shuffle_ps (t[k], t[k + 2], _MM_SHUFFLE (3, 2, 3, 2)); // a1 b1 c1 d1 | a5 ..
        u[k + 2] = _mm256_shuffle_ps (t[k + 1], t[k + 3], _MM_SHUFFLE (1, 0, 1, 0));
        u[k + 3] = _mm256_shuffle_ps (t[k + 1], t[k + 3], _MM_SHUFFLE (3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k)
    {
        r[k].v = _mm256_permute2f128_ps (u[k], u[k + 4], 0x20);
        r[k + 4].v = _mm256_permute2f128_ps (u[k], u[k + 4], 0x31);
    }
}

// Four floats of a and four of b as (a0, b0, a1, b1, a2, b2, a3, b3), and back.
inline Float8 interleaveFour (const float* a, const float* b) noexcept
{
    const __m128 x = _mm_loadu_ps (a), y = _mm_loadu_ps (b);
    return Float8 (_mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_unpacklo_ps (x, y)), _mm_unpackhi_ps (x, y), 1));
}
inline void storeDeinterleaved (Float8 v, float* a, float* b) noexcept
{
    const __m128 lo = _mm256_castps256_ps128 (v.v), hi = _mm256_extractf128_ps (v.v, 1);
    _mm_storeu_ps (a, _mm_shuffle_ps (lo, hi, _MM_SHUFFLE (2, 0, 2, 0)));
    _mm_storeu_ps (b, _mm_shuffle_ps (lo, hi, _MM_SHUFFLE (3, 1, 3, 1)));
}

// Eight windows of four floats, at[k] .. at[k] + 3, as columns: y0 holds every window's
// first float (lane k from window k) and so on.
inline void transposeWindows (const float* const (&at)[8], Float8& y0, Float8& y1, Float8& y2, Float8& y3) noexcept
{
    __m256 r[4];
    for (int k = 0; k < 4; ++k)
        r[k] = _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (at[k])), _mm_loadu_ps (at[k + 4]), 1);
    const __m256 t0 = _mm256_unpacklo_ps (r[0], r[1]), t1 = _mm256_unpackhi_ps (r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps (r[2], r[3]), t3 = _mm256_unpackhi_ps (r[2], r[3]);
    y0.v = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0));
    y1.v = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2));
    y2.v = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0));
    y3.v = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2));
}

// select, abs and clamp are the templates of dsp/Lanes.h.
inline bool any (Float8 mask) noexcept { return bits (mask) != 0; }
inline bool all (Float8 mask) noexcept { return bits (mask) == 0xff; }
inline bool any (Int8 mask) noexcept { return bits (asFloat (mask)) != 0; }
inline bool all (Int8 mask) noexcept { return bits (asFloat (mask)) == 0xff; }

} // namespace tav::dsp
