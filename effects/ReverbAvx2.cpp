// The reverb's line reads eight samples at a time, built with AVX2 enabled (see
// effects/ReverbLines.h). Only the eight-lane forms are used here, so no function this
// file emits is shared with the rest of the effects, which stay on the x86-64 baseline.
// The eight-lane operations come first: the templates call them by name, found by their
// argument types.
#include "dsp/Lanes8.h"

#include "effects/ReverbLines.h"
#include "engine/WideKernel.h"

namespace stonefield::reverb::lines
{

bool eightLanes() noexcept
{
    return tav::wide::available();
}

std::uint32_t readLineInEights (const float* line, int length, const float* now, const float* phases, float centre,
    float depth, float* taps, int rounded) noexcept
{
    using tav::dsp::Float8;
    using tav::dsp::Int8;
    const Float8 centre8 (centre), depth8 (depth);
    const Int8 lengths (length);
    const Int8 steps = Int8::set (0, 1, 2, 3, 4, 5, 6, 7);
    std::uint32_t left = 0;
    int i = 0;
    for (; i + 8 <= rounded; i += 8)
        if (! readSideBySide (line, length, now + i, phases + i, centre8, depth8, lengths, steps, taps + i))
            left |= 3u << (i / 4);
    if (i < rounded)
        left |= 1u << (i / 4);
    return left;
}

int allpassesInEights (float* const* slots, float* x, int count, float* loudest) noexcept
{
    using tav::dsp::Float8;
    Float8 loud = Float8::loadUnaligned (loudest);
    int k = 0;
    for (; k + 8 <= count; k += 8)
    {
        Float8 v = Float8::loadUnaligned (x + k);
        Float8 size[4];
        for (int s = 0; s < 4; ++s)
        {
            const Float8 written = allpassStep (Float8::loadUnaligned (slots[s] + k), v);
            written.storeUnaligned (slots[s] + k);
            size[s] = abs (written);
        }
        v.storeUnaligned (x + k);
        // The first four samples through every stage, then the next four, as four lanes go.
        for (int s = 0; s < 4; ++s)
            loud = max (loud, size[s]);
        for (int s = 0; s < 4; ++s)
            loud = max (loud, swapHalves (size[s]));
    }
    loud.storeUnaligned (loudest);
    return k;
}

std::uint32_t readPreDelayInEights (const float* left, const float* right, int length, int wp0, float distance, int rounded,
    float* outLeft, float* outRight) noexcept
{
    using tav::dsp::Float8;
    using tav::dsp::Int8;
    const Float8 distance8 (distance);
    const Int8 lengths (length);
    const Int8 steps = Int8::set (0, 1, 2, 3, 4, 5, 6, 7);
    std::uint32_t leftOver = 0;
    int i = 0;
    for (; i + 8 <= rounded; i += 8)
        if (! readPreDelayAt (left, right, length, wp0 + i + 1, distance8, lengths, steps, outLeft + i, outRight + i))
            leftOver |= 3u << (i / 4);
    if (i < rounded)
        leftOver |= 1u << (i / 4);
    return leftOver;
}

void stepModulatorsInEights (float* phase, const float* inc, int n, float* byLine, int stride) noexcept
{
    using tav::dsp::Float8;
    Float8 p = Float8::loadUnaligned (phase);
    const Float8 step = Float8::loadUnaligned (inc);
    const int rounded = (n + 7) & ~7;
    for (int i = 0; i < rounded; i += 8)
    {
        Float8 r[8];
        for (int j = 0; j < 8; ++j)
        {
            if (i + j < n)
            {
                Float8 wrapped;
                p = tav::stepPhase (p, step, wrapped);
            }
            r[j] = p;
        }
        transpose (r);
        for (int k = 0; k < 8; ++k)
            r[k].store (byLine + k * stride + i);
    }
    p.storeUnaligned (phase);
}

void wetTapsInEights (const float* byLine, int stride, int rounded, float* wetL, float* wetR, float* taps) noexcept
{
    using tav::dsp::Float8;
    for (int i = 0; i + 8 <= rounded; i += 8)
    {
        Float8 y[8];
        for (int k = 0; k < 8; ++k)
            y[k] = Float8::load (byLine + k * stride + i);
        wetTap (y[0] + y[4], y[2] + y[6]).store (wetL + i);
        wetTap (y[1] + y[5], y[3] + y[7]).store (wetR + i);
        transpose (y);
        for (int j = 0; j < 8; ++j)
            y[j].store (taps + 8 * (i + j));
    }
}

int writeLinesInEights (float* const* lines, int wp0, int length, int n, const float* writes) noexcept
{
    using tav::dsp::Float8;
    int i = 0;
    for (; i + 8 <= n && wp0 + i + 8 <= length; i += 8)
    {
        Float8 r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = Float8::load (writes + 8 * (i + j));
        transpose (r);
        for (int k = 0; k < 8; ++k)
            r[k].storeUnaligned (lines[k] + wp0 + i);
    }
    return i;
}

void mixInEights (const float* taps, const float* diffL, const float* diffR, int n, float* damping, const float* gains,
    float aD, float* writes, float* loudest) noexcept
{
    using tav::dsp::Float8;
    const Float8 highNegative = Float8::set (0.0f, 0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f);
    const Float8 oddNegative = Float8::set (0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    const Float8 feedGains = Float8::set (inputFeed, inputFeed, -inputFeed, -inputFeed, inputFeed, inputFeed, -inputFeed, -inputFeed);
    const Float8 gain = Float8::loadUnaligned (gains), coef (aD);
    Float8 damp = Float8::loadUnaligned (damping);
    Float8 loud = Float8::loadUnaligned (loudest);
    for (int i = 0; i < n; ++i)
    {
        tav::onePole (damp, Float8::loadUnaligned (taps + 8 * i), coef);
        // First butterfly across the groups: lines 0-3 get a + b, lines 4-7 a - b.
        const Float8 u = gain * damp, swapped = swapHalves (u);
        const Float8 h = hadamardWithin (lowAndHigh (u + swapped, swapped - u), highNegative, oddNegative);
        const Float8 feed = interleaveLow (Float8 (diffL[i]), Float8 (diffR[i])) * feedGains;
        const Float8 v = lineInput (h, feed);
        v.storeUnaligned (writes + 8 * i);
        const Float8 size = abs (v);
        loud = max (loud, max (size, swapHalves (size)));
    }
    damp.storeUnaligned (damping);
    loud.storeUnaligned (loudest);
}

} // namespace stonefield::reverb::lines
