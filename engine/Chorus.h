#pragma once

#include "dsp/FastMath.h"
#include "effects/DelayLine.h"

namespace tav
{

// The chorus: one short delay line read at two taps that swing in opposite directions
// around 3.4 ms, darkened by a one-pole low-pass and mixed with the dry signal. Its state
// is four plain members of tav::Engine; these functions work on them.
namespace chorus
{
// The dry signal and each side's delayed copy are mixed at 0.72 each.
constexpr float level = 0.72f;
} // namespace chorus

struct ChorusSetup
{
    bool on = false;
    float phaseStep = 0.0f; // oscillator cycles per sample
    float centre = 0.0f;    // centre delay in samples
    float swing = 0.0f;     // peak deviation in samples
    float length = 0.0f;    // the line's length as a float
};

// Sizes the line for 30 ms plus the interpolation margin and clears it.
void prepareChorus (DelayLine& line, float sampleRate);

// The per-call constants for the "chorus" setting: 0 or less off, 1 I, 2 II, 3 or more I+II.
ChorusSetup chorusSetup (float chorusSetting, float sampleRate, const DelayLine& line) noexcept;

// The chorus's moving state, copied into locals for the length of a call.
struct ChorusState
{
    float phase;
    float lpLeft, lpRight;
    std::uint32_t writePos;
};

// Linear interpolation at the given delay (in samples, from 0 to the line's length) behind
// the sample at w; lengthF is the length as a float. The delay never exceeds the line, so
// one wrap is enough.
inline float chorusTap (const float* buffer, std::uint32_t length, float lengthF, std::uint32_t w, float delay) noexcept
{
    float p = (float) w - delay;
    if (p < 0.0f)
        p += lengthF;
    // A position a hair below zero can round up to exactly the length when wrapped; the
    // fraction is taken before the index wraps, so that read is sample 0 itself.
    auto i = (std::uint32_t) p;
    const float f = p - (float) i;
    if (i >= length)
        i -= length;
    const std::uint32_t k = i + 1 == length ? 0 : i + 1;
    return buffer[i] + (buffer[k] - buffer[i]) * f;
}

// One mono sample in, a left and a right sample out. With the chorus off both sides
// equal the input and no state moves.
inline void chorusStep (const ChorusSetup& c, float* buffer, std::uint32_t length, ChorusState& st, float lpCoef,
    float x, float& left, float& right) noexcept
{
    if (! c.on)
    {
        left = right = x;
        return;
    }

    const std::uint32_t w = st.writePos;
    buffer[w] = x;

    st.phase = stepPhase (st.phase, c.phaseStep);
    const float s = c.swing * triangle (st.phase);

    const float tapL = chorusTap (buffer, length, c.length, w, c.centre + s);
    const float tapR = chorusTap (buffer, length, c.length, w, c.centre - s);

    st.writePos = w + 1 == length ? 0 : w + 1;

    onePole (st.lpLeft, tapL, lpCoef);
    onePole (st.lpRight, tapR, lpCoef);
    left = chorus::level * x + chorus::level * st.lpLeft;
    right = chorus::level * x + chorus::level * st.lpRight;
}

// Renders n samples of silent input (+0) into left and right. zeroRun counts the zeros
// written in a row, up to the line's length. Once it reaches the length every sample of
// the line is zero, so both taps read +0; with both low-pass states at 0 they stay at +0
// and each output is 0.72 x 0 + 0.72 x 0 = +0. From then on only the oscillator phase
// (advanced over the span in closed form, with the bits of stepping it sample by sample)
// and writePos move. Returns true when every output sample is +0 (the chorus off, or
// quiet from the first sample).
inline bool chorusSilence (const ChorusSetup& c, float* buffer, std::uint32_t length, ChorusState& st, float lpCoef,
    std::uint32_t& zeroRun, PhaseJump& jump, float* left, float* right, int n) noexcept
{
    int j = 0;
    if (c.on)
    {
        for (; j < n && ! (zeroRun >= length && st.lpLeft == 0.0f && st.lpRight == 0.0f); ++j)
        {
            chorusStep (c, buffer, length, st, lpCoef, 0.0f, left[j], right[j]);
            if (zeroRun < length)
                ++zeroRun;
        }

        if (j < n)
        {
            st.lpLeft = st.lpRight = 0.0f;
            st.phase = jump.advance (st.phase, c.phaseStep, n - j);
            st.writePos = (std::uint32_t) (((std::uint64_t) st.writePos + (std::uint64_t) (n - j)) % length);
        }
    }

    // Off, the chorus passes the +0 input through; on and quiet, it gives +0 as well.
    const bool allZero = j == 0;
    for (; j < n; ++j)
        left[j] = right[j] = 0.0f;
    return allZero;
}

} // namespace tav
