#pragma once

#include "effects/DelayLine.h"

namespace tav
{

// The chorus: one short delay line read at two taps that swing in opposite directions
// around 3.4 ms, darkened by a one-pole low-pass and mixed with the dry signal. Its state
// is four plain members of tav::Engine; these functions work on them.
struct ChorusSetup
{
    bool on = false;
    float phaseStep = 0.0f;     // oscillator cycles per sample
    float centre = 0.0f;        // centre delay in samples
    float swing = 0.0f;         // peak deviation in samples
    float length = 0.0f;        // the line's length as a float
};

// Sizes the line for 30 ms plus the interpolation margin and clears it.
void prepareChorus (DelayLine& line, float sampleRate);

// The per-call constants for the "chorus" setting: 0 or less off, 1 I, 2 II, 3 or more I+II.
ChorusSetup chorusSetup (float chorusSetting, float sampleRate, const DelayLine& line) noexcept;

// One mono sample in, a left and a right sample out. With the chorus off both sides
// equal the input and no state moves.
inline void chorusStep (const ChorusSetup& c, DelayLine& line, float& phase, float* lp, float lpCoef,
                        float x, float& left, float& right) noexcept
{
    if (! c.on)
    {
        left = right = x;
        return;
    }

    float* buf = line.buffer.data();
    const auto n = (std::uint32_t) line.buffer.size();
    const std::uint32_t w = line.writePos;
    buf[w] = x;

    phase += c.phaseStep;
    if (phase >= 1.0f)
        phase -= 1.0f;
    const float tri = 1.0f - 4.0f * std::abs (phase - 0.5f);
    const float s = c.swing * tri;

    auto tap = [&] (float delay) noexcept
    {
        float p = (float) w - delay;
        while (p < 0.0f)
            p += c.length;
        auto i = (std::uint32_t) p;
        if (i >= n) // only when rounding lands exactly on the length
            i -= n;
        const float f = p - (float) i;
        const std::uint32_t k = i + 1 == n ? 0 : i + 1;
        return buf[i] + (buf[k] - buf[i]) * f;
    };

    const float tapL = tap (c.centre + s);
    const float tapR = tap (c.centre - s);

    line.writePos = w + 1 == n ? 0 : w + 1;

    lp[0] += (tapL - lp[0]) * lpCoef;
    lp[1] += (tapR - lp[1]) * lpCoef;
    left = 0.72f * x + 0.72f * lp[0];
    right = 0.72f * x + 0.72f * lp[1];
}

} // namespace tav
