// Builds without the eight-lane reads (processors other than x86-64): the reverb keeps
// to four lanes.
#include "effects/ReverbLines.h"

namespace stonefield::reverb::lines
{

// Always false, so callers take the four-lane path for all of the reverb's work.
bool eightLanes() noexcept { return false; }

std::uint32_t readLineInEights (const float*, int, const float*, const float*, float, float, float*, int rounded) noexcept
{
    // Every group of four is left to the caller: with rounded 64, bits 0 to 15 are set.
    return (1u << (rounded / 4)) - 1u;
}

// No samples done, so the caller runs all of them.
int allpassesInEights (float* const*, float*, int, float*) noexcept { return 0; }

std::uint32_t readPreDelayInEights (const float*, const float*, int, int, float, int rounded, float*, float*) noexcept
{
    // All groups are left to the caller, as in readLineInEights here.
    return (1u << (rounded / 4)) - 1u;
}

// Both write nothing; they run only after eightLanes says yes.
void stepModulatorsInEights (float*, const float*, int, float*, int) noexcept {}
void wetTapsInEights (const float*, int, int, float*, float*) noexcept {}

int outputInEights (float, float, float, float, const float*, const float*, float*, float*, int) noexcept { return 0; }

int mixInEights (const float*, int, const float*, const float*, int, float*, const float*, float, float*, float*) noexcept
{
    return 0;
}

} // namespace stonefield::reverb::lines
