#pragma once

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"

#include <cstdint>

// The sound sources of four voices at once: the phase, the band-limited sawtooth and
// pulse, the sub square one octave down and the noise.
namespace tav
{

// xorshift32 with shifts 13, 17, 5: one generator per voice feeds its noise and drift.
inline std::uint32_t xorshift (std::uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The same step on every lane of I at once.
template <class I>
inline I xorshift (I x) noexcept
{
    x = x ^ dsp::shiftLeft<13> (x);
    x = x ^ dsp::shiftRight<17> (x);
    x = x ^ dsp::shiftLeft<5> (x);
    return x;
}

namespace osc
{
// 2^-31: a generator's 32 bits as a value in [-1, 1).
constexpr float unitScale = 4.6566128730773926e-10f;
constexpr std::int32_t signBit = (std::int32_t) 0x80000000u;
// The shortest pulse width (at full modulation) is 0.5 - 0.45 = 5 %.
constexpr float widthSwing = 0.45f;
} // namespace osc

// A draw in [-1, 1), stepping the generator.
inline float draw (std::uint32_t& state) noexcept
{
    state = xorshift (state);
    return (float) state * osc::unitScale - 1.0f;
}

// Four generators' values in [-1, 1): x x 2^-31 - 1 taken as a signed value, (x - 2^31) x 2^-31.
template <class I>
inline auto noiseValue (I r) noexcept
{
    return dsp::toFloat (r ^ I (osc::signBit)) * osc::unitScale;
}

// The band-limiting residual for a step at phase 0, as -(x - 1)^2 just after the step
// (x = t / dt) and (x + 1)^2 just before it (x = (t - 1) / dt).
template <class F>
inline F polyBlep (F t, F dt, F invDt) noexcept
{
    const F one (1.0f);
    const F a = t * invDt - one;
    const F after = F() - a * a;
    const F b = (t - one) * invDt + one;
    const F before = b * b;
    return dsp::select (t < dt, after, (t > one - dt) & before);
}

// The sawtooth, pulse and sub square of four voices at phase t (increment dt).
template <class F>
struct OscillatorOutputs
{
    F saw, pulse, sub;
};

// amount: the pulse-width modulation, 0 = square, 1 = narrowest, below 0 = square.
// sawOn and pulseOn are 1 or 0; subSign is the sub square's level, +-1.
template <class F>
inline OscillatorOutputs<F> oscillators (F t, F dt, F amount, F sawOn, F pulseOn, F subSign) noexcept
{
    const F one (1.0f), zero, half (0.5f);
    const F width = dsp::select (amount < zero, half, half - F (osc::widthSwing) * dsp::min (amount, one));
    F t2 = t - width; // the pulse's falling edge at phase 0 of t2
    t2 = t2 + ((t2 < zero) & one);
    const F square = dsp::select (t < width, one, F (-1.0f));
    const F pulseOffset = (width + width) - one; // the pulse's mean, taken out
    const F rampUp = (t + t) - one;

    // The band-limiting residuals are non-zero only within one increment of an edge;
    // when no lane is that close, they are left out.
    const F oneMinusDt = one - dt;
    const F nearEdge = ((t < dt) | (t > oneMinusDt)) | ((t2 < dt) | (t2 > oneMinusDt));
    if (! dsp::any (nearEdge))
        return { sawOn * rampUp, pulseOn * (square - pulseOffset), subSign };

    const F invDt = one / dt;
    const F blep = polyBlep (t, dt, invDt);
    // The sub square's sample after its edge is pulled toward the middle: s (2x - x^2).
    const F a = t * invDt - one;
    return { sawOn * (rampUp - blep), pulseOn * (((square + blep) - polyBlep (t2, dt, invDt)) - pulseOffset),
        subSign * dsp::select (t < dt, one - a * a, one) };
}

} // namespace tav
