/*
 * Feeds the engine hostile input and checks that every rendered sample stays finite and within ±1.
 * `abuse` plays 24 rounds, each with ten note-ons at extreme notes and velocities, a random
 * note-off, pedal changes, wheels at their ends and a block of random length from 0 to 512. Every
 * seventh round ends with a soft or hard all-notes-off. One test runs this over settings pinned to
 * parameter minima and maxima with extreme tempi; the other sends notes and velocities out of
 * range.
 */
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

#include <random>

using namespace tavtest;

namespace
{
void expectSane (const std::vector<float>& l, const std::vector<float>& r, const char* what)
{
    for (size_t i = 0; i < l.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i])) << what << " at " << i;
        ASSERT_LE (std::abs (l[i]), 1.0f) << what;
        ASSERT_LE (std::abs (r[i]), 1.0f) << what;
    }
}

// Plays a rough session: extreme notes and velocities, many keys, pedal, bends.
void abuse (tav::Engine& e, std::mt19937& rng, const char* what)
{
    std::vector<float> l (512), r (512);
    std::uniform_int_distribution<int> noteDist (0, 127), len (0, 512);
    const float velocities[] = { 0.0f, 1.0f / 127.0f, 1.0f };
    for (int round = 0; round < 24; ++round)
    {
        for (int k = 0; k < 10; ++k)
            e.noteOn (k % 3 == 0 ? (k % 2 ? 0 : 127) : noteDist (rng), velocities[(size_t) k % 3]);
        e.noteOff (noteDist (rng));
        e.setSustain (round % 3 == 0);
        // The same pedal state is sent twice in a row.
        e.setSustain (round % 3 == 0);
        e.pitchWheel = round % 2 ? -1.0f : 8191.0f / 8192.0f;
        e.modWheel = (float) (round % 2);
        // Lengths include zero, so `process` must accept an empty block.
        const int n = len (rng);
        l.resize ((size_t) n);
        r.resize ((size_t) n);
        e.process (l.data(), r.data(), n);
        expectSane (l, r, what);
        if (round % 7 == 6)
            e.allNotesOff (round % 2 == 0);
    }
}
} // namespace

TEST (BadInput, ExtremeSettingsInCombination)
{
    std::mt19937 rng (1234);
    const auto* table = tav::paramTable();
    // All at minimum, all at maximum, then random mixes of the two ends.
    for (int trial = 0; trial < 40; ++trial)
    {
        auto e = makeEngine();
        for (int i = 0; i < tav::numParams; ++i)
        {
            // Trial 0 keeps every minimum and trial 1 every maximum; later trials pick each end by
            // a random bit.
            const bool high = trial == 1 || (trial > 1 && (rng() & 1u));
            e->settings[i] = high ? table[i].maxValue : table[i].minValue;
        }
        e->bpm = trial % 2 ? 399.9f : 20.1f;
        abuse (*e, rng, trial == 0 ? "all minimum" : (trial == 1 ? "all maximum" : "mixed"));
    }
}

TEST (BadInput, OutOfRangeNotesAndVelocitiesAreHarmless)
{
    auto e = makeEngine();
    e->noteOn (-1, 1.0f);
    e->noteOn (128, 1.0f);
    e->noteOff (-5);
    e->noteOff (300);
    EXPECT_EQ (activeVoices (*e), 0);
    e->noteOn (60, 50.0f);
    e->noteOn (61, -3.0f);
    // No voice may take a NaN, oversized or negative velocity; any voice that is active must hold
    // a velocity between 0 and 1.
    e->noteOn (62, std::nanf (""));
    std::vector<float> l (4800), r (4800);
    e->process (l.data(), r.data(), 4800);
    expectSane (l, r, "velocities");
    for (const auto& v : e->voices)
    {
        if (v.active)
        {
            EXPECT_TRUE (v.velocity >= 0.0f && v.velocity <= 1.0f);
        }
    }
}
