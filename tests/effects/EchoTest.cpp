#include "effects/Echo.h"

#include "EffectsTestUtil.h"

#include <gtest/gtest.h>

using stonefield::echo::Engine;
using stonefield::echo::Params;
using namespace tavtest;

namespace
{
// Runs the echo over a whole signal in blocks of the given size, in place.
void render (Engine& echo, Stereo& s, const Params& p, int block = 256, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min (to, s.size());
    for (size_t i = from; i < to; i += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, to - i);
        echo.run (s.left.data() + i, s.right.data() + i, n, p);
    }
}

Stereo impulse (size_t n)
{
    Stereo s (n);
    s.left[0] = s.right[0] = 1.0f;
    return s;
}
} // namespace

TEST (Echo, ImpulseReturnsAfterTheEchoTimeOnEachSide)
{
    struct Case
    {
        const char* name;
        Params params;
        double left, right; // expected arrival in samples at 48 kHz
    };
    auto direct = [] (float ms)
    {
        Params p;
        p.timeMs = ms;
        p.mix = 0.5f;
        p.enabled = true;
        return p;
    };
    const Case cases[] = {
        { "1/4 at 120", echoParams (120.0f, 0, 0.0f, 1.0f), 24002.0, 24434.0 },
        { "1/8T at 120", echoParams (120.0f, 4, 0.0f, 1.0f), 8002.0, 8000.0 * 1.012 + 146.0 },
        { "1/2 at 60", echoParams (60.0f, 6, 0.0f, 1.0f), 96002.0, 96000.0 * 1.012 + 146.0 },
        { "1/2 at 40 held at 2.4 s", echoParams (40.0f, 6, 0.0f, 1.0f), 115202.0, 115200.0 * 1.012 + 146.0 },
        { "3 s held at 2.5 s", direct (3000.0f), 120002.0, 120000.0 * 1.012 + 146.0 },
        { "1 ms held at 5 ms", direct (1.0f), 242.0, 240.0 * 1.012 + 146.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Engine echo;
        echo.prepare (48000.0);
        const size_t n = (size_t) c.right + 400;
        auto s = impulse (n);
        render (echo, s, c.params, 480);
        EXPECT_EQ (s.left[0], 1.0f); // the dry signal at full level
        EXPECT_EQ (s.right[0], 1.0f);
        // Within the wow (8.64 samples) and flutter (0.864) swing, plus the read's spread.
        EXPECT_NEAR ((double) argMaxAbs (s.left, 1, n), c.left, 10.0);
        EXPECT_NEAR ((double) argMaxAbs (s.right, 1, n), c.right, 10.0);
        EXPECT_GT (maxAbs (s.left, 1, n), 0.5f);
    }
}

TEST (Echo, PrepareSnapsToTheNewTimeWithoutAGlide)
{
    Engine echo;
    echo.prepare (48000.0);
    auto s = impulse (30000);
    render (echo, s, echoParams (120.0f, 0, 0.8f, 1.0f));

    echo.prepare (48000.0);
    auto t = impulse (20000);
    render (echo, t, echoParams (120.0f, 2, 0.0f, 1.0f)); // "1/8": 12000 samples
    EXPECT_NEAR ((double) argMaxAbs (t.left, 1, t.size()), 12002.0, 10.0);
    EXPECT_EQ (maxAbs (t.left, 1, 11900), 0.0f); // the old lines were cleared
}

TEST (Echo, RepeatsFadeAndWithoutRepeatsOnlyOneEchoIsHeard)
{
    const int period = 8000; // "1/8T" at 120 bpm
    for (float dfb : { 1.0f, 0.0f })
    {
        SCOPED_TRACE (dfb);
        Engine echo;
        echo.prepare (48000.0);
        auto s = impulse ((size_t) period * 9);
        render (echo, s, echoParams (120.0f, 4, dfb, 1.0f));
        float previous = 2.0f;
        for (int k = 1; k <= 8; ++k)
        {
            const float peak = maxAbs (s.left, (size_t) (k * period - period / 2), (size_t) (k * period + period / 2));
            if (dfb > 0.0f)
            {
                EXPECT_GT (peak, 0.0f) << "repeat " << k;
                EXPECT_LT (peak, previous) << "repeat " << k;
            }
            else if (k > 1)
            {
                EXPECT_EQ (peak, 0.0f) << "repeat " << k;
            }
            previous = peak;
        }
    }
}

TEST (Echo, FullScaleNoiseWithFullRepeatsNeverBuildsUp)
{
    ScopedFlushDenormals ftz;
    Engine echo;
    echo.prepare (44100.0);
    const size_t n = 44100 * 12;
    Stereo s (n);
    s.left = noise (n, 1);
    s.right = noise (n, 2);
    const auto p = echoParams (120.0f, 5, 1.0f, 1.0f); // "1/16": 80 repeats in ten seconds
    auto lineBound = [&echo]
    {
        float m = 0.0f;
        for (const auto* line : { &echo.lineL, &echo.lineR })
            m = std::max (m, maxAbs (line->buffer, 0, line->buffer.size()));
        return m;
    };
    for (size_t i = 0; i < n; i += 44100)
    {
        render (echo, s, p, 512, i, i + 44100);
        EXPECT_LE (lineBound(), 1.0f + 1.0f / 1.15f); // the input plus the saturated repeat
    }
    EXPECT_TRUE (allFinite (s.left) && allFinite (s.right));
    EXPECT_LT (maxAbs (s.left, n - 44100, n), 1.0f + 2.0f / 1.15f + 1.0f);

    // Three seconds of silence rewrite every line sample: what is left is only the
    // fed-back part, bounded by the saturation.
    Stereo quiet (44100 * 3);
    render (echo, quiet, p, 512);
    EXPECT_LE (lineBound(), 1.0f / 1.15f);
    EXPECT_GT (lineBound(), 0.0f);
}

TEST (Echo, LevelZeroIsTheIdentityFromTheFirstCall)
{
    for (double rate : { 22050.0, 48000.0, 192000.0 })
    {
        Engine echo;
        echo.prepare (rate);
        Stereo s (20000);
        s.left = noise (s.size(), 3);
        s.right = noise (s.size(), 4);
        const Stereo in = s;
        size_t i = 0;
        for (int block : { 1, 7, 300, 64, 8192, 5000, 999999 })
        {
            const int n = (int) std::min ((size_t) block, s.size() - i);
            echo.run (s.left.data() + i, s.right.data() + i, n, echoParams (120.0f, 0, 1.0f, 0.0f));
            i += (size_t) n;
        }
        EXPECT_TRUE (sameBits (s.left, in.left)) << rate;
        EXPECT_TRUE (sameBits (s.right, in.right)) << rate;
    }
}

TEST (Echo, LoweredLevelFadesTheWetPartAndTheTailComesBack)
{
    Engine echo;
    echo.prepare (48000.0);
    const size_t n = 48000;
    Stereo s (n);
    s.left = noise (n, 5);
    s.right = noise (n, 6);
    const Stereo in = s;
    render (echo, s, echoParams (120.0f, 2, 1.0f, 1.0f), 256, 0, 24000); // 1/8: 12000 samples
    render (echo, s, echoParams (120.0f, 2, 1.0f, 0.0f), 256, 24000, n); // level to 0
    auto wetPeak = [&] (size_t from, size_t to)
    {
        float m = 0.0f;
        for (size_t i = from; i < to; ++i)
            m = std::max (m, std::abs (s.left[i] - in.left[i]));
        return m;
    };
    EXPECT_GT (wetPeak (24000, 24100), 0.1f);       // still fading
    EXPECT_LT (wetPeak (24000 + 9600, n), 1.0e-3f); // 200 ms later: ten time constants
    EXPECT_GT (maxAbs (echo.lineL.buffer, 0, echo.lineL.buffer.size()), 0.01f);

    Stereo silence (24000);
    render (echo, silence, echoParams (120.0f, 2, 1.0f, 1.0f));
    EXPECT_GT (maxAbs (silence.left, 0, silence.size()), 0.01f); // the tail comes back
}

// The loop takes samples in pairs where it can and one at a time where it must; where a
// span is cut moves those seams, and must change nothing.
TEST (Echo, OutputDoesNotDependOnHowTheSpanIsCut)
{
    const size_t n = 30000;
    Stereo in (n);
    in.left = noise (n, 40);
    in.right = noise (n, 41);
    const int cuts[] = { 4096, 1, 3, 256, 257 };
    Stereo reference;
    for (int cut : cuts)
    {
        Engine echo;
        echo.prepare (22050.0);
        Stereo s = in;
        // A short time, so the repeats pile up within the render, and a change of time,
        // repeats and level half-way, so the smoothers move too.
        render (echo, s, echoParams (200.0f, 5, 1.0f, 1.0f), cut, 0, n / 2);
        render (echo, s, echoParams (200.0f, 4, 0.5f, 0.6f), cut, n / 2, n);
        if (cut == cuts[0])
        {
            reference = s;
            continue;
        }
        EXPECT_TRUE (sameBits (s.left, reference.left)) << cut;
        EXPECT_TRUE (sameBits (s.right, reference.right)) << cut;
    }
}

TEST (Echo, SaturationHasUnitSlopeAndIsBounded)
{
    EXPECT_EQ (Engine::satAnalog (0.0f), 0.0f);
    EXPECT_NEAR (Engine::satAnalog (1.0e-3f) / 1.0e-3f, 1.0f, 1.0e-5f);
    for (float x : { -100.0f, -3.0f, -0.5f, 0.1f, 0.7f, 2.0f, 1.0e6f })
    {
        EXPECT_NEAR (Engine::satAnalog (x), std::tanh (1.15f * x) / 1.15f, 2.0e-6f) << x;
        EXPECT_LE (std::abs (Engine::satAnalog (x)), 1.0f / 1.15f + 1.0e-6f) << x;
        EXPECT_EQ (Engine::satAnalog (-x), -Engine::satAnalog (x)) << x;
    }
}

TEST (Echo, AnyRateBlockSizeAndSettingStaysFinite)
{
    std::mt19937 gen (11);
    const float times[] = { -5.0f, 0.0f, 4.9f, 5.0f, 166.7f, 2400.0f, 2500.0f, 1.0e9f };
    const float amounts[] = { -1.0f, 0.0f, 0.5f, 1.0f, 1.1f, 2.0f, 100.0f };
    for (double rate : { 1000.0, 8000.0, 22050.0, 44100.0, 96000.0, 192000.0 })
    {
        Engine echo;
        echo.prepare (rate);
        std::vector<float> left (8192), right (8192);
        for (int call = 0; call < 60; ++call)
        {
            const int n = call % 3 == 0 ? 8192 : 1 + (int) (gen() % 700);
            const auto l = noise ((size_t) n, (std::uint32_t) call, 4.0f);
            std::copy (l.begin(), l.end(), left.begin());
            std::copy (l.rbegin(), l.rend(), right.begin());
            Params p;
            p.timeMs = times[gen() % 8];
            p.feedback = amounts[gen() % 7];
            p.mix = amounts[gen() % 7];
            p.width = amounts[gen() % 7] * (gen() % 2 ? 1.0f : -1.0f);
            p.enabled = gen() % 2;
            echo.run (left.data(), right.data(), n, p);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i])) << rate << " call " << call;
        }
        echo.run (left.data(), right.data(), 0, Params {});
    }
}

// The idle paths must be invisible: the same signal rendered with and without them is
// the same bit for bit, through a tail that dies away under a still playing input (the
// level at 0), a silence, and the level raised again afterwards.
TEST (Echo, IdleSkipIsBitIdenticalToTheFullLoop)
{
    ScopedFlushDenormals ftz;
    const double rate = 22050.0;
    const size_t second = 22050, n = second * 14;
    Stereo in (n);
    const auto played = noise (second * 9, 9);
    std::copy (played.begin(), played.end(), in.left.begin());
    std::copy (played.begin(), played.end() - 3000, in.right.begin() + 3000);
    // A burst after the silence, while the level is already back up.
    std::copy (played.begin(), played.begin() + 2000, in.left.begin() + second * 13);

    struct Segment
    {
        size_t end;
        Params params;
    };
    auto p = [] (int dsync, float dfb, float dmix)
    { return echoParams (120.0f, dsync, dfb, dmix); };
    const Segment segments[] = {
        { 11025, p (5, 0.5f, 1.0f) },       // on, with repeats
        { 22050, p (5, 0.5f, 0.0f) },       // level 0 while the input plays
        { 27000, p (5, 0.5f, 1.0f) },       // raised: the tail comes back
        { second * 9, p (5, 0.3f, 0.0f) },  // off while the input plays on: dies away
        { second * 12, p (5, 0.3f, 0.0f) }, // silence
        { n, p (2, 0.3f, 0.8f) },           // on again, new time, then new input
    };

    Stereo outputs[2] = { in, in };
    Engine echoes[2];
    std::int64_t skippedWhilePlaying = 0;
    for (int skip = 0; skip < 2; ++skip)
    {
        echoes[skip].skipWhenIdle = skip == 1;
        echoes[skip].prepare (rate);
        size_t from = 0;
        for (const auto& seg : segments)
        {
            render (echoes[skip], outputs[skip], seg.params, 300, from, seg.end);
            from = seg.end;
            if (seg.end == second * 9)
                skippedWhilePlaying = echoes[skip].skippedSamples;
        }
    }
    EXPECT_EQ (echoes[0].skippedSamples, 0);
    EXPECT_GT (skippedWhilePlaying, second);                            // the input played on
    EXPECT_GT (echoes[1].skippedSamples - skippedWhilePlaying, second); // and in silence
    EXPECT_TRUE (sameBits (outputs[0].left, outputs[1].left));
    EXPECT_TRUE (sameBits (outputs[0].right, outputs[1].right));
    EXPECT_EQ (echoes[0].wowPhase, echoes[1].wowPhase);
    EXPECT_EQ (echoes[0].flutterPhase, echoes[1].flutterPhase);
    // A faded tail is cleared once, not again at every step while the input plays on.
    EXPECT_EQ (echoes[0].tailClears, echoes[1].tailClears);
    EXPECT_LE (echoes[0].tailClears, 2);

    // The tail really returned when the level came back up.
    float wet = 0.0f;
    for (size_t i = 22050; i < 27000; ++i)
        wet = std::max (wet, std::abs (outputs[1].left[i] - in.left[i]));
    EXPECT_GT (wet, 0.01f);
}

// What follows the echo may skip its own work where the echo reports a silent output: the
// report must never be given for a call with a sample that is not +0, and must come once
// the tail has faded, whether or not the caller vouches for its silent input.
TEST (Echo, ReportsASilentOutputOnlyWhereItIsSilent)
{
    ScopedFlushDenormals ftz;
    const size_t n = 48000 * 12;
    for (const bool vouched : { true, false })
    {
        SCOPED_TRACE (vouched ? "input vouched silent" : "input looked at");
        Engine echo;
        echo.prepare (48000.0);
        const Params p = echoParams (120.0f, 5, 0.5f, 0.8f); // 125 ms, repeats
        Stereo s = impulse (n);
        size_t firstSilent = 0, loudReports = 0;
        for (size_t i = 0; i < n; i += 300)
        {
            const int len = (int) std::min<size_t> (300, n - i);
            const bool silentIn = i > 0 && vouched;
            const bool reported = echo.run (s.left.data() + i, s.right.data() + i, len, p, silentIn);
            bool allZero = true;
            for (size_t j = i; j < i + (size_t) len; ++j)
                for (const float x : { s.left[j], s.right[j] })
                    allZero = allZero && x == 0.0f && ! std::signbit (x);
            if (reported && ! allZero)
                ++loudReports;
            if (reported && firstSilent == 0)
                firstSilent = i;
            if (! reported && firstSilent > 0)
                ADD_FAILURE() << "silent at " << firstSilent << ", not at " << i;
        }
        EXPECT_EQ (loudReports, 0u);
        EXPECT_GT (firstSilent, 48000u) << "the faded tail is reported silent, and not while the repeats go on";
        EXPECT_TRUE (echo.asleep);
    }

    // Asleep with the input switched off (level 0): +0 input is reported silent, any other
    // passes as it is and is not.
    Engine echo;
    echo.prepare (48000.0);
    const Params off = echoParams (120.0f, 0, 0.5f, 0.0f);
    Stereo s (512);
    std::fill (s.left.begin() + 256, s.left.end(), 0.25f);
    EXPECT_TRUE (echo.run (s.left.data(), s.right.data(), 256, off));
    EXPECT_FALSE (echo.run (s.left.data() + 256, s.right.data() + 256, 256, off));
    EXPECT_TRUE (echo.asleep);
    EXPECT_EQ (s.left[300], 0.25f);
}

// Each repeat passes once more through the feedback band (a one-pole high-pass at 90 Hz
// and a one-pole low-pass at 2.14 kHz) and through the saturation, linear at a low level:
// the spectrum of the second echo over that of the first is the feedback times the
// band's response, measured below, at and above both corners.
TEST (Echo, RepeatsAreBandLimitedBetweenTheirCorners)
{
    const double rate = 48000.0;
    Engine echo;
    echo.prepare (rate);
    Params p;
    p.timeMs = 500.0f;
    p.feedback = 0.5f;
    p.mix = 0.5f; // dry and wet both at full level
    p.enabled = true;
    Stereo s (60000);
    s.left[0] = s.right[0] = 0.01f;
    render (echo, s, p);

    const size_t first = 24002, second = 48004, window = 8192, lead = 200;
    for (double hz : { 30.0, 90.0, 270.0, 1000.0, 2141.6, 6000.0 })
    {
        const double lowpass = 1.0 / std::sqrt (1.0 + std::pow (hz / 2141.6, 2.0));
        const double highpass = (hz / 90.0) / std::sqrt (1.0 + std::pow (hz / 90.0, 2.0));
        const double expected = toDb (0.5 * lowpass * highpass);
        const double measured = toDb (magnitudeAt (s.left, second - lead, second - lead + window, hz, rate)
                                      / magnitudeAt (s.left, first - lead, first - lead + window, hz, rate));
        EXPECT_NEAR (measured, expected, 0.3) << hz << " Hz";
    }
}

// The read distance follows its clocks: the wow (0.55 Hz, 0.18 ms) and the flutter
// (6.3 Hz, a tenth of that) move it, and a new time glides in exponentially with 120 ms.
// Each echo of a train of impulses arrives where that distance puts it: to a fraction of
// a sample while the time holds, and within the float smoother's resolution (its steps
// round away below half a unit of the distance's last place, a few samples at 48 kHz)
// through and after a change of time.
TEST (Echo, TimeGlidesAndWandersWithWowAndFlutter)
{
    const double rate = 48000.0;
    const double fromSeconds = 0.2, toSeconds = 0.23;
    const size_t change = 48000, n = 3 * 48000, spacing = 1999;
    Engine echo;
    echo.prepare (rate);
    Stereo in (n);
    std::vector<size_t> impulses;
    for (size_t i = 24000; i + 12000 < n; i += spacing)
    {
        in.left[i] = 1.0f;
        impulses.push_back (i);
    }
    Stereo s = in;
    Params p;
    p.mix = 0.5f;
    p.enabled = true;
    p.timeMs = (float) (fromSeconds * 1000.0);
    render (echo, s, p, 480, 0, change);
    p.timeMs = (float) (toSeconds * 1000.0);
    render (echo, s, p, 480, change, n);
    std::vector<float> wet (n);
    for (size_t i = 0; i < n; ++i)
        wet[i] = s.left[i] - in.left[i];

    // Read distance at sample j (the clocks step before each sample, from their phases at
    // preparation: wow 0, flutter a quarter), two samples beyond the time.
    auto distance = [&] (double j)
    {
        const double time = j < (double) change ? fromSeconds
                                                : toSeconds + (fromSeconds - toSeconds) * std::exp (-(j - (double) change + 1.0) / (0.12 * rate));
        const double t = (j + 1.0) / rate;
        const double wander = 0.00018 * std::sin (2.0 * M_PI * 0.55 * t) + 0.000018 * std::sin (2.0 * M_PI * (0.25 + 6.3 * t));
        return (time + wander) * rate + 2.0;
    };
    double worstHeld = 0.0, worstGliding = 0.0;
    for (size_t i0 : impulses)
    {
        // The echo of i0 is read at j with j - distance (j) = i0.
        double j = (double) i0 + distance ((double) i0 + fromSeconds * rate);
        for (int k = 0; k < 20; ++k)
            j = (double) i0 + distance (j);
        const double measured = peakPosition (wet, (size_t) std::lround (j), 40);
        double& worst = j < (double) change ? worstHeld : worstGliding;
        worst = std::max (worst, std::abs (measured - j));
    }
    EXPECT_LT (worstHeld, 0.35);
    EXPECT_LT (worstGliding, 4.0);
}
