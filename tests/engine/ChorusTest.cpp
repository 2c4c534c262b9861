#include "engine/Chorus.h"
#include "EngineTestUtils.h"
#include "ReferenceSynth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    float rate;

    ChorusRig (float setting, float sampleRate = 48000.0f)
        : rate (sampleRate)
    {
        tav::prepareChorus (line, rate);
        setup = tav::chorusSetup (setting, rate, line);
    }

    void run (float x, float& l, float& r)
    {
        tav::ChorusState st = state();
        tav::chorusStep (setup, line.buffer.data(), (std::uint32_t) line.buffer.size(), st, coef, x, l, r);
        keep (st);
    }

    void runBlock (const float* mono, float* l, float* r, int n)
    {
        tav::ChorusState st = state();
        tav::chorusBlock (setup, line.buffer.data(), (std::uint32_t) line.buffer.size(), st, coef, mono, l, r, n);
        keep (st);
    }

    tav::ChorusState state() const { return { phase, lp[0], lp[1], line.writePos }; }
    void keep (const tav::ChorusState& st)
    {
        phase = st.phase;
        lp[0] = st.lpLeft;
        lp[1] = st.lpRight;
        line.writePos = st.writePos;
    }
};

// A tap whose position lies a hair below zero wraps to a hair below the line's length,
// which in float can round to exactly the length (a few times in ten minutes, in every
// mode at every rate). Steps the oscillator and write position alone, as the chorus steps
// them from the rig's state, to the first sample where that happens, and puts the rig's
// phase and write position lead - 1 samples before it. False when none comes in half
// an hour, or sooner than lead samples.
bool startBeforeRoundingCase (ChorusRig& rig, std::int64_t lead)
{
    const auto& c = rig.setup;
    const auto n = (std::uint32_t) rig.line.buffer.size();
    std::vector<float> phases ((size_t) lead);
    std::vector<std::uint32_t> writes ((size_t) lead);
    float phase = rig.phase;
    std::uint32_t w = rig.line.writePos;
    const auto limit = (std::int64_t) (1800.0f * rig.rate);
    for (std::int64_t j = 0; j < limit; ++j)
    {
        phases[(size_t) (j % lead)] = phase;
        writes[(size_t) (j % lead)] = w;
        phase += c.phaseStep;
        if (phase >= 1.0f)
            phase -= 1.0f;
        const float s = c.swing * (1.0f - 4.0f * std::abs (phase - 0.5f));
        for (const float d : { c.centre + s, c.centre - s })
        {
            const float p = (float) w - d;
            if (p < 0.0f && p + c.length >= c.length)
            {
                if (j < lead)
                    return false;
                rig.phase = phases[(size_t) ((j + 1) % lead)];
                rig.line.writePos = writes[(size_t) ((j + 1) % lead)];
                return true;
            }
        }
        w = w + 1 == n ? 0 : w + 1;
    }
    return false;
}

std::uint32_t bitsOf (float x)
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof (b));
    return b;
}

// The first index where a and b differ in any bit, or -1.
template <typename A, typename B>
long firstDifference (const std::vector<float, A>& a, const std::vector<float, B>& b)
{
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        if (bitsOf (a[i]) != bitsOf (b[i]))
            return (long) i;
    return a.size() == b.size() ? -1 : (long) std::min (a.size(), b.size());
}

// Noise (a small linear congruential generator, the same on every machine) over a loud
// tone that reaches past full scale.
std::vector<float> noisyTone (int n, float rate, std::uint32_t seed)
{
    std::vector<float> x ((size_t) n);
    for (int j = 0; j < n; ++j)
    {
        seed = seed * 1664525u + 1013904223u;
        const float noise = (float) (seed >> 8) / 16777216.0f - 0.5f;
        x[(size_t) j] = 0.9f * noise + 1.1f * (float) std::sin (2.0 * M_PI * 331.0 * j / rate);
    }
    return x;
}

// Renders input through a copy of the rig sample by sample and through another copy in
// blocks of the given length (left written over the input when inPlace), and expects the
// same bits from both: every output sample, the line, the phase, the low-passes and the
// write position.
void expectBlocksMatchSteps (const ChorusRig& start, const std::vector<float>& input, int block, bool inPlace,
    const std::string& label)
{
    const auto n = input.size();
    ChorusRig steps = start;
    std::vector<float> stepL (n), stepR (n);
    for (size_t j = 0; j < n; ++j)
        steps.run (input[j], stepL[j], stepR[j]);

    ChorusRig blocks = start;
    std::vector<float> mono = input, blockL (n), blockR (n);
    float* const left = inPlace ? mono.data() : blockL.data();
    for (size_t done = 0; done < n; done += (size_t) block)
        blocks.runBlock (mono.data() + done, left + done, blockR.data() + done, (int) std::min ((size_t) block, n - done));
    if (inPlace)
        blockL = mono;

    EXPECT_EQ (firstDifference (stepL, blockL), -1) << label << ": left";
    EXPECT_EQ (firstDifference (stepR, blockR), -1) << label << ": right";
    EXPECT_EQ (firstDifference (steps.line.buffer, blocks.line.buffer), -1) << label << ": line";
    EXPECT_EQ (bitsOf (steps.phase), bitsOf (blocks.phase)) << label << ": phase";
    EXPECT_EQ (bitsOf (steps.lp[0]), bitsOf (blocks.lp[0])) << label << ": left low-pass";
    EXPECT_EQ (bitsOf (steps.lp[1]), bitsOf (blocks.lp[1])) << label << ": right low-pass";
    EXPECT_EQ (steps.line.writePos, blocks.line.writePos) << label << ": write position";
}

const int blockLengths[] = { 1, 3, 4, 7, 256, 4096 };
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

// Held for minutes, a chord through the chorus meets the rounding case above now and then,
// which once gave a full-scale click. Rendering minutes of each would be slow, so the
// chorus renders the chord from shortly before the first such sample after a fresh
// prepare (startBeforeRoundingCase): its largest step must stay near the chord's own.
TEST (Chorus, HeldChordThroughTheRoundingCaseHasNoClick)
{
    for (const float rate : { 44100.0f, 48000.0f, 96000.0f })
        for (const float mode : { 1.0f, 2.0f, 3.0f })
        {
            ChorusRig rig (mode, rate);

            // The chorus starts a tenth of a second before the rounding case, from the
            // same state as the reference model's chorus, which must agree.
            const auto lead = (std::int64_t) (0.1f * rate);
            ASSERT_TRUE (startBeforeRoundingCase (rig, lead)) << "no tap met the rounding case at rate " << rate << ", mode " << mode;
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

// The block form against the sample step, bit for bit, in every mode and off, at four
// rates, for block lengths from one to the longest, from write positions at and near the
// line's end, in place and not, on a loud noisy tone over a line full of noise.
TEST (Chorus, BlocksGiveTheBitsOfSampleSteps)
{
    for (const float rate : { 8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f })
        for (const float setting : { 0.0f, 1.0f, 2.0f, 3.0f })
        {
            ChorusRig start (setting, rate);
            const auto n = (std::uint32_t) start.line.buffer.size();
            const auto tone = noisyTone ((int) n, rate, 7u);
            start.line.buffer.assign (tone.begin(), tone.end());
            start.lp[0] = 0.4f;
            start.lp[1] = -0.3f;
            for (const int block : blockLengths)
            {
                const auto input = noisyTone (std::max (3 * block, 1000) + 5, rate, (std::uint32_t) block);
                for (const std::uint32_t from : { 0u, n - 1, n - 2, n - 5, n - 130 })
                    for (const bool inPlace : { false, true })
                    {
                        start.line.writePos = from;
                        start.phase = (float) (from % 97) / 97.0f;
                        expectBlocksMatchSteps (start, input, block, inPlace,
                            "rate " + std::to_string (rate) + ", setting " + std::to_string (setting) + ", block "
                                + std::to_string (block) + ", from " + std::to_string (from) + (inPlace ? ", in place" : ""));
                    }
            }
        }
}

// The same across the sample where a tap's position rounds up to the line's length.
TEST (Chorus, BlocksGiveTheBitsOfSampleStepsThroughTheRoundingCase)
{
    for (const float rate : { 44100.0f, 48000.0f, 96000.0f })
        for (const float mode : { 1.0f, 2.0f, 3.0f })
        {
            ChorusRig start (mode, rate);
            ASSERT_TRUE (startBeforeRoundingCase (start, 300)) << "no tap met the rounding case at rate " << rate << ", mode " << mode;
            const auto tone = noisyTone ((int) start.line.buffer.size(), rate, 11u);
            start.line.buffer.assign (tone.begin(), tone.end());
            const auto input = noisyTone (4096, rate, 3u);
            for (const int block : blockLengths)
                for (const bool inPlace : { false, true })
                    expectBlocksMatchSteps (start, input, block, inPlace,
                        "rate " + std::to_string (rate) + ", mode " + std::to_string (mode) + ", block " + std::to_string (block)
                            + (inPlace ? ", in place" : ""));
        }
}
