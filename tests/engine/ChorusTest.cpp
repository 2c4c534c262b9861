#include "engine/Chorus.h"
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// The engine's four chorus members, driven directly.
struct ChorusRig
{
    tav::DelayLine line;
    float phase = 0.0f;
    float lp[2] = { 0.0f, 0.0f };
    float coef = 0.6f;
    tav::ChorusSetup setup;

    ChorusRig (float setting, float rate = 48000.0f)
    {
        tav::prepareChorus (line, rate);
        setup = tav::chorusSetup (setting, rate, line);
    }

    void run (float x, float& l, float& r)
    {
        tav::ChorusState st { phase, lp[0], lp[1], line.writePos };
        tav::chorusStep (setup, line.buffer.data(), (std::uint32_t) line.buffer.size(), st, coef, x, l, r);
        phase = st.phase;
        lp[0] = st.lpLeft;
        lp[1] = st.lpRight;
        line.writePos = st.writePos;
    }
};
} // namespace

TEST (Chorus, LineLengthAndModeSelection)
{
    tav::DelayLine line;
    tav::prepareChorus (line, 48000.0f);
    EXPECT_EQ (line.buffer.size(), 1444u);
    tav::prepareChorus (line, 44100.0f);
    EXPECT_EQ (line.buffer.size(), 1327u);

    struct Case
    {
        float setting;
        bool on;
        float rate;
    };
    const Case cases[] = { { 0.0f, false, 0.0f }, { 0.9f, false, 0.0f }, { -1.0f, false, 0.0f }, { 1.0f, true, 0.51f },
        { 1.99f, true, 0.51f }, { 2.0f, true, 0.83f }, { 3.0f, true, 8.0f }, { 3.9f, true, 8.0f } };
    for (const auto& c : cases)
    {
        const auto s = tav::chorusSetup (c.setting, 44100.0f, line);
        EXPECT_EQ (s.on, c.on) << c.setting;
        if (c.on)
        {
            EXPECT_FLOAT_EQ (s.phaseStep * 44100.0f, c.rate) << c.setting;
        }
    }
}

TEST (Chorus, OffPassesTheMonoSumAndFreezesItsState)
{
    ChorusRig rig (0.0f);
    float l, r;
    for (float x : { 0.25f, -0.5f, 1.0f })
    {
        rig.run (x, l, r);
        EXPECT_EQ (l, x);
        EXPECT_EQ (r, x);
    }
    EXPECT_EQ (rig.line.writePos, 0u);
    EXPECT_EQ (rig.phase, 0.0f);

    // Through the engine: both channels equal, sample for sample.
    auto e = makeEngine();
    setParam (*e, "chorus", 0.0f);
    e->noteOn (60, 1.0f);
    std::vector<float> left (2048), right (2048);
    e->process (left.data(), right.data(), 2048);
    EXPECT_EQ (left, right);
}

TEST (Chorus, ConstantInputSettlesAt144)
{
    for (float setting : { 1.0f, 2.0f, 3.0f })
    {
        ChorusRig rig (setting);
        float l = 0.0f, r = 0.0f;
        for (int i = 0; i < 2000; ++i)
            rig.run (1.0f, l, r);
        EXPECT_NEAR (l, 1.44f, 1e-5) << setting;
        EXPECT_NEAR (r, 1.44f, 1e-5) << setting;
    }
}

TEST (Chorus, ImpulseArrivesAtMirroredTaps)
{
    ChorusRig rig (1.0f);
    // Advance the oscillator to a known phase with silence.
    float l, r;
    for (int i = 0; i < 10000; ++i)
        rig.run (0.0f, l, r);
    const float phaseAtImpulse = rig.phase + rig.setup.phaseStep;
    const float tri = 1.0f - 4.0f * std::abs (phaseAtImpulse - 0.5f);
    const double dL = 0.0034 * 48000.0 + 0.0016 * 48000.0 * tri;
    const double dR = 2.0 * 163.2 - dL;

    std::vector<float> left, right;
    rig.run (1.0f, l, r);
    EXPECT_NEAR (l, 0.72f, 1e-6) << "dry impulse";
    EXPECT_NEAR (r, 0.72f, 1e-6);
    for (int i = 0; i < 400; ++i)
    {
        rig.run (0.0f, l, r);
        left.push_back (l);
        right.push_back (r);
    }
    // The wet arrival: the first sample where the tap has picked the impulse up.
    auto arrival = [] (const std::vector<float>& x)
    {
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i] > 1e-4f)
                return (double) i + 1.0;
        return -1.0;
    };
    EXPECT_NEAR (arrival (left), dL, 1.5);
    EXPECT_NEAR (arrival (right), dR, 1.5);
    EXPECT_GE (arrival (left), 86.0);
    EXPECT_LE (arrival (left), 241.0);
}

TEST (Chorus, FastSettingCyclesEvery6000Samples)
{
    ChorusRig rig (3.0f);
    float l, r;
    std::vector<int> wraps;
    float last = rig.phase;
    for (int i = 0; i < 60000; ++i)
    {
        rig.run (0.0f, l, r);
        if (rig.phase < last)
            wraps.push_back (i);
        last = rig.phase;
    }
    ASSERT_GE (wraps.size(), 9u);
    for (size_t i = 1; i < wraps.size(); ++i)
        EXPECT_NEAR (wraps[i] - wraps[i - 1], 6000, 1);
}

TEST (Chorus, PrepareClearsTheLineButKeepsPhaseAndFilters)
{
    auto e = makeEngine();
    e->noteOn (60, 1.0f);
    render (*e, 4800);
    const float phase = e->chorusPhase;
    const float lp = e->chorusLp[0];
    EXPECT_NE (lp, 0.0f);
    e->prepare (48000.0, 256);
    EXPECT_EQ (e->chorusPhase, phase);
    EXPECT_EQ (e->chorusLp[0], lp);
    EXPECT_EQ (e->chorusLine.writePos, 0u);
    for (float x : e->chorusLine.buffer)
        ASSERT_EQ (x, 0.0f);
}
