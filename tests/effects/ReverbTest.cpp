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
