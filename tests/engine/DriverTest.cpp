#include "EngineTestUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tavtest;

TEST (SoftClip, BoundsAndShape)
{
    struct Case
    {
        float in, out;
    };
    const Case cases[] = { { 0.0f, 0.0f }, { 3.0f, 1.0f }, { 5.0f, 1.0f }, { -3.0f, -1.0f }, { -100.0f, -1.0f },
        { 1.0f, 28.0f / 36.0f }, { -1.0f, -28.0f / 36.0f } };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (tav::softClip (c.in), c.out) << c.in;

    // Monotonic up to the knee, so no fold-back.
    float last = -1.0f;
    for (float x = -3.0f; x <= 3.0f; x += 0.01f)
    {
        EXPECT_GE (tav::softClip (x), last - 1e-6f);
        last = tav::softClip (x);
    }
}

TEST (Driver, ConstructionAndPrepare)
{
    tav::Engine e;
    EXPECT_EQ (e.sampleRate, 48000.0f);
    EXPECT_TRUE (e.snapSmoothing);
    EXPECT_EQ (e.lastNote, -1);
    EXPECT_EQ (e.smoothLogCutoff, 11.0f);
    EXPECT_EQ (e.arpVelocity, 0.8f);
    for (const auto& v : e.voices)
    {
        EXPECT_EQ (v.rng, 2654435769u);
        EXPECT_EQ (v.phase, 0.0f);
    }

    e.noteOn (60, 1.0f);
    e.setSustain (true);
    e.bpm = 99.0f;
    e.prepare (44100.0, 512);
    EXPECT_FALSE (e.keyDown[60]);
    EXPECT_EQ (e.keysDown, 0);
    EXPECT_EQ (e.lastNote, 60) << "kept by prepare";
    EXPECT_TRUE (e.sustainDown) << "kept by prepare";
    EXPECT_EQ (e.bpm, 99.0f);
    for (const auto& v : e.voices)
        EXPECT_FALSE (v.active);
    EXPECT_EQ (e.sampleRate, 44100.0f);
    EXPECT_NEAR (e.smoothCoef, 1.0 - std::exp (-1.0 / (0.004 * 44100.0)), 1e-7);
    // Voices start out of phase, from their own seeds.
    const float phases[8] = { 0.6191f, 0.1204f, 0.6200f, 0.1157f, 0.6163f, 0.1149f, 0.6133f, 0.8873f };
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_NEAR (e.voices[i].phase, phases[i], 1e-4) << i;
        EXPECT_EQ (e.voices[i].env.sampleRate, 44100.0f);
    }
    EXPECT_GE (e.held.capacity(), 64u);
    EXPECT_GE (e.sorted.capacity(), 64u);
    EXPECT_GE (e.pattern.capacity(), 256u);
    EXPECT_EQ (e.chorusLine.buffer.size(), 1327u);
    EXPECT_GE (e.reverb.blockCapacity, 512);
}

TEST (Driver, FirstBlockSnapsExceptBend)
{
    auto e = makeEngine();
    setParam (*e, "cutoff", 500.0f);
    setParam (*e, "reso", 0.9f);
    setParam (*e, "volume", 6.0f);
    e->pitchWheel = 1.0f;
    float l[1], r[1];
    e->process (l, r, 1);
    EXPECT_NEAR (e->smoothLogCutoff, std::log2 (500.0f), 1e-5);
    EXPECT_NEAR (e->smoothReso, 0.9f, 1e-6);
    EXPECT_NEAR (e->smoothGain, std::pow (10.0f, 0.3f), 1e-5);
    // The bend glides from 0 toward 2 semitones with the 4 ms smoothing.
    EXPECT_NEAR (e->smoothBend, 2.0f * e->smoothCoef, 1e-6);
    EXPECT_FALSE (e->snapSmoothing);

    // After the snap, a new target is approached, not taken.
    setParam (*e, "reso", 0.1f);
    e->process (l, r, 1);
    EXPECT_GT (e->smoothReso, 0.85f);
}

// A change of volume glides sample by sample with the 4 ms smoothing, whatever the call
// length: on a quiet low tone no step of the output may exceed the tone's own steps by
// more than the glide itself explains, and the output does not depend on how the host
// splits its blocks.
TEST (Driver, VolumeChangeGlidesWithoutSteps)
{
    struct Case
    {
        float from, to;
        int block;
    };
    const Case cases[] = { { -30.0f, 0.0f, 512 }, { 0.0f, -30.0f, 512 }, { -20.0f, -6.0f, 97 }, { -6.0f, -40.0f, 2048 } };
    for (const auto& c : cases)
    {
        // Rendered in the given calls, and in single samples for comparison.
        std::vector<float> outs[2];
        for (int pass = 0; pass < 2; ++pass)
        {
            auto e = makeEngine();
            makeDry (*e);
            setParam (*e, "cutoff", 300.0f);
            setParam (*e, "volume", c.from);
            e->noteOn (33, 1.0f);
            const int block = pass == 0 ? c.block : 1;
            auto before = render (*e, 9600, block);
            setParam (*e, "volume", c.to);
            auto after = render (*e, 9600, block);
            before.insert (before.end(), after.begin(), after.end());
            outs[pass] = before;
        }
        const auto& out = outs[0];
        const std::string name = std::to_string (c.from) + " to " + std::to_string (c.to) + " dB, calls of "
                                 + std::to_string (c.block);
        size_t differ = 0;
        for (size_t i = 0; i < out.size(); ++i)
            differ += out[i] != outs[1][i] ? 1 : 0;
        EXPECT_EQ (differ, 0u) << name << ": samples that depend on the call length";

        // The tone's own largest step, at the louder of the two levels.
        float own = 0.0f;
        const size_t loudFrom = c.from > c.to ? 4800 : 14400, loudTo = loudFrom + 4800;
        for (size_t i = loudFrom; i < loudTo; ++i)
            own = std::max (own, std::abs (out[i] - out[i - 1]));
        ASSERT_GT (own, 1e-4f) << name;

        float worst = 0.0f;
        for (size_t i = 4800; i < out.size(); ++i)
            worst = std::max (worst, std::abs (out[i] - out[i - 1]));
        EXPECT_LT (worst, 1.5f * own) << name;
    }
}

TEST (Driver, PeakDecaysOncePerCall)
{
    auto e = makeEngine();
    e->peak = 1.0f;
    float l[4], r[4];
    e->process (l, r, 0);
    EXPECT_FLOAT_EQ (e->peak, 0.9f);
    e->process (l, r, 4);
    e->process (l, r, 4);
    EXPECT_FLOAT_EQ (e->peak, 0.9f * 0.9f * 0.9f);

    e->noteOn (60, 1.0f);
    setParam (*e, "volume", 12.0f);
    render (*e, 4800);
    EXPECT_GT (e->peak, 0.1f);
    EXPECT_LE (e->peak, 1.0f);
}

TEST (Driver, NonFiniteSumSilencesAndRecovers)
{
    auto e = makeEngine();
    makeDry (*e);
    e->noteOn (60, 1.0f);
    e->noteOn (64, 1.0f);
    render (*e, 256);
    ASSERT_EQ (activeVoices (*e), 2);

    e->voices[0].ladder[3] = std::nanf ("");
    std::vector<float> l (8), r (8);
    e->process (l.data(), r.data(), 8);
    EXPECT_EQ (activeVoices (*e), 0);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i]));
        EXPECT_EQ (l[i], 0.0f);
    }

    // The next note renders normally.
    e->noteOn (60, 1.0f);
    const auto out = render (*e, 2400);
    EXPECT_GT (rms (out, 1200), 0.01);
}

namespace
{
// The engine's moving values that no voice owns, each of which a corruption could leave
// non-finite: the LFO and chorus phases, the chorus's wet low-pass and the eight
// smoothed values.
struct Moving
{
    const char* name;
    float& (*of) (tav::Engine&);
};
const Moving movingValues[] = {
    { "lfoPhase", [] (tav::Engine& e) -> float&
        { return e.lfoPhase; } },
    { "chorusPhase", [] (tav::Engine& e) -> float&
        { return e.chorusPhase; } },
    { "chorusLp left", [] (tav::Engine& e) -> float&
        { return e.chorusLp[0]; } },
    { "chorusLp right", [] (tav::Engine& e) -> float&
        { return e.chorusLp[1]; } },
    { "smoothLogCutoff", [] (tav::Engine& e) -> float&
        { return e.smoothLogCutoff; } },
    { "smoothReso", [] (tav::Engine& e) -> float&
        { return e.smoothReso; } },
    { "smoothSub", [] (tav::Engine& e) -> float&
        { return e.smoothSub; } },
    { "smoothNoise", [] (tav::Engine& e) -> float&
        { return e.smoothNoise; } },
    { "smoothGain", [] (tav::Engine& e) -> float&
        { return e.smoothGain; } },
    { "smoothPwm", [] (tav::Engine& e) -> float&
        { return e.smoothPwm; } },
    { "smoothHpf", [] (tav::Engine& e) -> float&
        { return e.smoothHpf; } },
    { "smoothBend", [] (tav::Engine& e) -> float&
        { return e.smoothBend; } },
};
const float nonFinite[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity() };

// A held sawtooth with vibrato, a little high-pass and the chorus, so that the moving
// values take part in the sound (a NaN pulse width, sub or noise level turns the sum into
// NaN even where it has no effect), with one rising crossing per cycle to count.
std::unique_ptr<tav::Engine> movingEngine()
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "chorus", 1.0f);
    setParam (*e, "olfo", 0.3f);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "pwm", 0.5f);
    setParam (*e, "hpf", 0.2f);
    setParam (*e, "cutoff", 1000.0f);
    setParam (*e, "reso", 0.3f);
    setParam (*e, "volume", -6.0f);
    setParam (*e, "dmix", 0.0f);
    setParam (*e, "rmix", 0.0f);
    e->pitchWheel = 0.25f;
    e->noteOn (57, 1.0f);
    render (*e, 4800);
    return e;
}
} // namespace

// A non-finite phase or smoothed value hides from the guard on the mono sum (the clamps on
// pitch and cutoff turn a NaN into a constant), which left the instrument silent or stuck
// until restarted. Within a call it is back at a finite start and the note sounds as it
// should.
TEST (Driver, NonFiniteMovingValuesRecover)
{
    auto twin = movingEngine();
    render (*twin, 2400);
    const auto expected = render (*twin, 9600);
    const double expectedRms = rms (expected), expectedHz = frequencyOf (expected, 48000.0);
    ASSERT_GT (expectedRms, 0.01);

    for (const auto& m : movingValues)
        for (const float bad : nonFinite)
        {
            auto e = movingEngine();
            m.of (*e) = bad;
            render (*e, 2400);
            const auto out = render (*e, 9600);
            const std::string what = std::string (m.name) + " = " + std::to_string (bad);
            EXPECT_TRUE (std::isfinite (m.of (*e))) << what;
            EXPECT_NEAR (20.0 * std::log10 (rms (out) / expectedRms), 0.0, 1.0) << what;
            EXPECT_NEAR (frequencyOf (out, 48000.0), expectedHz, 0.02 * expectedHz) << what;
        }
}

// Preparing again brings every such value back to a finite start before anything renders.
TEST (Driver, PrepareRestoresNonFiniteMovingValues)
{
    for (const auto& m : movingValues)
        for (const float bad : nonFinite)
        {
            auto e = movingEngine();
            m.of (*e) = bad;
            e->prepare (48000.0, 256);
            EXPECT_TRUE (std::isfinite (m.of (*e))) << m.name << " = " << bad;
        }
}

TEST (Driver, LoudOutputIsClippedToFullScale)
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "volume", 12.0f);
    setParam (*e, "sub", 1.0f);
    for (int n = 40; n < 48; ++n)
        e->noteOn (n, 1.0f);
    const auto out = render (*e, 9600);
    float mx = 0.0f;
    for (float x : out)
        mx = std::max (mx, std::abs (x));
    EXPECT_LE (mx, 1.0f);
    EXPECT_GT (mx, 0.9f);
}

// The chorus's constants follow a new rate at prepare: an engine that saw its setting at
// the old rate sounds the same as one whose setting is new at the new rate (a setting a
// hair above 2 is the same chorus II).
TEST (Driver, PrepareAtAnotherRateRetunesTheChorus)
{
    auto kept = makeEngine (48000.0), moved = makeEngine (48000.0);
    for (auto* e : { kept.get(), moved.get() })
    {
        setParam (*e, "chorus", 2.0f);
        render (*e, 512);
        e->prepare (96000.0, 256);
        e->noteOn (57, 1.0f);
    }
    setParam (*moved, "chorus", std::nextafter (2.0f, 3.0f));
    const auto a = render (*kept, 9600), b = render (*moved, 9600);
    ASSERT_GT (rms (a), 0.01);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ (a[i], b[i]) << "sample " << i;
}
