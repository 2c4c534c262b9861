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

// One line read at consecutive samples with readConsecutive, where now holds the lines'
// write position at each sample and phases the line's modulator phase, both aligned for
// F; steps is 0, 1, 2 ...
template <class F, class I>
inline bool readSideBySide (const float* line, int length, const float* now, const float* phases, F centre, F depth,
    I lengths, I steps, float* taps) noexcept
{
    return readConsecutive (line, length, F::load (now) - modulatedDistance (centre, depth, F::load (phases)), lengths, steps, taps);
}

// Whether the eight-lane reads are built in and the processor runs them (the engine's
// run-time check: AVX2 and TAVIK_NO_AVX2 unset). Call it outside the audio thread first.
bool eightLanes() noexcept;

// One line read over rounded samples (a multiple of four, at most 64) eight samples at a
// time with readSideBySide; now, phases and taps aligned to 32 bytes. Returns the groups
// of four samples it left for the caller, bit g for samples 4 g .. 4 g + 3: those whose
// eight did not read side by side, and a last group of four. Only when eightLanes () said yes.
std::uint32_t readLineInEights (const float* line, int length, const float* now, const float* phases, float centre,
    float depth, float* taps, int rounded) noexcept;

} // namespace stonefield::reverb::lines
