/*
 * Tests for the voice's envelope, amplifier, ladder low-pass and high-pass, each run on a fresh
 * engine from makeEngine. The tests drive process one sample or one block at a time and then read
 * voice state directly: envelope stage and level, active, gateLevel, the ladder states and
 * hpfState. samplesUntil counts the samples until a condition on that state holds. selfOscillating
 * builds a voice with only faint noise and full resonance, so the ladder rings at its cutoff and a
 * frequency count shows that cutoff.
 */
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// Renders one sample at a time until pred holds; returns the number of samples or -1.
template <typename Pred>
int samplesUntil (tav::Engine& e, int limit, Pred pred)
{
    // Only the state the predicate reads matters; the one-sample output is thrown away.
    float l, r;
    for (int i = 1; i <= limit; ++i)
    {
        e.process (&l, &r, 1);
        // The predicate is checked after each sample, so a change made by the very first sample
        // returns 1, never 0.
        if (pred())
            return i;
    }
    return -1;
}

// No oscillator but a whisper of noise; the resonant ladder rings at its cutoff.
std::unique_ptr<tav::Engine> selfOscillating()
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "saw", 0.0f);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "sub", 0.0f);
    setParam (*e, "noise", 0.001f);
    setParam (*e, "reso", 1.0f);
    return e;
}
} // namespace

TEST (Envelope, AttackReachesFullLevelAtTheSetTime)
{
    struct Case
    {
        float attack;
        int samples;
    };
    // Expected counts are attack times 48000, e.g. 0.01 s gives 480, but the 0.0001 s case expects
    // 24 samples (0.5 ms) rather than 4.8, so this is the shortest attack asserted at 48 kHz.
    const Case cases[] = { { 0.01f, 480 }, { 0.0001f, 24 }, { 0.5f, 24000 } };
    for (const auto& c : cases)
    {
        auto e = makeEngine();
        setParam (*e, "ea", c.attack);
        e->noteOn (60, 1.0f);
        // On a fresh engine the first note lands in voices[0].
        const auto& env = e->voices[0].env;
        const int n = samplesUntil (*e, 100000, [&]
            { return env.stage != tav::EnvStage::Attack; });
        // The tolerance is one sample plus 0.1 %: ±1 for 480 samples, ±25 for 24000.
        EXPECT_NEAR (n, c.samples, 1 + c.samples / 1000) << c.attack;
        EXPECT_EQ (env.level, 1.0f);
    }
}

TEST (Envelope, DecayToSustainAndSustainFollowsTheSetting)
{
    auto e = makeEngine();
    setParam (*e, "ea", 0.001f);
    setParam (*e, "ed", 0.1f);
    setParam (*e, "es", 0.0f);
    e->noteOn (60, 1.0f);
    const auto& v = e->voices[0];
    // Skips the 1 ms attack (about 48 samples) so the next count covers the decay alone.
    samplesUntil (*e, 1000, [&]
        { return v.env.stage == tav::EnvStage::Decay; });
    // A decay from 1 to 0 takes exactly the decay time.
    const int n = samplesUntil (*e, 100000, [&]
        { return v.env.stage == tav::EnvStage::Sustain; });
    // 0.1 s decay × 48000 = 4800 samples.
    EXPECT_NEAR (n, 4800, 2);
    EXPECT_EQ (v.env.level, 0.0f);
    render (*e, 4800);
    EXPECT_TRUE (v.active) << "a silent sustain keeps the voice until the key is up";

    // Raising the sustain moves the level with a 500-sample time constant, not a step.
    setParam (*e, "es", 0.2f);
    // 48000 samples is 96 time constants of 500, so the level has settled on 0.2.
    render (*e, 48000);
    EXPECT_NEAR (v.env.level, 0.2f, 1e-3);
    setParam (*e, "es", 0.8f);
    // One sample closes about 1/500 of the 0.6 gap, roughly 0.0012, so the level stays below 0.21.
    render (*e, 1);
    EXPECT_LT (v.env.level, 0.21f);
    render (*e, 499);
    // After 500 samples, one time constant: 0.8 − 0.6·e⁻¹ ≈ 0.579.
    EXPECT_NEAR (v.env.level, 0.8 - 0.6 * std::exp (-1.0), 0.01);

    // With sustain 1 the decay ends at once.
    setParam (*e, "es", 1.0f);
    e->noteOn (62, 1.0f);
    // voices[0] still holds note 60, and the test expects the second note in voices[1].
    const auto& w = e->voices[1];
    samplesUntil (*e, 1000, [&]
        { return w.env.stage == tav::EnvStage::Decay; });
    // With sustain 1 the decay target equals the level, so a single sample reaches Sustain.
    render (*e, 1);
    EXPECT_EQ (w.env.stage, tav::EnvStage::Sustain);
    EXPECT_EQ (w.env.level, 1.0f);
}

TEST (Envelope, ReleaseTimesFromTwoLevels)
{
    struct Case
    {
        float sustain;
        double seconds;
    };
    // From level l the release lasts er * ln ((l + 0.0001) / 0.0001) / ln (10001).
    const Case cases[] = { { 1.0f, 2.0 }, { 0.5f, 2.0 * std::log (5001.0) / std::log (10001.0) } };
    // Sustain 1 gives exactly the 2 s setting; sustain 0.5 gives 2·ln 5001 / ln 10001 ≈ 1.85 s.
    for (const auto& c : cases)
    {
        auto e = makeEngine();
        setParam (*e, "ea", 0.001f);
        setParam (*e, "es", c.sustain);
        setParam (*e, "er", 2.0f);
        e->noteOn (60, 1.0f);
        // One second of hold lets the 1 ms attack and the decay settle on the sustain level.
        render (*e, 48000);
        ASSERT_NEAR (e->voices[0].env.level, c.sustain, 1e-4);
        e->noteOff (60);
        const auto& v = e->voices[0];
        const int n = samplesUntil (*e, 200000, [&]
            { return ! v.active; });
        // 0.002 s is 96 samples at 48 kHz.
        EXPECT_NEAR (n / 48000.0, c.seconds, 0.002) << c.sustain;
    }
}

TEST (Envelope, SilentSustainEndsRightAfterRelease)
{
    auto e = makeEngine();
    setParam (*e, "es", 0.0f);
    setParam (*e, "ed", 0.01f);
    e->noteOn (60, 1.0f);
    render (*e, 4800);
    e->noteOff (60);
    const auto& v = e->voices[0];
    // The level is already 0 at note-off, so the voice ends on the first sample of release.
    EXPECT_EQ (samplesUntil (*e, 10, [&]
                   { return ! v.active; }),
        1);
}

TEST (Amplifier, GateModeEndsAbout18msAfterRelease)
{
    auto e = makeEngine();
    setParam (*e, "vca", 1.0f);
    setParam (*e, "er", 10.0f);
    e->noteOn (60, 1.0f);
    render (*e, 4800);
    const auto& v = e->voices[0];
    EXPECT_GT (v.gateLevel, 0.999f);
    e->noteOff (60);
    const int n = samplesUntil (*e, 48000, [&]
        { return ! v.active; });
    // 18.4 ms is about 883 samples; the 10 s release setting plays no part in this end.
    EXPECT_NEAR (n / 48.0, 18.4, 0.3);
    // The filter envelope was still releasing.
    EXPECT_EQ (v.env.stage, tav::EnvStage::Idle); // reset by the voice's end
}

TEST (Amplifier, VelocitySensitivity)
{
    struct Case
    {
        float sens, velocity;
        double ratio; // level against velocity 1
    };
    // The cases fit a level of 1 − sens + sens × velocity: 64/127 ≈ 0.504 at full sensitivity, 1
    // at none, 0.5 at half sensitivity with velocity 0.
    const Case cases[] = { { 1.0f, 64.0f / 127.0f, 64.0 / 127.0 }, { 0.0f, 64.0f / 127.0f, 1.0 },
        { 0.5f, 0.0f, 0.5 } };
    for (const auto& c : cases)
    {
        double level[2];
        for (int i = 0; i < 2; ++i)
        {
            auto e = makeEngine();
            makeDry (*e);
            setParam (*e, "saw", 0.0f);
            setParam (*e, "pulse", 0.0f);
            setParam (*e, "sub", 1.0f);
            setParam (*e, "vel", c.sens);
            setParam (*e, "volume", -18.0f); // keep the output clip out of the measurement
            e->noteOn (57, i == 0 ? 1.0f : c.velocity);
            // The first 4800 samples (100 ms) are skipped so the attack stays out of the level.
            level[i] = rms (render (*e, 9600), 4800);
        }
        EXPECT_NEAR (level[1] / level[0], c.ratio, 0.03) << c.sens << " " << c.velocity;
    }
}

// The resonant ladder at full resonance rings at its cutoff, which shows the cutoff.
TEST (Filter, CutoffModulationAndLimits)
{
    struct Case
    {
        const char* name;
        float cutoff, fkey, fenv, envpol;
        int note;
        double hz;
    };
    // Key follow doubles the cutoff over the octave from 60 to 72. An envelope amount of 2/7 moves
    // it two octaves: 250 to 1000 Hz up, and 4000 to 1000 Hz with inverted polarity. A full
    // inverted envelope from 20 Hz stops at the 16 Hz floor.
    const Case cases[] = {
        { "plain", 1000.0f, 0.0f, 0.0f, 0.0f, 60, 1000.0 },
        { "key follow at 60", 1000.0f, 1.0f, 0.0f, 0.0f, 60, 1000.0 },
        { "key follow at 72", 1000.0f, 1.0f, 0.0f, 0.0f, 72, 2000.0 },
        { "envelope opens", 250.0f, 0.0f, 1.0f / 7.0f * 2.0f, 0.0f, 60, 1000.0 },
        { "envelope closes", 4000.0f, 0.0f, 1.0f / 7.0f * 2.0f, 1.0f, 60, 1000.0 },
        { "floor at 16 Hz", 20.0f, 0.0f, 1.0f, 1.0f, 60, 16.0 },
    };
    for (const auto& c : cases)
    {
        auto e = selfOscillating();
        setParam (*e, "cutoff", c.cutoff);
        setParam (*e, "fkey", c.fkey);
        setParam (*e, "fenv", c.fenv);
        setParam (*e, "envpol", c.envpol);
        e->noteOn (c.note, 1.0f);
        const auto out = render (*e, 4 * 48000);
        // Counting starts at 2 s, after the envelope has settled at the sustain level of 1.
        EXPECT_NEAR (frequencyOf (out, 48000.0, 2 * 48000) / c.hz, 1.0, 0.03) << c.name;
    }
}

TEST (Filter, CeilingAtNearlyHalfTheRate)
{
    // 20 kHz at 44.1 kHz rings at 0.45 x 44100 = 19845 Hz, not above.
    auto e = makeEngine (44100.0);
    makeDry (*e);
    setParam (*e, "saw", 0.0f);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "sub", 0.0f);
    setParam (*e, "noise", 0.001f);
    setParam (*e, "reso", 1.0f);
    setParam (*e, "fenv", 1.0f);
    // A full envelope on a 20 kHz cutoff asks for far more than the ceiling, so the ring shows the
    // clamp.
    e->noteOn (100, 1.0f);
    const auto out = render (*e, 44100);
    bool finite = true;
    for (float x : out)
        finite = finite && std::isfinite (x);
    EXPECT_TRUE (finite);
    EXPECT_NEAR (frequencyOf (out, 44100.0, 22050) / 19845.0, 1.0, 0.03);
}

TEST (Filter, FullResonanceStaysBoundedWithALoudInput)
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "reso", 1.0f);
    setParam (*e, "sub", 1.0f);
    setParam (*e, "noise", 1.0f);
    setParam (*e, "flfo", 1.0f);
    setParam (*e, "lrate", 7.0f);
    setParam (*e, "fenv", 1.0f);
    // Eight notes fill all eight voices; the final count checks that none was dropped along the
    // way.
    for (int n : { 24, 36, 48, 60, 72, 84, 96, 108 })
        e->noteOn (n, 1.0f);
    float worst = 0.0f;
    for (int block = 0; block < 200; ++block)
    {
        render (*e, 480);
        for (const auto& v : e->voices)
            for (float s : v.ladder)
            {
                ASSERT_TRUE (std::isfinite (s));
                worst = std::max (worst, std::abs (s));
            }
    }
    EXPECT_LT (worst, 10.0f);
    EXPECT_EQ (activeVoices (*e), 8);
}

TEST (Filter, HighPass)
{
    double level[3];
    // 0.001 sits at the bypass edge, where the output must match a setting of 0.
    const float settingsHpf[3] = { 0.0f, 0.001f, 1.0f };
    for (int i = 0; i < 3; ++i)
    {
        auto e = makeEngine();
        makeDry (*e);
        setParam (*e, "saw", 0.0f);
        setParam (*e, "pulse", 0.0f);
        setParam (*e, "sub", 1.0f);
        setParam (*e, "hpf", settingsHpf[i]);
        e->noteOn (48, 1.0f); // sub at 65 Hz
        level[i] = rms (render (*e, 24000), 4800);
        if (settingsHpf[i] <= 0.001f)
        {
            EXPECT_EQ (e->voices[0].hpfState, 0.0f) << "bypassed: state frozen";
        }
    }
    EXPECT_NEAR (level[1], level[0], 1e-9);
    // At hpf 1 the corner is 18·2^6.2 ≈ 1323 Hz, far above the 65 Hz sub, so the level falls well
    // below half.
    EXPECT_LT (level[2], 0.5 * level[0]);
}
