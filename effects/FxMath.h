#pragma once

// Vector helpers shared by the echo and the reverb: four floats at a time with SSE2
// (part of every x86-64 processor). The scalar forms run the very same operations on
// one lane, so a value comes out the same whichever form computes it.

#include "dsp/FastMath.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace stonefield::fxmath
{

// sin (2 pi x) for x in [0, 1) (error below 2e-7). With y = x - 0.5 and c = |y| - 0.25,
// sin (2 pi x) = -sign (y) cos (2 pi c), and c lies within a quarter period, where a
// polynomial of degree 8 fitted to cos (2 pi c) is accurate to float precision.
inline __m128 sin2pi (__m128 x) noexcept
{
    const __m128 signMask = _mm_set1_ps (-0.0f);
    const __m128 y = _mm_sub_ps (x, _mm_set1_ps (0.5f));
    const __m128 c = _mm_sub_ps (_mm_andnot_ps (signMask, y), _mm_set1_ps (0.25f));
    const __m128 c2 = _mm_mul_ps (c, c);
    __m128 p = _mm_set1_ps (56.24238073f);
    p = _mm_add_ps (_mm_mul_ps (p, c2), _mm_set1_ps (-85.24033038f));
    p = _mm_add_ps (_mm_mul_ps (p, c2), _mm_set1_ps (64.93459063f));
    p = _mm_add_ps (_mm_mul_ps (p, c2), _mm_set1_ps (-19.739171435f));
    p = _mm_add_ps (_mm_mul_ps (p, c2), _mm_set1_ps (0.99999995347f));
    return _mm_xor_ps (p, _mm_xor_ps (_mm_and_ps (y, signMask), signMask));
}

// tanh (u) as u P(u^2) / Q(u^2), with u held to +-7.9 where tanh is within 3e-7 of 1;
// error below 4e-7 everywhere, exactly 0 at 0, odd.
inline __m128 tanh (__m128 u) noexcept
{
    u = _mm_min_ps (_mm_max_ps (u, _mm_set1_ps (-7.9f)), _mm_set1_ps (7.9f));
    const __m128 u2 = _mm_mul_ps (u, u);
    __m128 p = _mm_set1_ps (1.1460269983598526e-05f);
    p = _mm_add_ps (_mm_mul_ps (p, u2), _mm_set1_ps (0.0029532221850431585f));
    p = _mm_add_ps (_mm_mul_ps (p, u2), _mm_set1_ps (0.1292732870929478f));
    p = _mm_add_ps (_mm_mul_ps (p, u2), _mm_set1_ps (0.9999996061377693f));
    __m128 q = _mm_set1_ps (2.4708711513816345e-07f);
    q = _mm_add_ps (_mm_mul_ps (q, u2), _mm_set1_ps (0.00023902876936291118f));
    q = _mm_add_ps (_mm_mul_ps (q, u2), _mm_set1_ps (0.023823494239676536f));
    q = _mm_add_ps (_mm_mul_ps (q, u2), _mm_set1_ps (0.4626049265341484f));
    q = _mm_add_ps (_mm_mul_ps (q, u2), _mm_set1_ps (1.0f));
    return _mm_div_ps (_mm_mul_ps (u, p), q);
}

inline float sin2pi (float x) noexcept { return _mm_cvtss_f32 (sin2pi (_mm_set_ss (x))); }
inline float tanh (float x) noexcept { return _mm_cvtss_f32 (tanh (_mm_set_ss (x))); }

// floor (p) as floats and as integers, for |p| below 2^31.
inline void floorSplit (__m128 p, __m128& whole, __m128i& index) noexcept
{
    const __m128i t = _mm_cvttps_epi32 (p);
    const __m128 back = _mm_cvtepi32_ps (t);
    const __m128 above = _mm_cmpgt_ps (back, p); // truncation went up: negative, not whole
    whole = _mm_sub_ps (back, _mm_and_ps (above, _mm_set1_ps (1.0f)));
    index = _mm_add_epi32 (t, _mm_castps_si128 (above));
}

// The four-point Catmull-Rom step of readCubic on four reads at once: y0 .. y3 hold the
// samples at i - 1 .. i + 2 of each read, f its fraction. Same operations as readCubic.
inline __m128 cubic (__m128 y0, __m128 y1, __m128 y2, __m128 y3, __m128 f) noexcept
{
    const __m128 c1 = _mm_mul_ps (_mm_set1_ps (0.5f), _mm_sub_ps (y2, y0));
    const __m128 c3 = _mm_add_ps (_mm_mul_ps (_mm_set1_ps (1.5f), _mm_sub_ps (y1, y2)), _mm_mul_ps (_mm_set1_ps (0.5f), _mm_sub_ps (y3, y0)));
    const __m128 c2 = _mm_sub_ps (_mm_add_ps (_mm_sub_ps (y0, y1), c1), c3);
    return _mm_add_ps (y1, _mm_mul_ps (f, _mm_add_ps (c1, _mm_mul_ps (f, _mm_add_ps (c2, _mm_mul_ps (f, c3))))));
}

inline __m128 absolute (__m128 x) noexcept
{
    return _mm_andnot_ps (_mm_set1_ps (-0.0f), x);
}

inline float horizontalMax (__m128 m) noexcept
{
    m = _mm_max_ps (m, _mm_movehl_ps (m, m));
    return _mm_cvtss_f32 (_mm_max_ss (m, _mm_shuffle_ps (m, m, _MM_SHUFFLE (1, 1, 1, 1))));
}

// Largest magnitude among n floats.
inline float peak (const float* x, int n) noexcept
{
    __m128 m = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4)
        m = _mm_max_ps (m, absolute (_mm_loadu_ps (x + i)));
    for (; i < n; ++i)
        m = _mm_max_ss (m, absolute (_mm_load_ss (x + i)));
    m = _mm_max_ps (m, _mm_movehl_ps (m, m));
    m = _mm_max_ss (m, _mm_shuffle_ps (m, m, _MM_SHUFFLE (1, 1, 1, 1)));
    return _mm_cvtss_f32 (m);
}

// One step of a smoothed gate (an effect's input switch, 0 .. 1): it follows its target
// like any smoothed value, and once within 1e-9 of it takes it exactly. Without that a
// gate closing under flushed denormals would stop near 1e-35 and never shut.
inline float gateStep (float value, float target, float coef) noexcept
{
    value += (target - value) * coef;
    return std::abs (target - value) < 1.0e-9f ? target : value;
}

// One smoothed value of an effect: s += (target - s) x a per sample, or a gate's step.
struct Smoother
{
    float& value;
    float target, coef;
    bool gate = false;

    float next (float v) const noexcept { return gate ? gateStep (v, target, coef) : v + (target - v) * coef; }

    // True when a step no longer changes the value: then no step of this call will.
    bool settled() const noexcept { return next (value) == value; }
};

// The phase step and its closed form over n steps are the engine's own (dsp/FastMath.h).
using tav::advancePhase;
using tav::PhaseJump;
using tav::stepPhase;

// True when all n floats are +0 (every bit clear).
// Stops at the first piece of 16 that holds anything else, so a playing input costs
// next to nothing.
inline bool allPositiveZero (const float* x, int n) noexcept
{
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        const __m128i a = _mm_or_si128 (_mm_castps_si128 (_mm_loadu_ps (x + i)), _mm_castps_si128 (_mm_loadu_ps (x + i + 4)));
        const __m128i b = _mm_or_si128 (_mm_castps_si128 (_mm_loadu_ps (x + i + 8)), _mm_castps_si128 (_mm_loadu_ps (x + i + 12)));
        if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (_mm_or_si128 (a, b), _mm_setzero_si128())) != 0xffff)
            return false;
    }
    for (; i + 4 <= n; i += 4)
        acc = _mm_or_si128 (acc, _mm_castps_si128 (_mm_loadu_ps (x + i)));
    for (; i < n; ++i)
        acc = _mm_or_si128 (acc, _mm_castps_si128 (_mm_load_ss (x + i)));
    return _mm_movemask_epi8 (_mm_cmpeq_epi32 (acc, _mm_setzero_si128())) == 0xffff;
}

} // namespace stonefield::fxmath
