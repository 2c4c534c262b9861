#pragma once

// Helpers shared by the echo and the reverb, four floats at a time on the lane type
// (the fast sine, tanh, one-pole and phase step they use are the DSP code's own, in
// dsp/FastMath.h). The scalar forms run the very same operations on one lane, so a value
// comes out the same whichever form computes it.

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"
#include "effects/DelayLine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace stonefield::fxmath
{

using tav::dsp::Float4;
using tav::dsp::Int4;

// floor (p) as floats and as integers, for |p| below 2^31; F and I a lane type of
// floats and its integers (four or eight lanes).
template <class F, class I>
inline void floorSplit (F p, F& whole, I& index) noexcept
{
    const I t = truncate (p);
    const F back = toFloat (t);
    const F above = back > p; // truncation went up: negative, not whole
    whole = back - (above & F (1.0f));
    index = t + asInt (above);
}

// The Catmull-Rom step of readCubic on four reads at once.
inline Float4 cubic (Float4 y0, Float4 y1, Float4 y2, Float4 y3, Float4 f) noexcept
{
    return tav::cubic (y0, y1, y2, y3, f);
}

using tav::dsp::transpose;

// The neighbours i - 1 .. i + 2 of four reads, at[k] from line k, as columns: y0 holds
// every read's sample at i - 1 and so on. Then one cubic step reads all four.
inline Float4 gatherCubic (const float* line0, const float* line1, const float* line2, const float* line3,
    const std::int32_t at[4], Float4 f) noexcept
{
    Float4 y0 = Float4::loadUnaligned (line0 + at[0] - 1);
    Float4 y1 = Float4::loadUnaligned (line1 + at[1] - 1);
    Float4 y2 = Float4::loadUnaligned (line2 + at[2] - 1);
    Float4 y3 = Float4::loadUnaligned (line3 + at[3] - 1);
    transpose (y0, y1, y2, y3);
    return cubic (y0, y1, y2, y3, f);
}

// Reads a at positionA and b at positionB (lanes 0 and 1 of position; lanes 2 and 3 are
// dropped), two lines written in lockstep: lane 0 of the result from a, lane 1 from b.
// Where neither read's four neighbours cross the lines' wrap, both come from two loads.
inline Float4 readPair (const tav::DelayLine& a, const tav::DelayLine& b, Float4 position) noexcept
{
    const int length = (int) a.buffer.size();
    Float4 whole;
    Int4 index;
    floorSplit (position, whole, index);
    int iA = first (index), iB = tav::dsp::lane<1> (index);
    iA += iA < 0 ? length : 0;
    iB += iB < 0 ? length : 0;
    if ((unsigned) (iA - 1) < (unsigned) (length - 3) && (unsigned) (iB - 1) < (unsigned) (length - 3))
    {
        const Float4 ya = Float4::loadUnaligned (a.buffer.data() + iA - 1);
        const Float4 yb = Float4::loadUnaligned (b.buffer.data() + iB - 1);
        const Float4 lo = interleaveLow (ya, yb); // a0 b0 a1 b1
        const Float4 hi = interleaveHigh (ya, yb); // a2 b2 a3 b3
        return cubic (lo, joinHigh (lo, lo), hi, joinHigh (hi, hi), position - whole);
    }
    return Float4::set (tav::readCubic (a, first (position)), tav::readCubic (b, tav::dsp::lane<1> (position)), 0.0f, 0.0f);
}

// Read indices wrapped into a line of the given length (an index is at least -length).
template <class I>
inline I wrapIndex (I index, I length) noexcept
{
    return index + ((index < I (0)) & length);
}

// Lanes whose four neighbours i - 1 .. i + 2 lie inside the line: 0 < i < length - 2.
template <class I>
inline I neighboursInside (I index, int length) noexcept
{
    return (index > I (0)) & (I (length - 2) > index);
}

// The mix law of both effects: the wet part rises to full at mix 0.5 and stays there,
// the dry part is full up to 0.5 and falls to nothing at 1. With the effect switched
// off (enable 0, smoothed) the dry part goes back to full whatever the mix.
inline float wetGain (float mix) noexcept { return std::min (1.0f, 2.0f * mix); }
inline float dryGain (float mix, float enable) noexcept
{
    return 1.0f + enable * (std::min (1.0f, 2.0f * (1.0f - mix)) - 1.0f);
}
template <typename V>
inline V mixDryWet (V dry, V in, V wet, V effect) noexcept
{
    return dry * in + wet * effect;
}

// A loop's body written once for its groups of four samples and its last single ones:
// body (i, width) with width 4 (a std::integral_constant) for i = 0, 4, 8 .. while four
// samples remain, then with width 1 for each sample left.
template <typename Body>
inline void inFours (int n, Body&& body) noexcept
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        body (i, std::integral_constant<int, 4>());
    for (; i < n; ++i)
        body (i, std::integral_constant<int, 1>());
}

// The first Width floats (4 or 1) in and out; with 1 the other lanes load as zero.
template <int Width>
inline Float4 loadSome (const float* p) noexcept
{
    if constexpr (Width == 4)
        return Float4::loadUnaligned (p);
    else
        return Float4::loadOne (p);
}
template <int Width>
inline void storeSome (Float4 v, float* p) noexcept
{
    if constexpr (Width == 4)
        v.storeUnaligned (p);
    else
        v.storeOne (p);
}

// Largest magnitude among n floats.
inline float peak (const float* x, int n) noexcept
{
    Float4 m;
    inFours (n, [&] (int i, auto width) { m = max (m, abs (loadSome<width> (x + i))); });
    return maxAcross (m);
}

// Largest magnitude among n samples of a line written from pos on, wrapping at its end.
inline float linePeak (const tav::DelayLine& line, std::uint32_t from, int n) noexcept
{
    const float* b = line.buffer.data();
    const int length = (int) line.buffer.size();
    if (n >= length) // a short line was rewritten all over
        return peak (b, length);
    const int pos = (int) from;
    const int first = std::min (n, length - pos);
    return std::max (peak (b + pos, first), peak (b, n - first));
}

// One step of a smoothed gate (an effect's input switch, 0 .. 1): it follows its target
// like any smoothed value, and once within 1e-9 of it takes it exactly. Without that a
// gate closing under flushed denormals would stop near 1e-35 and never shut.
inline float gateStep (float value, float target, float coef) noexcept
{
    tav::onePole (value, target, coef);
    return std::abs (target - value) < 1.0e-9f ? target : value;
}

// One smoothed value of an effect: s += (target - s) x a per sample, or a gate's step.
struct Smoother
{
    float& value;
    float target, coef;
    bool gate = false;

    float next (float v) const noexcept { return gate ? gateStep (v, target, coef) : tav::onePole (v, target, coef); }

    // True when a step no longer changes the value: then no step of this call will.
    bool settled() const noexcept { return next (value) == value; }
};

// The phase step and its closed form over n steps are the DSP code's own (dsp/FastMath.h).
using tav::advancePhase;
using tav::PhaseJump;
using tav::stepPhase;

// True when all n floats of both a and b are +0 (every bit clear). Read in runs of
// sixteen, so that a span with sound in it is told after its first run.
inline bool allPositiveZero (const float* a, const float* b, int n) noexcept
{
    Int4 acc;
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        for (int k = i; k < i + 16; k += 4)
            acc = acc | asInt (Float4::loadUnaligned (a + k)) | asInt (Float4::loadUnaligned (b + k));
        if (! all (acc == Int4 (0)))
            return false;
    }
    inFours (n - i, [&] (int k, auto width) { acc = acc | asInt (loadSome<width> (a + i + k)) | asInt (loadSome<width> (b + i + k)); });
    return all (acc == Int4 (0));
}

} // namespace stonefield::fxmath
