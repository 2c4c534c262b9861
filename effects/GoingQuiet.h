#pragma once

#include "effects/FxMath.h"

#include <algorithm>
#include <cstdint>

namespace stonefield::fxmath
{

// Going quiet, the same for the echo and the reverb. A tail that has fallen below
// quietLevel (-200 dB) in every line and state for the longest line's length is cleared
// to exact zeros, once, in a step in which no input reaches the lines; the check runs on
// a fixed grid of quietGrid samples counted from prepare, so where a span is cut never
// matters. While everything is zero and the input is +0 or the input gate is shut, a call
// only advances the effect's oscillators and smoothers and passes the input on: the full
// loop would give the very same bits.
struct GoingQuiet
{
    static constexpr int quietGrid = 64;
    static constexpr float quietLevel = 1.0e-10f;
    bool skipWhenIdle = true;
    bool asleep = true;              // every line sample and filter state is zero
    bool settledIdle = false;        // the last call took the idle path with every smoother settled
    int gridPos = 0;                 // samples into the current grid step
    float gridPeak = 0.0f;           // largest write or state of the current step
    bool gridInputHeard = false;     // input reached the lines in the current step
    std::int64_t quietSamples = 0;   // samples of quiet grid steps since the last loud one
    std::int64_t skippedSamples = 0; // samples rendered by the idle path (diagnostics)
    std::int64_t tailClears = 0;     // times a faded tail was cleared (diagnostics)

    // Back to the start of the grid with everything zero (prepare cleared it all).
    void restartQuiet() noexcept
    {
        asleep = true;
        settledIdle = false;
        gridPos = 0;
        gridPeak = 0.0f;
        gridInputHeard = false;
        quietSamples = 0;
    }

    // Whether the idle path may render this call.
    bool mayIdle (bool silentInput, bool gateShut) const noexcept { return asleep && skipWhenIdle && (silentInput || gateShut); }

    // The grid's count for a call rendered by the idle path: nothing was written, so its
    // whole steps were quiet and heard no input. settled: no smoother moved in the call.
    void countIdle (int numSamples, bool settled) noexcept
    {
        settledIdle = settled;
        const int steps = (gridPos + numSamples) / quietGrid;
        gridPos = (gridPos + numSamples) % quietGrid;
        quietSamples += (std::int64_t) steps * quietGrid;
        gridInputHeard = gridInputHeard && steps == 0;
        skippedSamples += numSamples;
    }

    // The length of the next piece of a call of numSamples of which done are rendered:
    // up to the end of the current grid step.
    int pieceLength (int numSamples, int done) const noexcept { return std::min (numSamples - done, quietGrid - gridPos); }

    // Notes whether input reaches the lines in a piece of n samples.
    void hear (const float* left, const float* right, int n, bool silentInput, bool gateShut) noexcept
    {
        if (! silentInput && ! gateShut && ! allPositiveZero (left, right, n))
            gridInputHeard = true;
    }

    // Counts a rendered piece of n samples whose loudest write was written and loudest
    // state states. Returns true when the tail is to be cleared now (the effect clears
    // it; it counts as asleep from here on): everything has stayed below -200 dB for
    // clearAfter samples and the step heard no input, so that a faint input kept below
    // the threshold (the level fading to 0 under a note) does not clear every step.
    bool endPiece (int n, float written, float states, std::int64_t clearAfter) noexcept
    {
        settledIdle = false;
        if (written > 0.0f || states > 0.0f)
            asleep = false;
        gridPeak = std::max (gridPeak, written);
        gridPos += n;
        if (gridPos < quietGrid)
            return false;

        quietSamples = std::max (gridPeak, states) < quietLevel ? quietSamples + quietGrid : 0;
        const bool clear = ! asleep && quietSamples >= clearAfter && ! gridInputHeard;
        if (clear)
        {
            asleep = true;
            ++tailClears;
        }
        gridPos = 0;
        gridPeak = 0.0f;
        gridInputHeard = false;
        return clear;
    }
};

} // namespace stonefield::fxmath
