// Every arpeggiator rate's step and gate, measured in samples.
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// Sample indices at which an arpeggio of one held note starts and releases its voice.
struct Steps
{
    std::vector<int> starts, releases;
};

Steps runArpeggio (float arprate, float bpm, int steps)
{
    auto e = makeEngine();
    setParam (*e, "arp", 1.0f);
    setParam (*e, "arprate", arprate);
    e->bpm = bpm;
    e->noteOn (60, 1.0f);

    Steps s;
    float l, r;
    bool held = false;
    const int limit = (int) (steps * 60.0f / bpm * 48000.0f) + 2;
    for (int i = 0; i < limit && (int) s.starts.size() < steps; ++i)
    {
        const auto before = e->startCounter;
        e->process (&l, &r, 1);
        const auto* v = voiceFor (*e, 60);
        const bool gate = v != nullptr && v->gate;
        if (e->startCounter != before)
            s.starts.push_back (i);
        else if (held && ! gate)
            s.releases.push_back (i);
        held = gate;
    }
    return s;
}
} // namespace

// At 120 bpm and 48 kHz a beat is 24000 samples; each note is released half a step after it
// starts. Choices are truncated, so 4.9 is still 1/16T, and values beyond the list take its end.
TEST (Arpeggiator, EveryRateStepsInSamples)
{
    struct Case
    {
        const char* label;
        float arprate;
        int step;
    };
    const Case cases[] = { { "1/4", 0.0f, 24000 }, { "1/8", 1.0f, 12000 }, { "1/8T", 2.0f, 8000 },
        { "1/16", 3.0f, 6000 }, { "1/16T", 4.0f, 4000 }, { "1/32", 5.0f, 3000 }, { "1/16T (4.9)", 4.9f, 4000 },
        { "1/32 (7)", 7.0f, 3000 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto s = runArpeggio (c.arprate, 120.0f, 4);
        ASSERT_EQ (s.starts.size(), 4u);
        ASSERT_GE (s.releases.size(), 3u);
        EXPECT_EQ (s.starts[0], 0) << "the first step fires with the key";
        for (size_t k = 1; k < s.starts.size(); ++k)
            EXPECT_EQ (s.starts[k] - s.starts[k - 1], c.step) << "step " << k;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ (s.releases[k] - s.starts[k], c.step / 2) << "release of note " << k;
    }
}

// A step of a fractional number of samples keeps its length on average: the counter carries
// the remainder, so step k starts within one sample of k x the exact length.
TEST (Arpeggiator, FractionalStepsDoNotDrift)
{
    struct Case
    {
        const char* label;
        float arprate;
        double step; // 90 bpm: 32000 samples per beat
    };
    const Case cases[] = { { "1/8T", 2.0f, 32000.0 / 3.0 }, { "1/16T", 4.0f, 32000.0 / 6.0 }, { "1/32", 5.0f, 4000.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto s = runArpeggio (c.arprate, 90.0f, 13);
        ASSERT_EQ (s.starts.size(), 13u);
        for (size_t k = 1; k < s.starts.size(); ++k)
            EXPECT_NEAR ((double) s.starts[k], (double) k * c.step, 1.0) << "step " << k;
    }
}
