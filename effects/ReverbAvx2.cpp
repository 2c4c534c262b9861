// The reverb's line reads eight samples at a time, built with AVX2 enabled (see
// effects/ReverbLines.h). Only the eight-lane forms are used here, so no function this
// file emits is shared with the rest of the effects, which stay on the x86-64 baseline.
// The eight-lane operations come first: the templates call them by name, found by their
// argument types.
#include "dsp/Lanes8.h"

#include "effects/ReverbLines.h"
#include "engine/WideKernel.h"

#include <type_traits>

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
    // Eight samples' phases at a time, turned to rows of samples per line in registers.
    auto group = [&] (int i, int count, auto whole)
    {
        Float8 r[8];
        for (int j = 0; j < 8; ++j)
        {
            if (whole || j < count)
            {
                Float8 wrapped;
                p = tav::stepPhase (p, step, wrapped);
            }
            r[j] = p;
        }
        transpose (r);
        for (int k = 0; k < 8; ++k)
            r[k].store (byLine + k * stride + i);
    };
    int i = 0;
    for (; i + 8 <= n; i += 8)
        group (i, 8, std::true_type {});
    if (i < n)
        group (i, n - i, std::false_type {});
    p.storeUnaligned (phase);
}

void wetTapsInEights (const float* byLine, int stride, int rounded, float* wetL, float* wetR) noexcept
{
    using tav::dsp::Float8;
    for (int i = 0; i + 8 <= rounded; i += 8)
    {
        const auto y = [&] (int k) { return Float8::load (byLine + k * stride + i); };
        wetTap (y (0) + y (4), y (2) + y (6)).store (wetL + i);
        wetTap (y (1) + y (5), y (3) + y (7)).store (wetR + i);
    }
}

int outputInEights (float gain, float mix, float width, float enabled, const float* wetL, const float* wetR, float* left,
    float* right, int n) noexcept
{
    using tav::dsp::Float8;
    const OutputTerms<Float8> terms (gain, mix, width, enabled);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const Float8 oL = Float8::load (wetL + i), oR = Float8::load (wetR + i);
        terms.output (Float8::loadUnaligned (left + i), oL, oR).storeUnaligned (left + i);
        terms.output (Float8::loadUnaligned (right + i), oR, oL).storeUnaligned (right + i);
    }
    return i;
}

// The damping runs across the lines, one sample after another (rows turned to one row of
// eight lines per sample and back); the rest of the mixing on rows of eight samples.
int mixInEights (const float* taps, int stride, const float* diffL, const float* diffR, int n, float* damping,
    const float* gains, float aD, float* writes, float* loudest) noexcept
{
    using tav::dsp::Float8;
    const Float8 coef (aD);
    Float8 damp = Float8::loadUnaligned (damping);
    Float8 loud = Float8::loadUnaligned (loudest);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        Float8 y[8];
        for (int k = 0; k < 8; ++k)
            y[k] = Float8::load (taps + k * stride + i);
        transpose (y);
        for (Float8& sample : y)
            sample = tav::onePole (damp, sample, coef);
        transpose (y);
        mixByLine (y, gains, Float8::load (diffL + i), Float8::load (diffR + i));
        for (int k = 0; k < 8; ++k)
        {
            y[k].store (writes + k * stride + i);
            loud = max (loud, abs (y[k]));
        }
    }
    damp.storeUnaligned (damping);
    loud.storeUnaligned (loudest);
    return i;
}

} // namespace stonefield::reverb::lines
