#pragma once

#include "dsp/FastMath.h"

#include <cstdint>
#include <cstring>

// The engine's smoothed controls: each follows its setting as a one-pole smoother with a
// time constant of 4 ms, s += (target - s) x a per sample.
namespace tav
{

namespace smooth
{
constexpr double timeConstantSeconds = 0.004;
} // namespace smooth

// The eight smoothed values of the voice path, by name.
struct SmoothedControls
{
    enum Index
    {
        logCutoff, // log2 of Hz
        reso,
        sub,
        noise,
        gain, // linear
        pwm,
        hpf,
        bend, // semitones
        count
    };
    float value[count];

    float operator[] (Index i) const noexcept { return value[i]; }

    // One sample's step of all eight toward their targets.
    void step (const SmoothedControls& target, float a) noexcept
    {
        for (int i = 0; i < count; ++i)
            onePole (value[i], target.value[i], a);
    }

    // n steps of all eight (see settle).
    void settleAll (const SmoothedControls& target, float a, int n) noexcept;

    // True when one more step toward target would leave every bit as it is: then no
    // later step moves them either.
    bool atRest (const SmoothedControls& target, float a) const noexcept
    {
        SmoothedControls next = *this;
        next.step (target, a);
        return std::memcmp (next.value, value, sizeof (value)) == 0;
    }

    bool sameBits (const SmoothedControls& other) const noexcept
    {
        return std::memcmp (other.value, value, sizeof (value)) == 0;
    }
};

// Steps a one-pole smoother n times. A step that leaves every bit as it was will do so
// again, so the loop ends there with the value the full n steps would give.
inline float settle (float x, float target, float a, int n) noexcept
{
    for (int j = 0; j < n; ++j)
    {
        float y = x;
        onePole (y, target, a);
        std::uint32_t xb, yb;
        std::memcpy (&xb, &x, sizeof (xb));
        std::memcpy (&yb, &y, sizeof (yb));
        if (xb == yb)
            break;
        x = y;
    }
    return x;
}

inline void SmoothedControls::settleAll (const SmoothedControls& target, float a, int n) noexcept
{
    for (int i = 0; i < count; ++i)
        value[i] = settle (value[i], target.value[i], a, n);
}

} // namespace tav
