#pragma once

#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace tav
{

// Polynomial exp2 and ladder gain, scalar and four lanes at a time (SSE2, the x86-64
// baseline). Their errors are far below anything audible: the exp2 is within 3.6e-6
// relative (0.006 cent of pitch, 0.0004 % of cutoff) and the ladder gain within 4.5e-5
// relative (0.0045 % of cutoff) over the whole range; the engine tests measure both.
namespace fast
{
// 2^f on [-0.5, 0.5], degree 4, least squares on Chebyshev nodes.
constexpr float e0 = 1.0000000754953529f, e1 = 0.69312103399154f, e2 = 0.2402210735581668f,
                e3 = 0.055922035647291514f, e4 = 0.009676037098410393f;

// sin (w) / w and cos (w) as polynomials in w^2 over [0, 0.45 pi], the ladder's whole range.
constexpr float s0 = 0.9999528504417505f, s1 = -0.16623969896490018f, s2 = 0.0077574063703307146f;
constexpr float c0 = 0.9999970594482496f, c1 = -0.4999527691394806f, c2 = 0.0415478831018138f,
                c3 = -0.0012927915004666826f;

// Adding 1.5 x 2^23 rounds to the nearest integer in the low mantissa bits.
constexpr float roundMagic = 12582912.0f;
} // namespace fast

// 2^x for x in [-126, 126] (clamped).
inline float fastExp2 (float x) noexcept
{
    x = x < -126.0f ? -126.0f : (x > 126.0f ? 126.0f : x);
    const float t = x + fast::roundMagic;
    std::int32_t ti, mi;
    const float magic = fast::roundMagic;
    std::memcpy (&ti, &t, 4);
    std::memcpy (&mi, &magic, 4);
    const std::int32_t n = ti - mi;
    const float f = x - (t - fast::roundMagic);
    const float p = fast::e0 + f * (fast::e1 + f * (fast::e2 + f * (fast::e3 + f * fast::e4)));
    const std::int32_t scaleBits = (n + 127) << 23;
    float scale;
    std::memcpy (&scale, &scaleBits, 4);
    return p * scale;
}

// G = g / (1 + g) with g = tan (w), for w in (0, 0.45 pi]: the one-pole gain of a
// trapezoidal ladder stage. As sin / (sin + cos) it needs a single division.
inline float ladderGain (float w) noexcept
{
    const float u = w * w;
    const float s = w * (fast::s0 + u * (fast::s1 + u * fast::s2));
    const float c = fast::c0 + u * (fast::c1 + u * (fast::c2 + u * fast::c3));
    return s / (s + c);
}

// Four lanes.
inline __m128 fastExp2 (__m128 x) noexcept
{
    x = _mm_min_ps (_mm_max_ps (x, _mm_set1_ps (-126.0f)), _mm_set1_ps (126.0f));
    const __m128 magic = _mm_set1_ps (fast::roundMagic);
    const __m128 t = _mm_add_ps (x, magic);
    const __m128i n = _mm_sub_epi32 (_mm_castps_si128 (t), _mm_castps_si128 (magic));
    const __m128 f = _mm_sub_ps (x, _mm_sub_ps (t, magic));
    __m128 p = _mm_set1_ps (fast::e4);
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (fast::e3));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (fast::e2));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (fast::e1));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (fast::e0));
    const __m128i scale = _mm_slli_epi32 (_mm_add_epi32 (n, _mm_set1_epi32 (127)), 23);
    return _mm_mul_ps (p, _mm_castsi128_ps (scale));
}

inline __m128 ladderGain (__m128 w) noexcept
{
    const __m128 u = _mm_mul_ps (w, w);
    __m128 s = _mm_set1_ps (fast::s2);
    s = _mm_add_ps (_mm_mul_ps (s, u), _mm_set1_ps (fast::s1));
    s = _mm_add_ps (_mm_mul_ps (s, u), _mm_set1_ps (fast::s0));
    s = _mm_mul_ps (s, w);
    __m128 c = _mm_set1_ps (fast::c3);
    c = _mm_add_ps (_mm_mul_ps (c, u), _mm_set1_ps (fast::c2));
    c = _mm_add_ps (_mm_mul_ps (c, u), _mm_set1_ps (fast::c1));
    c = _mm_add_ps (_mm_mul_ps (c, u), _mm_set1_ps (fast::c0));
    return _mm_div_ps (s, _mm_add_ps (s, c));
}

} // namespace tav
