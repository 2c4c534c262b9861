#pragma once

#include <cmath>

// The engine's slow oscillators, the LFO and the chorus's sweep: a phase in cycles and
// the triangle read from it.
namespace tav
{

// The phase advanced by step (cycles per sample) and wrapped into [0, 1).
inline float advanceCycle (float phase, float step) noexcept
{
    phase += step;
    if (phase >= 1.0f)
        phase -= 1.0f;
    return phase;
}

// A triangle from -1 at phase 0 up to 1 at phase 0.5 and back.
inline float triangle (float phase) noexcept { return 1.0f - 4.0f * std::abs (phase - 0.5f); }

} // namespace tav
