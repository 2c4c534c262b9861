#pragma once

#include "dsp/Lanes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tav
{

constexpr float pi = 3.14159265f;

// The DSP code's shared fast math, each formula written once on the lane type; a scalar
// form is one lane of the same code, or the same template on float.
//
// Polynomial exp2 and ladder gain: the scalar forms are one lane of the four-lane code. Their errors are far below anything audible: the exp2 is within 3.6e-6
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

// The exponent range a float can scale by without leaving the normal numbers.
constexpr float exp2Limit = 126.0f;
constexpr int exponentBias = 127, mantissaBits = 23;
} // namespace fast

// 2^x for x in [-126, 126] (clamped): the integer part goes to the exponent bits, the
// fraction in [-0.5, 0.5] through the polynomial.
// F is a lane type (dsp::Float4, or dsp::Float8 where built for it).
template <class F>
inline F fastExp2 (F x) noexcept
{
    using I = decltype (dsp::asInt (x));
    x = dsp::clamp (x, F (-fast::exp2Limit), F (fast::exp2Limit));
    const F magic (fast::roundMagic);
    const F t = x + magic;
    const I n = dsp::asInt (t) - dsp::asInt (magic);
    const F f = x - (t - magic);
    const F p = (((F (fast::e4) * f + fast::e3) * f + fast::e2) * f + fast::e1) * f + fast::e0;
    const I scale = dsp::shiftLeft<fast::mantissaBits> (n + I (fast::exponentBias));
    return p * dsp::asFloat (scale);
}

// G = g / (1 + g) with g = tan (w), for w in (0, 0.45 pi]: the one-pole gain of a
// trapezoidal ladder stage. As sin / (sin + cos) it needs a single division.
template <class F>
inline F ladderGain (F w) noexcept
{
    const F u = w * w;
    const F s = ((F (fast::s2) * u + fast::s1) * u + fast::s0) * w;
    const F c = ((F (fast::c3) * u + fast::c2) * u + fast::c1) * u + fast::c0;
    return s / (s + c);
}

inline float fastExp2 (float x) noexcept { return dsp::first (fastExp2 (dsp::Float4 (x))); }
inline float ladderGain (float w) noexcept { return dsp::first (ladderGain (dsp::Float4 (w))); }

// One step of a one-pole low-pass (or smoother) toward x: state += (x - state) x coef.
// Returns the new state. V is float or dsp::Float4.
template <typename V>
inline V onePole (V& state, V x, V coef) noexcept
{
    state = state + (x - state) * coef;
    return state;
}

// One step of a phase in cycles, [0, 1): p += inc, then less 1 once it reaches 1
// (wrapped says it did).
inline float stepPhase (float p, float inc, bool& wrapped) noexcept
{
    p += inc;
    wrapped = p >= 1.0f;
    return wrapped ? p - 1.0f : p;
}

inline float stepPhase (float p, float inc) noexcept
{
    bool wrapped;
    return stepPhase (p, inc, wrapped);
}

// The same on every lane; wrapped marks the lanes that reached 1.
template <class F>
inline F stepPhase (F p, F inc, F& wrapped) noexcept
{
    const F one (1.0f);
    p = p + inc;
    wrapped = p >= one;
    return p - (wrapped & one);
}

inline dsp::Float4 stepPhase (dsp::Float4 p, dsp::Float4 inc) noexcept
{
    dsp::Float4 wrapped;
    return stepPhase (p, inc, wrapped);
}

// n steps of stepPhase, with exactly the result of taking them one by one, in a few
// operations per binade crossed. Within one binade of unit u, with inc = (m + r) u and
// r not one half, every step adds the same round (m + r) u, so a run of steps that
// stays inside the binade and below 1 is one multiplication. A PhaseJump kept beside a
// phase remembers the step and the room of the binade it last worked out, so that the
// next call in the same binade with the same increment goes straight to the run.
struct PhaseJump
{
    float advance (float p, float inc, std::int64_t n) noexcept;

private:
    float forInc = 0.0f;
    int forBinade = -1; // the biased exponent of the phases the values below serve; -1 none
    double step = 0.0;  // what each step of the run adds
    double limit = 0.0; // the run's steps j satisfy p + j x step < limit
};

inline float PhaseJump::advance (float p, float inc, std::int64_t n) noexcept
{
    auto powerOfTwo = [] (int exponent) // 2^exponent as a double, for -1022 .. 1023
    {
        const std::uint64_t bits = (std::uint64_t) (exponent + 1023) << 52;
        double d;
        std::memcpy (&d, &bits, sizeof (d));
        return d;
    };

    // The usual call: the binade and increment of the last one, and the whole span a single
    // run. A remembered binade lies in [1e-20, 1) with a positive sign, so a phase that
    // matches it needs no other check. Beyond 2^53 units the product rounds, but then it
    // exceeds the room (under 2^24 units) by far.
    if (n > 0 && inc == forInc)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &p, sizeof (bits));
        if ((int) (bits >> 23) == forBinade)
        {
            const double room = limit - (double) p;
            if ((double) (n - 1) * step < room)
            {
                p = (float) ((double) p + (double) n * step);
                return p >= 1.0f ? p - 1.0f : p;
            }
        }
    }

    if (inc == 0.0f && n > 0)
    {
        // A phase that stands still: once in [0, 1) and not -0, every step leaves it.
        p = stepPhase (p, inc);
        --n;
        if (p >= 0.0f && p < 1.0f && ! std::signbit (p))
            return p;
    }

    while (n > 0)
    {
        if (! (p >= 1.0e-20f && p < 1.0f && inc > 1.0e-20f && inc < 1.0f))
        {
            p = stepPhase (p, inc);
            --n;
            continue;
        }
        std::uint32_t bits;
        std::memcpy (&bits, &p, sizeof (bits));
        const int biased = (int) (bits >> 23); // p in [2^(biased - 127), 2^(biased - 126))
        if (biased != forBinade || inc != forInc)
        {
            forBinade = -1;
            const double unit = powerOfTwo (biased - 150);
            const double units = (double) inc / unit; // below 2^90: fits the cast below once small
            if (units >= 4.0e15)
            {
                p = stepPhase (p, inc);
                --n;
                continue;
            }
            const double whole = (double) (std::int64_t) units;
            if (units - whole == 0.5)
            {
                p = stepPhase (p, inc); // a tie: the rounding follows the last bit
                --n;
                continue;
            }
            step = (units - whole > 0.5 ? whole + 1.0 : whole) * unit;
            if (step <= 0.0)
                return p; // the steps are lost in rounding: p never moves
            limit = std::min (powerOfTwo (biased - 126), 1.0) - (double) inc;
            forBinade = biased;
            forInc = inc;
        }
        const double room = limit - (double) p;
        if (room <= 0.0)
        {
            p = stepPhase (p, inc);
            --n;
            continue;
        }
        const double steps = room / step;
        std::int64_t run = steps < 9.0e18 ? (std::int64_t) steps : n;
        run += (double) run < steps ? 1 : 0; // the steps j with j x step < room
        run = std::min (n, run);
        p = (float) ((double) p + (double) run * step);
        if (p >= 1.0f) // only the last step of the run can land on 1
            p -= 1.0f;
        n -= run;
    }
    return p;
}

// The same without a memory of the last binade.
inline float advancePhase (float p, float inc, std::int64_t n) noexcept
{
    PhaseJump jump;
    return jump.advance (p, inc, n);
}

// A triangle from -1 at phase 0 up to 1 at phase 0.5 and back: the LFO and the chorus's
// sweep. F is float or a lane type.
template <class F>
inline F triangle (F phase) noexcept
{
    return F (1.0f) - F (4.0f) * dsp::abs (phase - F (0.5f));
}

// The effects' oscillators and saturation.

// sin (2 pi x) for x in [0, 1) (error below 2e-7). With y = x - 0.5 and c = |y| - 0.25,
// sin (2 pi x) = -sign (y) cos (2 pi c), and c lies within a quarter period, where a
// polynomial of degree 8 fitted to cos (2 pi c) is accurate to float precision.
// F is a lane type (four or eight lanes).
template <class F>
inline F fastSin2pi (F x) noexcept
{
    const F signMask (-0.0f);
    const F y = x - F (0.5f);
    const F c = andNot (signMask, y) - F (0.25f);
    const F c2 = c * c;
    F p (56.24238073f);
    p = p * c2 + F (-85.24033038f);
    p = p * c2 + F (64.93459063f);
    p = p * c2 + F (-19.739171435f);
    p = p * c2 + F (0.99999995347f);
    return p ^ ((y & signMask) ^ signMask);
}

// tanh (u) as u P(u^2) / Q(u^2), with u held to +-7.9 where tanh is within 3e-7 of 1;
// error below 4e-7 everywhere, exactly 0 at 0, odd.
// F is a lane type (four or eight lanes).
template <class F>
inline F fastTanh (F u) noexcept
{
    u = min (max (u, F (-7.9f)), F (7.9f));
    const F u2 = u * u;
    F p (1.1460269983598526e-05f);
    p = p * u2 + F (0.0029532221850431585f);
    p = p * u2 + F (0.1292732870929478f);
    p = p * u2 + F (0.9999996061377693f);
    F q (2.4708711513816345e-07f);
    q = q * u2 + F (0.00023902876936291118f);
    q = q * u2 + F (0.023823494239676536f);
    q = q * u2 + F (0.4626049265341484f);
    q = q * u2 + F (1.0f);
    return (u * p) / q;
}

inline float fastSin2pi (float x) noexcept { return dsp::first (fastSin2pi (dsp::Float4::set (x, 0.0f, 0.0f, 0.0f))); }
inline float fastTanh (float x) noexcept { return dsp::first (fastTanh (dsp::Float4::set (x, 0.0f, 0.0f, 0.0f))); }

} // namespace tav
