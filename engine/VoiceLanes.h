#pragma once

#include <cstdint>

namespace tav
{

// The eight voices' per-sample state side by side, one array per field, so that four
// voices (or, with AVX2, all eight) are rendered at once. During a process call these
// arrays are the voices' working copy; the Voice records are brought up to date before
// anything else reads or changes them (a key or arpeggiator event, all-notes-off, the
// end of the call).
struct VoiceLanes
{
    static constexpr int count = 8;

    alignas (32) float pitch[count];
    alignas (32) float targetPitch[count];
    alignas (32) float lfoFade[count];
    alignas (32) float gateLevel[count];
    alignas (32) float phase[count];
    alignas (32) float subSign[count];
    alignas (32) float hpfState[count];
    alignas (32) float driftValue[count];
    alignas (32) float driftTarget[count];
    alignas (32) float level[count];
    alignas (32) float ladder[4][count];
    alignas (32) float velGain[count]; // 1 - vel x (1 - velocity)
    alignas (32) float velCut[count];  // (velocity - 0.7) x vel x 1.5 octaves
    alignas (32) float keyHeld[count]; // 1 while the key or the pedal holds the note
    alignas (32) std::int32_t driftCountdown[count];
    alignas (32) std::int32_t stage[count];
    alignas (32) std::int32_t active[count]; // all bits set when active
    alignas (32) std::uint32_t rng[count];
};

} // namespace tav
