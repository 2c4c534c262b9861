#include "engine/Chorus.h"
#include "EngineTestUtils.h"
#include "ReferenceSynth.h"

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

// A tap whose delay lies a hair above the write position reads a position a hair below
// zero, which wraps to a hair below the line's length; in float that can round to exactly
// the length. Every read must still lie between the two samples around its position.
TEST (Chorus, TapReadsLieBetweenTheirNeighbours)
{
    for (const float rate : { 44100.0f, 48000.0f, 96000.0f })
    {
        tav::DelayLine line;
        tav::prepareChorus (line, rate);
        const auto n = (std::uint32_t) line.buffer.size();
        for (std::uint32_t i = 0; i < n; ++i)
            line.buffer[i] = std::sin (0.37f * (float) i) + 0.1f * (float) (i % 7);

        const std::uint32_t writes[] = { 0, 1, 7, 100, 163, 255, n / 2, n - 2, n - 1 };
        for (const std::uint32_t w : writes)
        {
            const float fw = (float) w;
            const float delays[] = { std::nextafter (fw, HUGE_VALF), std::nextafter (std::nextafter (fw, HUGE_VALF), HUGE_VALF),
                fw + 1e-5f, fw, std::nextafter (fw, 0.0f), fw + 0.5f, fw + 1.0f - 1e-5f };
            for (const float d : delays)
            {
                // The neighbours of the exact position w - d, taken around the ring.
                const double pos = std::fmod ((double) w - (double) d + 2.0 * n, (double) n);
                const auto below = (std::uint32_t) std::floor (pos) % n;
                const std::uint32_t above = (below + 1) % n;
                const float lo = std::min (line.buffer[below], line.buffer[above]);
                const float hi = std::max (line.buffer[below], line.buffer[above]);

                const float y = tav::chorusTap (line.buffer.data(), n, (float) n, w, d);
                EXPECT_GE (y, lo - 1e-6f) << "rate " << rate << ", write " << w << ", delay " << d;
                EXPECT_LE (y, hi + 1e-6f) << "rate " << rate << ", write " << w << ", delay " << d;
            }
        }
    }
}

// Held for minutes, a chord through the chorus meets the rounding case above now and then
// (a few times in ten minutes, in every mode at every rate), which once gave a full-scale
// click. Rendering minutes of each would be slow, so the oscillator alone is stepped from
// a fresh prepare to the first sample where a tap's position lands at or within rounding
// of a whole sample below it, and the chorus renders the chord from shortly before that
// sample on: its largest step must stay near the chord's own.
TEST (Chorus, HeldChordThroughTheRoundingCaseHasNoClick)
{
    for (const float rate : { 44100.0f, 48000.0f, 96000.0f })
        for (const float mode : { 1.0f, 2.0f, 3.0f })
        {
            ChorusRig rig (mode, rate);
            const auto& c = rig.setup;
            const auto n = (std::uint32_t) rig.line.buffer.size();

            // The oscillator and write position, stepped as the chorus steps them, a tenth
            // of a second behind the scan, until a tap position rounds up to the length.
            const auto lead = (std::int64_t) (0.1f * rate);
            std::vector<float> phases ((size_t) lead);
            std::vector<std::uint32_t> writes ((size_t) lead);
            float phase = rig.phase;
            std::uint32_t w = 0;
            std::int64_t hit = -1;
            const auto limit = (std::int64_t) (1800.0f * rate);
            for (std::int64_t j = 0; j < limit && hit < 0; ++j)
            {
                phases[(size_t) (j % lead)] = phase;
                writes[(size_t) (j % lead)] = w;
                phase += c.phaseStep;
                if (phase >= 1.0f)
                    phase -= 1.0f;
                const float s = c.swing * (1.0f - 4.0f * std::abs (phase - 0.5f));
                for (const float d : { c.centre + s, c.centre - s })
                {
                    float p = (float) w - d;
                    if (p < 0.0f && p + c.length >= c.length)
                        hit = j;
                }
                w = w + 1 == n ? 0 : w + 1;
            }
            ASSERT_GE (hit, lead) << "no tap met the rounding case at rate " << rate << ", mode " << mode;

            // The oldest entry of the ring: lead - 1 samples before the hit. The reference
            // model's chorus starts from the same state and must agree.
            rig.phase = phases[(size_t) ((hit + 1) % lead)];
            rig.line.writePos = writes[(size_t) ((hit + 1) % lead)];
            RefSynth ref;
            ref.s.chorus = mode;
            ref.prepare (rate);
            ref.chorusPhase = rig.phase;
            ref.chorusWrite = rig.line.writePos;

            // A dark chord (110, 130 and 160 Hz) that repeats every tenth of a second.
            const int period = (int) (rate / 10.0f);
            std::vector<float> chord ((size_t) period);
            for (int j = 0; j < period; ++j)
            {
                const double t = (double) j / rate;
                chord[(size_t) j] = (float) (0.3 * (std::sin (2.0 * M_PI * 110.0 * t) + std::sin (2.0 * M_PI * 130.0 * t) + std::sin (2.0 * M_PI * 160.0 * t)));
            }
            float chordStep = 0.0f;
            for (int j = 0; j < period; ++j)
                chordStep = std::max (chordStep, std::abs (chord[(size_t) j] - chord[(size_t) ((j + period - 1) % period)]));

            // The line fills within 30 ms; steps are measured from 50 ms on, across the hit.
            const int total = (int) (lead + lead / 2), from = (int) (0.05f * rate);
            float prevL = 0.0f, prevR = 0.0f, worst = 0.0f;
            for (int j = 0; j < total; ++j)
            {
                float l, r;
                rig.run (chord[(size_t) (j % period)], l, r);
                float refL, refR;
                ref.chorus (chord[(size_t) (j % period)], refL, refR);
                ASSERT_NEAR (refL, l, 1e-6f) << "rate " << rate << ", mode " << mode << ", sample " << j;
                ASSERT_NEAR (refR, r, 1e-6f) << "rate " << rate << ", mode " << mode << ", sample " << j;
                if (j >= from)
                    worst = std::max (worst, std::max (std::abs (l - prevL), std::abs (r - prevR)));
                prevL = l;
                prevR = r;
            }
            EXPECT_LT (worst, 2.0f * chordStep) << "rate " << rate << ", mode " << mode << ": chord step " << chordStep;
        }
}
