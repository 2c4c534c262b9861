#pragma once

// The reverb's line reads over a run of samples, written once for every lane type: four
// lanes (dsp/Lanes.h) everywhere, eight (dsp/Lanes8.h) in effects/ReverbAvx2.cpp, the
// one file built for AVX2. Each lane holds one sample of one line, so both widths give
// every tap the same bits.

#include "dsp/FastMath.h"
#include "effects/DelayLine.h"
#include "effects/FxMath.h"

#include <cstdint>

namespace stonefield::reverb::lines
{

// One allpass of a diffuser chain on the samples v, with slot the line's samples at the
// write position: returns what goes into the line, and v becomes the allpass's output.
constexpr float allpassGain = 0.68f;
template <class F>
inline F allpassStep (F slot, F& v) noexcept
{
    const F g (allpassGain);
    const F out = slot - g * v;
    const F written = v + g * out;
    v = out;
    return written;
}

// The read distance of a line whose modulator stands at phase (no clamps).
template <class F>
inline F modulatedDistance (F centre, F depth, F phase) noexcept
{
    return centre + depth * tav::fastSin2pi (phase);
}

// A line read at the positions pos of consecutive samples (as many as F has lanes), where
// they are consecutive samples of the line too, one window of loads for all: the taps go
// to taps, aligned for F. Returns false, with nothing written, where they are not or a
// read's neighbours i - 1 .. i + 2 cross the line's wrap.
template <class F, class I>
inline bool readConsecutive (const float* line, int length, F pos, I lengths, I steps, float* taps) noexcept
{
    constexpr int width = (int) (sizeof (F) / sizeof (float));
    F whole;
    I index;
    fxmath::floorSplit (pos, whole, index);
    index = fxmath::wrapIndex (index, lengths);
    const int firstIndex = first (index);
    if (! (all (index == I (firstIndex) + steps) && (unsigned) (firstIndex - 1) < (unsigned) (length - width - 2)))
        return false;
    const float* b = line + firstIndex;
    tav::cubic (F::loadUnaligned (b - 1), F::loadUnaligned (b), F::loadUnaligned (b + 1), F::loadUnaligned (b + 2), pos - whole)
        .store (taps);
    return true;
}

// The pre-delay's read positions, distance behind the write position after each of the
// samples (as many as F has lanes) from the one that leaves it at from on, wrapped as the
// line wraps it; steps is 0, 1, 2 ...
template <class F, class I>
inline F preDelayPosition (int length, int from, F distance, I lengths, I steps) noexcept
{
    I after = I (from) + steps;
    after = after - ((after > I (length - 1)) & lengths);
    return toFloat (after) - distance;
}

// Both sides of the pre-delay (written in lockstep) read at those positions with
// readConsecutive; false, with nothing written, where it cannot read them.
template <class F, class I>
inline bool readPreDelayAt (const float* left, const float* right, int length, int from, F distance, I lengths, I steps,
    float* outLeft, float* outRight) noexcept
{
    const F pos = preDelayPosition (length, from, distance, lengths, steps);
    if (! readConsecutive (left, length, pos, lengths, steps, outLeft))
        return false;
    readConsecutive (right, length, pos, lengths, steps, outRight); // the same positions
    return true;
}

// One line read at consecutive samples with readConsecutive, where now holds the lines'
// write position at each sample and phases the line's modulator phase, both aligned for
// F; steps is 0, 1, 2 ...
template <class F, class I>
inline bool readSideBySide (const float* line, int length, const float* now, const float* phases, F centre, F depth,
    I lengths, I steps, float* taps) noexcept
{
    return readConsecutive (line, length, F::load (now) - modulatedDistance (centre, depth, F::load (phases)), lengths, steps, taps);
}

// The network's mixing: the lines' outputs, damped and decayed, through an 8-point
// Hadamard transform scaled to keep it lossless, plus the diffused input.
constexpr float hadamardScale = 0.35355339f; // 1 / sqrt (8)
constexpr float inputFeed = 0.5f;            // each side enters four lines at +-1/2

// The transform's last two butterfly stages, within each group of four lanes h (the
// first stage, across the groups, is the caller's): h0 + h2 and h0 - h2 and so on, then
// the same between neighbours. highNegative is (0, 0, -0, -0) and oddNegative (0, -0,
// 0, -0) in each group of four.
template <class F>
inline F hadamardWithin (F h, F highNegative, F oddNegative) noexcept
{
    using tav::dsp::shuffle;
    h = joinLow (h, h) + (joinHigh (h, h) ^ highNegative);
    return shuffle<0, 0, 2, 2> (h, h) + (shuffle<1, 1, 3, 3> (h, h) ^ oddNegative);
}

// A line's input from its lane of the transform h and its share feed of the diffused input.
template <class F>
inline F lineInput (F h, F feed) noexcept
{
    return F (hadamardScale) * h + feed;
}

// The network's mixing of a group of samples held by line (as many samples as F has
// lanes): y[k] holds line k's damped outputs and becomes what line k takes. Each output
// is decayed by its line's gain and goes through the 8-point Hadamard transform in natural
// order, as three butterfly stages (across the groups of four lines, then within each
// group: h0 + h2 and h0 - h2 and so on, then the same between neighbours), scaled to keep
// it lossless; then the diffused input dL, dR joins at +dL/2, +dR/2, -dL/2, -dR/2 on
// lines 0-3 and again on lines 4-7. Every value comes out as hadamardWithin and lineInput
// make it on one row of lines (a subtraction where they add the negated value, which is
// the same number).
template <class F>
inline void mixByLine (F (&y)[8], const float* gains, F dL, F dR) noexcept
{
    F h[8];
    for (int j = 0; j < 4; ++j)
    {
        const F a = F (gains[j]) * y[j], b = F (gains[j + 4]) * y[j + 4];
        h[j] = a + b;
        h[j + 4] = a - b;
    }
    const F feed[4] = { dL * F (inputFeed), dR * F (inputFeed), dL * F (-inputFeed), dR * F (-inputFeed) };
    for (int g = 0; g < 8; g += 4)
    {
        const F sum0 = h[g] + h[g + 2], sum1 = h[g + 1] + h[g + 3];
        const F difference0 = h[g] - h[g + 2], difference1 = h[g + 1] - h[g + 3];
        y[g] = lineInput (sum0 + sum1, feed[0]);
        y[g + 1] = lineInput (sum0 - sum1, feed[1]);
        y[g + 2] = lineInput (difference0 + difference1, feed[2]);
        y[g + 3] = lineInput (difference0 - difference1, feed[3]);
    }
}

// A wet tap: the sum of two line outputs less the sum of two others, left 0.42 x ((y0 +
// y4) - (y2 + y6)), right 0.42 x ((y1 + y5) - (y3 + y7)).
constexpr float tapGain = 0.42f;
template <typename V>
inline V wetTap (V plus, V minus) noexcept
{
    return V (tapGain) * (plus - minus);
}

// The smoothed output terms of the mix, the width and the gain, on lanes F.
template <class F>
struct OutputTerms
{
    F gain, wet, dry, width;

    OutputTerms (float gain_, float mix, float width_, float enabled) noexcept
        : gain (gain_)
        , wet (fxmath::wetGain (mix))
        , dry (fxmath::dryGain (mix, enabled))
        , width (width_)
    {
    }

    // One side from its own wet tap and the other's: mid + width x side, then the mix
    // law and the output gain.
    F output (F in, F own, F other) const noexcept
    {
        const F half (0.5f);
        const F widened = half * (own + other) + width * (half * (own - other));
        return gain * fxmath::mixDryWet (dry, in, wet, widened);
    }
};

// Whether the eight-lane reads are built in and the processor runs them (the engine's
// run-time check: AVX2 and TAVIK_NO_AVX2 unset). Call it outside the audio thread first.
bool eightLanes() noexcept;

// One line read over rounded samples (a multiple of four, at most 64) eight samples at a
// time with readSideBySide; now, phases and taps aligned to 32 bytes. Returns the groups
// of four samples it left for the caller, bit g for samples 4 g .. 4 g + 3: those whose
// eight did not read side by side, and a last group of four. Only when eightLanes () said yes.
std::uint32_t readLineInEights (const float* line, int length, const float* now, const float* phases, float centre,
    float depth, float* taps, int rounded) noexcept;

// Four allpasses in a row (slots: each one's line at the write position) over the first
// count samples of x, in place, eight at a time as long as eight remain; the caller
// ensures no slot of the run wraps and each line is at least count long. loudest (eight
// floats, lanes 0-3 used) takes the magnitude of every write in the order the four-lane
// pass takes it. Returns the samples done (a multiple of eight). Only when eightLanes () said yes.
int allpassesInEights (float* const* slots, float* x, int count, float* loudest) noexcept;

// The pre-delay's reads over rounded samples (a multiple of four, at most 64) eight at a
// time with readPreDelayAt, for the write position wp0 before the piece; outLeft and
// outRight aligned to 32 bytes. Returns the groups of four left to the caller, as
// readLineInEights does. Only when eightLanes () said yes.
std::uint32_t readPreDelayInEights (const float* left, const float* right, int length, int wp0, float distance, int rounded,
    float* outLeft, float* outRight) noexcept;

// The staged pass's steps between rows of eight lines per sample and rows of samples per
// line, eight samples at a time; byLine rows are stride floats apart and 32-byte aligned.
// Only when eightLanes () said yes.
//   stepModulatorsInEights: n steps of the eight modulator phases (phase, carried on) by
//     inc, each sample's phases into column i of byLine; the columns from n up to a
//     multiple of eight hold the last phases.
//   wetTapsInEights: the wet taps (wetL, wetR) of rounded samples (a multiple of eight)
//     from the lines' reads byLine.
void stepModulatorsInEights (float* phase, const float* inc, int n, float* byLine, int stride) noexcept;
void wetTapsInEights (const float* byLine, int stride, int rounded, float* wetL, float* wetR) noexcept;

// The output (OutputTerms) of n samples of left and right from the wet taps wetL and wetR
// (aligned to 32 bytes), eight at a time while eight remain; returns the samples done (a
// multiple of eight). Only when eightLanes () said yes.
int outputInEights (float gain, float mix, float width, float enabled, const float* wetL, const float* wetR, float* left,
    float* right, int n) noexcept;

// The network's mixing eight samples at a time while eight remain before n, one lane per
// sample: taps and writes rows of samples per line (stride floats apart, 32-byte aligned),
// diffL and diffR the diffused input, damping the eight damping states (carried on, one
// sample after another), gains the lines' per-pass gains, aD the damping coefficient.
// loudest (eight floats) becomes the largest of itself and the magnitude of every write.
// Returns the samples done (a multiple of eight). Only when eightLanes () said yes.
int mixInEights (const float* taps, int stride, const float* diffL, const float* diffR, int n, float* damping,
    const float* gains, float aD, float* writes, float* loudest) noexcept;

} // namespace stonefield::reverb::lines
