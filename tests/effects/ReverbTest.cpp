#include "effects/Reverb.h"

#include "EffectsTestUtil.h"

#include <gtest/gtest.h>

using stonefield::reverb::Engine;
using stonefield::reverb::Params;
using namespace tavtest;

namespace
{
// Runs a span the way the engine does: pieces of at most blockCapacity samples.
void renderSpan (Engine& reverb, float* left, float* right, int n, const Params& p)
{
    for (int done = 0; done < n;)
    {
        const int piece = std::min (reverb.blockCapacity, n - done);
        reverb.run (left + done, right + done, piece, p);
        done += piece;
    }
}

void render (Engine& reverb, Stereo& s, const Params& p, int span = 256, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min (to, s.size());
    for (size_t i = from; i < to; i += (size_t) span)
        renderSpan (reverb, s.left.data() + i, s.right.data() + i, (int) std::min ((size_t) span, to - i), p);
}

size_t firstAbove (const std::vector<float>& v, float threshold)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs (v[i]) > threshold)
            return i;
    return v.size();
}
} // namespace

TEST (Reverb, PrepareSizesTheLinesForTheRate)
{
    Engine reverb;
    reverb.prepare (48000.0, 16);
    EXPECT_EQ (reverb.blockCapacity, 64);
    EXPECT_EQ (reverb.preDelay[0].buffer.size(), 12964u);
    EXPECT_EQ (reverb.lines[7].buffer.size(), 6244u);
    const size_t at48[8] = { 148, 225, 379, 542, 159, 241, 405, 580 };
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (reverb.diffusers[k].buffer.size(), at48[k]) << k;

    reverb.prepare (44100.0, 4096);
    EXPECT_EQ (reverb.blockCapacity, 4096);
    const size_t at44[8] = { 136, 207, 348, 498, 146, 221, 372, 533 };
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (reverb.diffusers[k].buffer.size(), at44[k]) << k;
}

TEST (Reverb, LevelZeroIsTheIdentityFromTheFirstCall)
{
    for (double rate : { 22050.0, 48000.0, 192000.0 })
    {
        Engine reverb;
        reverb.prepare (rate, 512);
        Stereo s (30000);
        s.left = noise (s.size(), 3);
        s.right = noise (s.size(), 4);
        const Stereo in = s;
        render (reverb, s, reverbParams (0.0f, 10.0f), 700);
        EXPECT_TRUE (sameBits (s.left, in.left)) << rate;
        EXPECT_TRUE (sameBits (s.right, in.right)) << rate;
    }
}

TEST (Reverb, FullLevelKeepsTheDryAndAddsTheWetInProportion)
{
    const size_t n = 24000;
    Stereo wet[2];
    Stereo in (n);
    in.left = noise (n, 8);
    in.right = noise (n, 9);
    const float levels[2] = { 1.0f, 0.5f };
    for (int k = 0; k < 2; ++k)
    {
        Engine reverb;
        reverb.prepare (48000.0, 256);
        Stereo s = in;
        render (reverb, s, reverbParams (levels[k], 2.0f));
        for (size_t i = 0; i < n; ++i)
        {
            s.left[i] -= in.left[i];
            s.right[i] -= in.right[i];
        }
        // Nothing reaches the wet taps before the pre-delay and the shortest line.
        EXPECT_EQ (maxAbs (s.left, 0, 1200), 0.0f);
        wet[k] = s;
    }
    double ratio = 0.0;
    int count = 0;
    for (size_t i = 2000; i < n; i += 97)
        if (std::abs (wet[1].left[i]) > 1.0e-3f)
        {
            ratio += wet[0].left[i] / wet[1].left[i];
            ++count;
        }
    ASSERT_GT (count, 100);
    EXPECT_NEAR (ratio / count, 2.0, 1.0e-3);
}

TEST (Reverb, LeftImpulseReachesTheLeftTapBeforeTheRight)
{
    Engine reverb;
    reverb.prepare (48000.0, 256);
    Stereo s (4000);
    s.left[0] = 1.0f;
    render (reverb, s, reverbParams (1.0f, 2.0f));
    s.left[0] -= 1.0f; // keep only the wet part

    // Left tap: 15 ms of pre-delay and 11.3 ms of line 0 (the modulation swings 0.27 ms).
    const double leftArrival = (double) firstAbove (s.left, 1.0e-7f);
    EXPECT_NEAR (leftArrival, 0.0263 * 48000.0, 16.0);

    // Until the right tap hears anything, the right output is only the width's
    // crosstalk: with width 1.1, wR = -0.05 oL while wL = 1.05 oL.
    std::vector<float> rightOwn (s.size());
    for (size_t i = 0; i < s.size(); ++i)
        rightOwn[i] = s.right[i] + s.left[i] / 21.0f;
    const double rightArrival = (double) firstAbove (rightOwn, 1.0e-6f);
    EXPECT_NEAR (rightArrival, 0.0412 * 48000.0, 16.0);
    EXPECT_GT (maxAbs (s.right, 0, (size_t) rightArrival), 0.0f);
}

TEST (Reverb, LineGainsFollowTheDecayTime)
{
    struct Case
    {
        float decay, first, last;
    };
    const Case cases[] = { { 2.0f, 0.9617f, 0.8659f }, { 0.2f, 0.6769f, 0.2369f }, { 10.0f, 0.9922f, 0.9716f }, { 0.01f, 0.6769f, 0.2369f }, { 100.0f, 0.99610f, 0.98570f } }; // clamped to 0.2 .. 20 s
    for (const auto& c : cases)
    {
        float g[8];
        Engine::lineGains (c.decay, g);
        EXPECT_NEAR (g[0], c.first, 1.0e-4f) << c.decay;
        EXPECT_NEAR (g[7], c.last, 1.0e-4f) << c.decay;
        for (int k = 1; k < 8; ++k)
            EXPECT_LT (g[k], g[k - 1]);
    }
}

// The tail's low end (well below the lines' damping corner) falls by 60 dB in the decay time.
TEST (Reverb, TailDecaysAtTheSetRate)
{
    ScopedFlushDenormals ftz;
    for (float decay : { 0.5f, 2.0f, 10.0f })
    {
        SCOPED_TRACE (decay);
        const double rate = 24000.0;
        Engine reverb;
        reverb.prepare (rate, 256);
        const size_t burst = 6000, n = burst + (size_t) (rate * std::min (decay, 3.0f));
        Stereo s (n);
        const auto excitation = noise (burst, 12);
        std::copy (excitation.begin(), excitation.end(), s.left.begin());
        render (reverb, s, reverbParams (1.0f, decay));

        // Two one-pole low-passes at 200 Hz keep the part the damping hardly touches.
        const float a = 1.0f - std::exp (-6.2831853f * 200.0f / (float) rate);
        float z1 = 0.0f, z2 = 0.0f;
        std::vector<double> level;
        double energy = 0.0;
        const size_t window = 1200;
        for (size_t i = 0; i < n; ++i)
        {
            z1 += (s.left[i] + s.right[i] - z1) * a;
            z2 += (z1 - z2) * a;
            energy += (double) z2 * z2;
            if ((i + 1) % window == 0)
            {
                level.push_back (10.0 * std::log10 (energy / window + 1.0e-30));
                energy = 0.0;
            }
        }
        // Slope between the first window after the burst has cleared the lines and a
        // window 40 dB (or the render's end) further.
        const size_t start = (burst + 6000) / window;
        const double expectedPerWindow = -60.0 * (double) window / rate / decay;
        size_t end = level.size() - 1;
        end = std::min (end, start + (size_t) (40.0 / -expectedPerWindow));
        ASSERT_GT (end, start + 1);
        const double slope = (level[end] - level[start]) / (double) (end - start);
        EXPECT_NEAR (slope / expectedPerWindow, 1.0, 0.15);
    }
}

TEST (Reverb, OutputDoesNotDependOnTheBlockCapacity)
{
    const size_t n = 16000;
    Stereo in (n);
    in.left = noise (n, 20);
    in.right = noise (n, 21);
    Stereo out[2] = { in, in };
    const int capacities[2] = { 64, 1024 };
    for (int k = 0; k < 2; ++k)
    {
        Engine reverb;
        reverb.prepare (48000.0, capacities[k]);
        for (size_t i = 0; i < n; i += 1000)
        {
            const float level = (i / 1000) % 4 == 3 ? 0.0f : 1.0f; // switched off and on mid-tail
            renderSpan (reverb, out[k].left.data() + i, out[k].right.data() + i, 1000,
                reverbParams (level, 0.2f + (float) (i / 1000)));
        }
    }
    EXPECT_TRUE (sameBits (out[0].left, out[1].left));
    EXPECT_TRUE (sameBits (out[0].right, out[1].right));
}

// Settled pieces run in stages over the whole piece, the others sample by sample; both
// must give the same bits, through the limiter and across the lines' wraps.
TEST (Reverb, StagedPiecesMatchTheSampleBySampleLoop)
{
    for (double rate : { 44100.0, 48000.0 })
    {
        const size_t n = 40000;
        Stereo in (n);
        in.left = noise (n, 50, 3.0f); // loud enough to reach the limiter
        in.right = noise (n, 51, 3.0f);
        Stereo out[2] = { in, in };
        Engine reverbs[2];
        for (int k = 0; k < 2; ++k)
        {
            reverbs[k].runInStages = k == 0;
            reverbs[k].prepare (rate, 512);
            render (reverbs[k], out[k], reverbParams (1.0f, 10.0f), 301);
        }
        EXPECT_TRUE (sameBits (out[0].left, out[1].left)) << rate;
        EXPECT_TRUE (sameBits (out[0].right, out[1].right)) << rate;
    }
}

TEST (Reverb, LoudSquareWaveAtLongestDecayStaysWithinTheLimiter)
{
    for (float amplitude : { 1.0f, 8.0f })
    {
        Engine reverb;
        reverb.prepare (48000.0, 512);
        const size_t n = 48000 * 4;
        Stereo s (n);
        for (size_t i = 0; i < n; ++i)
            s.left[i] = s.right[i] = (i / 120) % 2 ? amplitude : -amplitude; // 200 Hz
        float peak = 0.0f;
        for (size_t i = 0; i < n; i += 512)
        {
            render (reverb, s, reverbParams (1.0f, 10.0f), 512, i, i + 512);
            if ((i / 512) % 8 == 0)
                for (const auto& line : reverb.lines)
                    peak = std::max (peak, maxAbs (line.buffer, 0, line.buffer.size()));
        }
        EXPECT_LE (peak, 2.0f) << amplitude;
        EXPECT_GT (peak, 0.5f) << amplitude;
        EXPECT_TRUE (allFinite (s.left) && allFinite (s.right));
    }
}

TEST (Reverb, SoftLimitIsContinuousAndBelowTwo)
{
    EXPECT_EQ (Engine::softLimit (1.4999f), 1.4999f);
    EXPECT_EQ (Engine::softLimit (-0.3f), -0.3f);
    EXPECT_NEAR (Engine::softLimit (1.5001f), 1.5001f, 1.0e-6f);
    EXPECT_NEAR (Engine::softLimit (-1.6f), -(1.5f + 0.5f * std::tanh (0.2f)), 1.0e-6f);
    EXPECT_LE (Engine::softLimit (1.0e9f), 2.0f);
    EXPECT_GE (Engine::softLimit (-1.0e9f), -2.0f);
}

TEST (Reverb, AnyRateBlockSizeAndSettingStaysFinite)
{
    std::mt19937 gen (17);
    const float decays[] = { -1.0f, 0.0f, 0.2f, 10.0f, 20.0f, 1.0e9f };
    const float levels[] = { -1.0f, 0.0f, 0.001f, 0.5f, 1.0f, 3.0f };
    for (double rate : { 1000.0, 8000.0, 22050.0, 44100.0, 96000.0, 192000.0 })
    {
        Engine reverb;
        reverb.prepare (rate, 8192);
        std::vector<float> left (8192), right (8192);
        for (int call = 0; call < 50; ++call)
        {
            const int n = call % 3 == 0 ? 8192 : 1 + (int) (gen() % 700);
            const auto l = noise ((size_t) n, (std::uint32_t) call, 4.0f);
            std::copy (l.begin(), l.end(), left.begin());
            std::copy (l.rbegin(), l.rend(), right.begin());
            Params p = reverbParams (levels[gen() % 6], decays[gen() % 6]);
            p.preDelayMs = (float) (gen() % 400) - 50.0f;
            p.gainDb = (float) (gen() % 100) - 50.0f;
            p.width = levels[gen() % 6];
            reverb.run (left.data(), right.data(), n, p);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i])) << rate << " call " << call;
        }
        reverb.run (left.data(), right.data(), 0, Params {});
    }
}

// The idle paths must be invisible: the same signal rendered with and without them is
// the same bit for bit, through a tail that dies away under a still playing input (the
// level at 0), a silence, and the level raised again afterwards.
TEST (Reverb, IdleSkipIsBitIdenticalToTheFullLoop)
{
    ScopedFlushDenormals ftz;
    const double rate = 22050.0;
    const size_t second = 22050, n = second * 8;
    Stereo in (n);
    const auto played = noise (second * 4, 30);
    std::copy (played.begin(), played.end(), in.left.begin());
    std::copy (played.begin(), played.end() - 500, in.right.begin() + 500);
    std::copy (played.begin(), played.begin() + 3000, in.right.begin() + second * 13 / 2);

    struct Segment
    {
        size_t end;
        Params params;
    };
    const Segment segments[] = {
        { 8000, reverbParams (1.0f, 0.3f) },
        { 11025, reverbParams (0.0f, 0.3f) },      // off while the input plays
        { 16000, reverbParams (0.7f, 0.3f) },      // back on: the tail returns
        { second * 4, reverbParams (0.0f, 0.2f) }, // off while the input plays on: dies away
        { second * 6, reverbParams (0.0f, 0.2f) }, // silence
        { n, reverbParams (1.0f, 1.0f) },          // on again, then new input
    };

    Stereo outputs[2] = { in, in };
    Engine reverbs[2];
    std::int64_t skippedWhilePlaying = 0;
    for (int skip = 0; skip < 2; ++skip)
    {
        reverbs[skip].skipWhenIdle = skip == 1;
        reverbs[skip].prepare (rate, 256);
        size_t from = 0;
        for (const auto& seg : segments)
        {
            render (reverbs[skip], outputs[skip], seg.params, 256, from, seg.end);
            from = seg.end;
            if (seg.end == second * 4)
                skippedWhilePlaying = reverbs[skip].skippedSamples;
        }
    }
    EXPECT_EQ (reverbs[0].skippedSamples, 0);
    EXPECT_GT (skippedWhilePlaying, second);                             // the input played on
    EXPECT_GT (reverbs[1].skippedSamples - skippedWhilePlaying, second); // and in silence
    EXPECT_TRUE (sameBits (outputs[0].left, outputs[1].left));
    EXPECT_TRUE (sameBits (outputs[0].right, outputs[1].right));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (reverbs[0].modPhase[k], reverbs[1].modPhase[k]);
    // A faded tail is cleared once, not again at every step while the input plays on.
    EXPECT_EQ (reverbs[0].tailClears, reverbs[1].tailClears);
    EXPECT_LE (reverbs[0].tailClears, 2);

    float wet = 0.0f;
    for (size_t i = 11025; i < 16000; ++i)
        wet = std::max (wet, std::abs (outputs[1].left[i] - in.left[i]));
    EXPECT_GT (wet, 0.01f);
}

namespace
{
// The response of a one-pole low-pass whose pole sits at exp (-2 pi corner / rate), and
// of the high-pass that is its input less its output, at hz.
double onePoleLowpass (double hz, double corner, double rate)
{
    const double p = std::exp (-2.0 * M_PI * corner / rate), w = 2.0 * M_PI * hz / rate;
    return (1.0 - p) / std::sqrt (1.0 - 2.0 * p * std::cos (w) + p * p);
}
double onePoleHighpass (double hz, double corner, double rate)
{
    const double p = std::exp (-2.0 * M_PI * corner / rate), w = 2.0 * M_PI * hz / rate;
    return p * 2.0 * std::sin (0.5 * w) / std::sqrt (1.0 - 2.0 * p * std::cos (w) + p * p);
}

// Settings with the modulation off, so that the network is a fixed linear filter, and
// only the wet part on each side (width 1: each side hears its own taps).
Params still (float decay, float lowCut, float brightness)
{
    return { 1, decay, 15.0f, brightness, 0.0f, lowCut, 1.0f, 1.0f, 0.0f, false, true };
}
} // namespace

// The input's low cut is two one-pole high-passes at the set corner. A sine through the
// whole reverb comes out scaled by the network's response, the same whatever the corner,
// so the ratio of two renders with different corners is the ratio of their low cuts.
TEST (Reverb, LowCutCornerIsWhereItIsSet)
{
    const double rate = 48000.0;
    auto wetAt = [&] (double hz, float corner)
    {
        Engine reverb;
        reverb.prepare (rate, 256);
        Stereo s (72000);
        for (size_t i = 0; i < s.size(); ++i)
            s.left[i] = s.right[i] = (float) (0.1 * std::sin (2.0 * M_PI * hz * (double) i / rate));
        render (reverb, s, still (0.5f, corner, 0.55f));
        return magnitudeAt (s.left, 36000, 72000, hz, rate); // after the tail has settled
    };
    for (float corner : { 120.0f, 300.0f, 600.0f })
        for (double hz : { 0.5 * corner, (double) corner, 2.0 * corner })
        {
            const double expected = 2.0 * toDb (onePoleHighpass (hz, corner, rate) / onePoleHighpass (hz, 20.0, rate));
            EXPECT_NEAR (toDb (wetAt (hz, corner) / wetAt (hz, 20.0f)), expected, 0.1) << corner << " Hz corner at " << hz << " Hz";
        }
}

// The lines' damping is a one-pole low-pass at 1500 x 10^brightness Hz in every line. At
// a long decay the tail of a band falls by that filter's loss on each pass through the
// network, about 8 / (sum of the line lengths) = 39.4 passes a second, on top of the
// 60 dB per decay time that every band loses. That count of passes is an average over
// the network's modes, good to some 15 %: enough to tell a corner at the wrong place
// (a factor of 1.5 or a wrong exponent moves the rate by half or more).
TEST (Reverb, DampingCornerFollowsTheBrightness)
{
    ScopedFlushDenormals ftz;
    const double rate = 48000.0, decay = 20.0;
    double sumOfLines = 0.0;
    for (float seconds : Engine::lineSeconds)
        sumOfLines += seconds;
    const size_t burst = 4800, n = 48000, window = 240;
    for (float brightness : { -0.5f, 0.0f, 0.5f })
    {
        const double corner = 1500.0 * std::pow (10.0, brightness);
        SCOPED_TRACE (corner);

        // The energy of the band around the corner (two band-passes, Q 4) in 5 ms windows,
        // summed over the tails of several bursts of noise: one tail's band beats as its
        // few modes drift in and out of phase; the sum follows their mean decay.
        std::vector<double> energy (n / window, 0.0);
        const double w = 2.0 * M_PI * corner / rate, alpha = std::sin (w) / 8.0;
        const double b0 = alpha / (1.0 + alpha), a1 = -2.0 * std::cos (w) / (1.0 + alpha), a2 = (1.0 - alpha) / (1.0 + alpha);
        for (std::uint32_t seed = 1; seed <= 8; ++seed)
        {
            Engine reverb;
            reverb.prepare (rate, 256);
            Stereo s (n);
            s.left = noise (n, 2 * seed, 0.5f);
            s.right = noise (n, 2 * seed + 1, 0.5f);
            std::fill (s.left.begin() + burst, s.left.end(), 0.0f);
            std::fill (s.right.begin() + burst, s.right.end(), 0.0f);
            Params p = still ((float) decay, 20.0f, brightness);
            p.modDepth = 1.0f; // the modes smeared, as the estimate of the passes assumes
            render (reverb, s, p);

            double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
            for (size_t i = 0; i < n; ++i)
            {
                double x = s.left[i] + s.right[i];
                for (int k = 0; k < 2; ++k)
                {
                    const double y = b0 * (x - x2[k]) - a1 * y1[k] - a2 * y2[k];
                    x2[k] = x1[k];
                    x1[k] = x;
                    y2[k] = y1[k];
                    y1[k] = y;
                    x = y;
                }
                energy[i / window] += x * x;
            }
        }
        std::vector<double> level;
        for (double e : energy)
            level.push_back (10.0 * std::log10 (e + 1.0e-30));

        // The slope over 20 dB, from 0.1 s after the burst on.
        const size_t start = (burst + 4800) / window;
        size_t end = start + 1;
        while (end + 1 < level.size() && level[end] > level[start] - 20.0)
            ++end;
        const double measured = (level[start] - level[end]) / ((double) (end - start) * (double) window / rate);
        const double expected = 60.0 / decay - 8.0 / sumOfLines * toDb (onePoleLowpass (corner, corner, rate));
        EXPECT_NEAR (measured / expected, 1.0, 0.15) << measured << " dB/s";
    }
}

// The output gain is in decibels, on the dry and the wet part alike, held to -36 .. 12 dB.
TEST (Reverb, OutputGainIsInDecibels)
{
    const float settings[][2] = { { -36.0f, -36.0f }, { -12.0f, -12.0f }, { 0.0f, 0.0f }, { 6.0f, 6.0f }, { 12.0f, 12.0f }, { 30.0f, 12.0f }, { -80.0f, -36.0f } };
    for (const auto& g : settings)
    {
        Engine reverb;
        reverb.prepare (48000.0, 256);
        Stereo s (512);
        s.left = noise (s.size(), 5);
        s.right = noise (s.size(), 6);
        const Stereo in = s;
        Params p = reverbParams (0.0f, 2.0f); // level 0: only the dry part
        p.gainDb = g[0];
        render (reverb, s, p);
        for (size_t i : { (size_t) 0, (size_t) 300 })
            EXPECT_NEAR (toDb (s.left[i] / in.left[i]), g[1], 1.0e-4) << g[0] << " dB at " << i;
    }
}

// The modulation swings each line's read by modDepth x 0.9 ms around its length, as a
// sine at the line's own rate (line 0: 0.31 Hz, from phase 0 at preparation). An impulse
// sent when line 0's swing is at its crest or its trough reaches the left taps that much
// later or earlier than with the modulation off.
TEST (Reverb, ModulationDepthSwingsTheLines)
{
    const double rate = 48000.0;
    const double quarter = rate / (4.0 * 0.31); // samples to line 0's first crest
    auto arrival = [&] (float depth, size_t at)
    {
        Engine reverb;
        reverb.prepare (rate, 256);
        Stereo s (at + 4000);
        s.left[at] = 1.0f;
        Params p = still (2.0f, 20.0f, 0.55f);
        p.modDepth = depth;
        render (reverb, s, p);
        for (size_t i = at + 1; i < s.size(); ++i)
            if (std::abs (s.left[i]) > 1.0e-6f)
                return (double) (i - at);
        return 0.0;
    };
    for (float depth : { 0.3f, 1.0f })
        for (double crest : { 1.0, -1.0 })
        {
            const size_t at = (size_t) std::lround (crest > 0.0 ? quarter : 3.0 * quarter);
            const double expected = crest * depth * 0.0009 * rate;
            EXPECT_NEAR (arrival (depth, at) - arrival (0.0f, at), expected, 1.0) << depth << (crest > 0.0 ? " crest" : " trough");
        }
}
