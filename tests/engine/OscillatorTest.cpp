#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// A bright sawtooth on one voice, nothing else.
std::unique_ptr<tav::Engine> sawEngine()
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "sub", 0.0f);
    return e;
}

// Local frequency (Hz) between successive rising crossings, with the time of each.
struct Track
{
    std::vector<double> time, freq;
};

Track trackFrequency (const std::vector<float>& x, double rate)
{
    const auto t = risingCrossings (x);
    Track tr;
    for (size_t i = 1; i < t.size(); ++i)
    {
        tr.time.push_back (t[i]);
        tr.freq.push_back (rate / (t[i] - t[i - 1]));
    }
    return tr;
}

double semitones (double f, double ref) { return 12.0 * std::log2 (f / ref); }
} // namespace

TEST (Oscillator, TuningAndRanges)
{
    struct Case
    {
        float range;
        int note;
        double rate, hz;
    };
    const Case cases[] = { { 1.0f, 69, 48000.0, 440.0 }, { 0.0f, 69, 48000.0, 220.0 }, { 2.0f, 69, 48000.0, 880.0 },
        { 1.0f, 69, 44100.0, 440.0 }, { 1.0f, 57, 48000.0, 220.0 }, { 1.0f, 33, 96000.0, 55.0 } };
    for (const auto& c : cases)
    {
        auto e = makeEngine (c.rate);
        makeDry (*e);
        setParam (*e, "pulse", 0.0f);
        setParam (*e, "sub", 0.0f);
        setParam (*e, "range", c.range);
        e->noteOn (c.note, 1.0f);
        const auto out = render (*e, (int) c.rate);
        // A few hundredths of a cent.
        EXPECT_NEAR (semitones (frequencyOf (out, c.rate, 1000), c.hz), 0.0, 0.0005) << c.note << " " << c.range;
    }
}

TEST (Oscillator, BendRangeRoundsToWholeSemitones)
{
    struct Case
    {
        float bend, wheel, expected;
    };
    const Case cases[] = { { 2.0f, -1.0f, -2.0f }, { 2.5f, -1.0f, -3.0f }, { 2.4f, -1.0f, -2.0f },
        { 12.0f, 8191.0f / 8192.0f, 12.0f * 8191.0f / 8192.0f }, { 7.0f, 0.0f, 0.0f } };
    for (const auto& c : cases)
    {
        auto e = sawEngine();
        setParam (*e, "bend", c.bend);
        e->pitchWheel = c.wheel;
        e->noteOn (69, 1.0f);
        const auto out = render (*e, 48000);
        EXPECT_NEAR (semitones (frequencyOf (out, 48000.0, 4800), 440.0), c.expected, 0.001) << c.bend;
    }
}

TEST (Oscillator, VibratoDepthWithAndWithoutTheWheel)
{
    struct Case
    {
        float olfo, wheel, depth;
    };
    const Case cases[] = { { 1.0f, 0.0f, 1.5f }, { 1.0f, 1.0f, 2.0f }, { 0.0f, 1.0f, 0.5f }, { 0.0f, 0.0f, 0.0f } };
    for (const auto& c : cases)
    {
        auto e = sawEngine();
        setParam (*e, "olfo", c.olfo);
        setParam (*e, "lrate", 2.0f);
        e->modWheel = c.wheel;
        e->noteOn (69, 1.0f);
        const auto tr = trackFrequency (render (*e, 48000), 48000.0);
        double lo = 1e9, hi = -1e9;
        for (double f : tr.freq)
        {
            lo = std::min (lo, semitones (f, 440.0));
            hi = std::max (hi, semitones (f, 440.0));
        }
        EXPECT_NEAR (hi, c.depth, 0.05) << c.olfo << " " << c.wheel;
        EXPECT_NEAR (lo, -c.depth, 0.05) << c.olfo << " " << c.wheel;
    }
}

TEST (Oscillator, LfoFadesInAfterEachNote)
{
    for (float delay : { 1.0f, 0.01f })
    {
        auto e = sawEngine();
        setParam (*e, "olfo", 1.0f);
        setParam (*e, "lrate", 5.0f);
        setParam (*e, "ldelay", delay);
        e->noteOn (69, 1.0f);
        const auto tr = trackFrequency (render (*e, 72000), 48000.0);
        double early = 0.0, late = 0.0;
        for (size_t i = 0; i < tr.time.size(); ++i)
        {
            const double dev = std::abs (semitones (tr.freq[i], 440.0));
            if (tr.time[i] < 4800.0)
                early = std::max (early, dev);
            if (tr.time[i] >= 48000.0)
                late = std::max (late, dev);
        }
        EXPECT_NEAR (late, 1.5, 0.05);
        if (delay > 0.01f)
            EXPECT_LT (early, 0.2) << "vibrato must start near zero";
        else
            EXPECT_GT (early, 1.3) << "no fade at or below 10 ms";
    }
}

TEST (Oscillator, GlideFromTheLastNoteStarted)
{
    auto e = sawEngine();
    setParam (*e, "glide", 0.1f);
    e->noteOn (60, 1.0f);
    render (*e, 480);
    e->noteOff (60);
    e->noteOn (72, 1.0f);
    render (*e, 4800);
    const auto* v = voiceFor (*e, 72);
    ASSERT_NE (v, nullptr);
    EXPECT_NEAR (v->pitch, 72.0 - 12.0 * std::exp (-1.0), 0.01);

    // After all-notes-off the next note still glides from the last one.
    e->allNotesOff (true);
    e->noteOn (60, 1.0f);
    EXPECT_EQ (voiceFor (*e, 60)->pitch, 72.0f);

    // Without glide the pitch is the note at once.
    setParam (*e, "glide", 0.0005f);
    e->noteOn (50, 1.0f);
    render (*e, 1);
    EXPECT_EQ (voiceFor (*e, 50)->pitch, 50.0f);
}

TEST (Oscillator, SubAloneIsASquareAnOctaveDown)
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "saw", 0.0f);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "sub", 1.0f);
    e->noteOn (69, 1.0f);
    const auto out = render (*e, 48000);
    EXPECT_NEAR (frequencyOf (out, 48000.0, 2400), 220.0, 0.05);
}

TEST (Oscillator, PulseWidth)
{
    struct Case
    {
        float pwm, src, width;
    };
    const Case cases[] = { { 1.0f, 1.0f, 0.05f }, { 0.0f, 1.0f, 0.5f }, { 0.5f, 1.0f, 0.275f },
        { 0.0f, 0.0f, 0.5f }, { 0.0f, 2.0f, 0.5f }, { 1.0f, 2.0f, 0.05f } };
    for (const auto& c : cases)
    {
        auto e = makeEngine();
        makeDry (*e);
        setParam (*e, "saw", 0.0f);
        setParam (*e, "sub", 0.0f);
        setParam (*e, "pwm", c.pwm);
        setParam (*e, "pwmsrc", c.src);
        e->noteOn (45, 1.0f); // 110 Hz: 436 samples per cycle
        const auto out = render (*e, 24000);
        float lo = 1e9f, hi = -1e9f;
        for (size_t i = 4800; i < out.size(); ++i)
        {
            lo = std::min (lo, out[i]);
            hi = std::max (hi, out[i]);
        }
        int above = 0;
        for (size_t i = 4800; i < out.size(); ++i)
            above += out[i] > 0.5f * (lo + hi) ? 1 : 0;
        EXPECT_NEAR ((double) above / (double) (out.size() - 4800), c.width, 0.01) << c.pwm << " " << c.src;
    }
}

TEST (Oscillator, DriftWandersSlowlyAndStaysWithinDepth)
{
    auto e = sawEngine();
    setParam (*e, "drift", 1.0f);
    e->noteOn (69, 1.0f);
    const auto tr = trackFrequency (render (*e, 4 * 48000), 48000.0);
    double lo = 1e9, hi = -1e9;
    for (double f : tr.freq)
    {
        lo = std::min (lo, semitones (f, 440.0));
        hi = std::max (hi, semitones (f, 440.0));
    }
    EXPECT_LE (hi, 0.16);
    EXPECT_GE (lo, -0.16);
    EXPECT_GT (hi - lo, 0.02) << "the pitch should wander";
}

// Each active sample draws noise; the first one after prepare also draws a drift target,
// before the noise. A silent noise level still advances the generator.
TEST (Oscillator, GeneratorDrawOrder)
{
    auto step = [] (std::uint32_t x)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    auto e = makeEngine();
    setParam (*e, "noise", 0.0f);
    const std::uint32_t start = e->voices[0].rng;
    EXPECT_EQ (start, step (1980u + 7919u));

    e->noteOn (60, 1.0f);
    render (*e, 1);
    const std::uint32_t firstDraw = step (start);
    EXPECT_FLOAT_EQ (e->voices[0].driftTarget, (float) firstDraw * 4.6566128730773926e-10f - 1.0f);
    EXPECT_EQ (e->voices[0].rng, step (firstDraw));

    // 999 more samples: one noise draw each, no drift draw until 0.4 s.
    render (*e, 999);
    std::uint32_t expected = step (firstDraw);
    for (int i = 0; i < 999; ++i)
        expected = step (expected);
    EXPECT_EQ (e->voices[0].rng, expected);
    // Voices that never played have not drawn.
    EXPECT_EQ (e->voices[1].rng, step (1980u + 7919u * 2u));
}
