// The echo and the reverb against plain scalar models of themselves (ReferenceModels.h):
// the same calls, the same inputs, the same settings, and outputs that agree to within
// what the polynomial sine and tanh and the reordered float arithmetic explain.

#include "engine/Engine.h"

#include "EffectsTestUtil.h"
#include "ReferenceModels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tavtest;

namespace
{
// An input made of the kinds of signal that show different faults: lone impulses (timing
// and the shape of the reads), noise (everything at once), a sine sweep (the filters and
// the interpolation across the band), a loud square (the saturation and the limiter) and
// silence (the idle path and the tail clear).
struct SignalBuilder
{
    Stereo s;
    std::uint32_t seed = 1;

    SignalBuilder& impulse (float l, float r, size_t gap)
    {
        const size_t at = s.size();
        grow (gap);
        s.left[at] = l;
        s.right[at] = r;
        return *this;
    }
    SignalBuilder& noise (size_t n, float level)
    {
        const auto l = tavtest::noise (n, seed++, level), r = tavtest::noise (n, seed++, level);
        s.left.insert (s.left.end(), l.begin(), l.end());
        s.right.insert (s.right.end(), r.begin(), r.end());
        return *this;
    }
    SignalBuilder& sweep (size_t n, float level, double rate)
    {
        double phase = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            const double hz = 40.0 * std::pow (8000.0 / 40.0, (double) i / (double) n);
            phase += hz / rate;
            const float x = level * (float) std::sin (2.0 * M_PI * phase);
            s.left.push_back (x);
            s.right.push_back (0.5f * x);
        }
        return *this;
    }
    SignalBuilder& square (size_t n, float level, size_t period)
    {
        for (size_t i = 0; i < n; ++i)
        {
            const float x = (i / (period / 2)) % 2 == 0 ? level : -level;
            s.left.push_back (x);
            s.right.push_back (-x);
        }
        return *this;
    }
    SignalBuilder& silence (size_t n)
    {
        grow (n);
        return *this;
    }
    void grow (size_t n)
    {
        s.left.resize (s.size() + n, 0.0f);
        s.right.resize (s.right.size() + n, 0.0f);
    }
};

// Impulses, noise, a sweep, a full-scale square and long silences: the input both the echo
// and the reverb are compared on.
SignalBuilder mixedSignal (size_t second, double rate)
{
    SignalBuilder in;
    in.impulse (1.0f, 0.0f, second / 2).impulse (0.5f, -0.8f, second / 4);
    in.noise (second / 4, 0.5f).silence (second / 4).sweep (second, 0.7f, rate).silence (second / 2);
    in.square (second / 2, 1.0f, 96).impulse (1.0f, 1.0f, second / 2).noise (second / 8, 1.0f).silence (3 * second);
    in.impulse (0.3f, 0.3f, second).noise (second / 2, 0.2f);
    return in;
}

// Settings that change at given samples: from `from` on, `params` hold.
template <typename Params>
struct Change
{
    size_t from;
    Params params;
};

// How far the product's output strays from the model's.
struct Agreement
{
    float largest = 0.0f;  // largest difference in any sample
    double belowWet = 0.0; // energy of the differences below that of the wet part, dB
    float peak = 0.0f;     // largest output magnitude
    Stereo out;            // the product's output
};

// Runs both over the signal in calls of pseudo-random length (1 .. maxCall samples), each
// call with the settings in force at its first sample.
template <typename Params>
Agreement compare (const Stereo& input,
    const std::vector<Change<Params>>& changes,
    int maxCall,
    const std::function<void (float*, float*, int, const Params&)>& product,
    const std::function<void (float*, float*, int, const Params&)>& model)
{
    ScopedFlushDenormals ftz;
    Stereo a = input, b = input;
    std::mt19937 gen (7);
    std::uniform_int_distribution<int> length (1, maxCall);
    size_t change = 0;
    for (size_t i = 0; i < input.size();)
    {
        while (change + 1 < changes.size() && changes[change + 1].from <= i)
            ++change;
        const int n = (int) std::min ((size_t) length (gen), input.size() - i);
        product (a.left.data() + i, a.right.data() + i, n, changes[change].params);
        model (b.left.data() + i, b.right.data() + i, n, changes[change].params);
        i += (size_t) n;
    }

    Agreement r;
    double error = 0.0, wet = 0.0;
    for (size_t i = 0; i < input.size(); ++i)
        for (int side = 0; side < 2; ++side)
        {
            const float x = (side == 0 ? input.left : input.right)[i];
            const float p = (side == 0 ? a.left : a.right)[i];
            const float m = (side == 0 ? b.left : b.right)[i];
            r.largest = std::max (r.largest, std::abs (p - m));
            r.peak = std::max (r.peak, std::abs (m));
            error += (double) (p - m) * (p - m);
            wet += (double) (m - x) * (m - x);
        }
    r.belowWet = 10.0 * std::log10 (wet / std::max (error, 1.0e-300));
    r.out = std::move (a);
    return r;
}

stonefield::echo::Params directEcho (float ms, float feedback, float mix, float width, bool enabled)
{
    return { ms, feedback, mix, width, enabled };
}

stonefield::reverb::Params directReverb (float decay, float preDelayMs, float brightness, float modDepth, float lowCut, float width, float mix, float gainDb, bool enabled)
{
    return { 1, decay, preDelayMs, brightness, modDepth, lowCut, width, mix, gainDb, false, enabled };
}

// The allowed difference. The models use std::sin and std::tanh where the effects use
// polynomials (errors below 2e-7 and 4e-7), and the effects add the two-sample offset
// of the echo's read before the modulation rather than after it. Both move a read
// position by a few millionths of a sample, which now and then rounds the position
// differently: by one step of a float near the write position, up to 1/128 of a sample
// in the echo's 2.7 s lines. That shifts one output sample by at most that fraction of
// the step between neighbouring samples (below 2 for full-scale noise), so single
// samples may differ by up to 0.03 while the differences as a whole stay at least 80 dB
// below the wet signal (measured: 90 to 112 dB). A wrong constant, step order or clamp
// falls far short of that: a 95 Hz feedback high-pass instead of 90 Hz shows at 45 dB, a
// time glide of 130 ms instead of 120 ms at 33 dB or less, the limiter's knee at 1.4
// instead of 1.5 at 75 dB.
constexpr float largestAllowed = 0.03f;
constexpr double allowedBelowWet = 80.0;
} // namespace

TEST (EffectsReference, EchoAgreesWithAPlainScalarModel)
{
    using stonefield::echo::Params;
    struct Case
    {
        const char* name;
        double rate;
        int maxCall;
        std::vector<Change<Params>> changes;
    };
    const double sr = 48000.0;
    const size_t second = 48000;
    const Case cases[] = {
        { "levels, repeats and times at 120 and 90 bpm",
            sr,
            700,
            { { 0, echoParams (120.0f, 0, 0.7f, 0.8f) },
                { second, echoParams (120.0f, 0, 0.7f, 0.3f) },         // level falls: the mix glides
                { 2 * second, echoParams (120.0f, 2, 0.4f, 0.3f) },     // 1/4 to 1/8: the time glides
                { 3 * second, echoParams (90.0f, 4, 1.0f, 1.0f) },      // tempo, 1/8T, full repeats
                { 4 * second, echoParams (40.0f, 6, 0.5f, 0.6f) },      // 1/2 at 40 is held at 2.4 s
                { 5 * second, echoParams (200.0f, 5, 0.0f, 0.6f) } } }, // no repeats
        { "widths, and settings beyond their ranges",
            sr,
            300,
            { { 0, directEcho (180.0f, 0.5f, 0.4f, 0.3f, true) },
                { second, directEcho (180.0f, 0.5f, 0.4f, 1.5f, true) },
                { 2 * second, directEcho (3000.0f, 1.4f, 0.9f, 0.0f, true) }, // 2.5 s, 1.1, mix above 0.5
                { 3 * second, directEcho (2.0f, -1.0f, -0.5f, 2.0f, true) },  // 5 ms, none, dry only
                { 4 * second, directEcho (60.0f, 0.8f, 0.5f, 1.0f, false) },  // switched off: fades
                { 5 * second, directEcho (60.0f, 0.8f, 0.5f, 1.0f, true) },
                { 6 * second, directEcho (120.0f, 0.6f, 0.5f, -1.0f, true) } } }, // sides swapped
        { "level 0 from the first call, then raised",
            sr,
            1024,
            { { 0, echoParams (120.0f, 3, 0.6f, 0.0f) }, { 3 * second, echoParams (120.0f, 3, 0.6f, 0.7f) } } },
        { "44.1 kHz, short echoes, off through a long silence and on again",
            44100.0,
            512,
            { { 0, echoParams (180.0f, 5, 0.0f, 1.0f) },
                { 2 * second, echoParams (180.0f, 5, 0.0f, 0.0f) },
                { 5 * second, echoParams (180.0f, 1, 0.9f, 0.5f) } } },
    };

    std::int64_t idleSamples = 0, tailClears = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto in = mixedSignal (second, c.rate);

        stonefield::echo::Engine echo;
        reference::Echo model;
        echo.prepare (c.rate);
        model.prepare (c.rate);
        const auto result = compare<Params> (
            in.s, c.changes, c.maxCall, [&] (float* l, float* r, int n, const Params& p)
            { echo.run (l, r, n, p); },
            [&] (float* l, float* r, int n, const Params& p)
            { model.run (l, r, n, p); });
        EXPECT_LT (result.largest, largestAllowed);
        EXPECT_GT (result.belowWet, allowedBelowWet);
        EXPECT_GT (result.peak, 1.0f); // the echoes were there to compare
        idleSamples += echo.skippedSamples;
        tailClears += echo.tailClears;
        const Stereo& out = result.out;

        if (c.changes[0].params.mix == 0.0f)
        {
            // Until the level rises, the output is the input, bit for bit.
            const size_t until = c.changes[1].from;
            Stereo head (until), inHead (until);
            std::copy_n (out.left.begin(), until, head.left.begin());
            std::copy_n (out.right.begin(), until, head.right.begin());
            std::copy_n (in.s.left.begin(), until, inHead.left.begin());
            std::copy_n (in.s.right.begin(), until, inHead.right.begin());
            EXPECT_TRUE (sameBits (head.left, inHead.left));
            EXPECT_TRUE (sameBits (head.right, inHead.right));
        }
    }
    // The comparison covered the idle path and the clearing of a faded tail.
    EXPECT_GT (idleSamples, 0);
    EXPECT_GT (tailClears, 0);
}

TEST (EffectsReference, ReverbAgreesWithAPlainScalarModel)
{
    using stonefield::reverb::Params;
    struct Case
    {
        const char* name;
        double rate;
        int capacity; // the engine's block capacity: calls are cut into pieces of this
        std::vector<Change<Params>> changes;
    };
    const size_t second = 48000;
    const Case cases[] = {
        { "levels and decays",
            48000.0,
            64,
            { { 0, reverbParams (0.7f, 2.0f) },
                { second, reverbParams (0.2f, 2.0f) },
                { 2 * second, reverbParams (1.0f, 10.0f) },
                { 3 * second, reverbParams (1.0f, 0.2f) },
                { 4 * second, reverbParams (0.5f, 25.0f) } } },
        { "widths, damping, low cut, modulation, gain and pre-delay",
            48000.0,
            1024,
            { { 0, directReverb (3.0f, 15.0f, 0.55f, 0.3f, 120.0f, 0.4f, 0.5f, 0.0f, true) },
                { second, directReverb (3.0f, 80.0f, 0.0f, 1.0f, 300.0f, 1.5f, 0.5f, -6.0f, true) }, // pre-delay glides
                { 2 * second, directReverb (1.0f, 300.0f, 2.0f, 0.0f, 10.0f, 0.0f, 0.8f, 6.0f, true) },
                { 3 * second, directReverb (1.0f, 0.0f, 0.55f, 0.3f, 900.0f, 1.1f, 0.3f, 0.0f, false) }, // off: fades
                { 4 * second, directReverb (1.0f, 0.0f, 0.55f, 0.3f, 120.0f, 1.1f, 0.3f, 0.0f, true) } } },
        { "level 0 from the first call, then raised",
            48000.0,
            256,
            { { 0, reverbParams (0.0f, 4.0f) }, { 3 * second, reverbParams (0.8f, 4.0f) } } },
        { "44.1 kHz, short decay, off through a long silence and on again",
            44100.0,
            100,
            { { 0, reverbParams (0.9f, 0.2f) },
                { 2 * second, reverbParams (0.0f, 0.2f) },
                { 5 * second, reverbParams (0.6f, 10.0f) } } },
    };

    std::int64_t idleSamples = 0, tailClears = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto in = mixedSignal (second, c.rate);

        stonefield::reverb::Engine reverb;
        reference::Reverb model;
        reverb.prepare (c.rate, c.capacity);
        model.prepare (c.rate);
        const auto result = compare<Params> (
            in.s, c.changes, 2000, [&] (float* l, float* r, int n, const Params& p)
            {
                for (int done = 0; done < n;)
                {
                    const int piece = std::min (n - done, reverb.blockCapacity);
                    reverb.run (l + done, r + done, piece, p);
                    done += piece;
                } },
            [&] (float* l, float* r, int n, const Params& p)
            { model.run (l, r, n, p); });
        EXPECT_LT (result.largest, largestAllowed);
        EXPECT_GT (result.belowWet, allowedBelowWet);
        EXPECT_GT (result.peak, 1.0f);
        idleSamples += reverb.skippedSamples;
        tailClears += reverb.tailClears;
        const Stereo& out = result.out;

        if (c.changes[0].params.mix == 0.0f)
        {
            const size_t until = c.changes[1].from;
            for (size_t i = 0; i < until; ++i)
            {
                ASSERT_EQ (out.left[i], in.s.left[i]) << i;
                ASSERT_EQ (out.right[i], in.s.right[i]) << i;
            }
        }
    }
    // The comparison covered the idle path and the clearing of a faded tail.
    EXPECT_GT (idleSamples, 0);
    EXPECT_GT (tailClears, 0);
}

// Preparing again, at another rate, mid-stream: the effects keep nothing worked out for
// the old rate (coefficients, cached settings, the idle state), as the models keep nothing.
TEST (EffectsReference, BothAgreeAfterPreparingAgainAtAnotherRate)
{
    SignalBuilder in;
    in.impulse (1.0f, -0.5f, 24000).noise (24000, 0.5f).sweep (48000, 0.7f, 48000.0).silence (24000);

    stonefield::echo::Engine echo;
    reference::Echo echoModel;
    stonefield::reverb::Engine reverb;
    reference::Reverb reverbModel;
    const std::vector<Change<stonefield::echo::Params>> echoSettings { { 0, echoParams (100.0f, 3, 0.7f, 0.8f) } };
    const std::vector<Change<stonefield::reverb::Params>> reverbSettings { { 0, reverbParams (0.8f, 2.5f) } };
    for (double rate : { 48000.0, 44100.0, 96000.0, 22050.0 })
    {
        SCOPED_TRACE (rate);
        echo.prepare (rate);
        echoModel.prepare (rate);
        reverb.prepare (rate, 512);
        reverbModel.prepare (rate);
        const auto e = compare<stonefield::echo::Params> (
            in.s, echoSettings, 600, [&] (float* l, float* r, int n, const stonefield::echo::Params& p)
            { echo.run (l, r, n, p); },
            [&] (float* l, float* r, int n, const stonefield::echo::Params& p)
            { echoModel.run (l, r, n, p); });
        EXPECT_LT (e.largest, largestAllowed);
        EXPECT_GT (e.belowWet, allowedBelowWet);
        const auto v = compare<stonefield::reverb::Params> (
            in.s, reverbSettings, 512, [&] (float* l, float* r, int n, const stonefield::reverb::Params& p)
            { reverb.run (l, r, n, p); },
            [&] (float* l, float* r, int n, const stonefield::reverb::Params& p)
            { reverbModel.run (l, r, n, p); });
        EXPECT_LT (v.largest, largestAllowed);
        EXPECT_GT (v.belowWet, allowedBelowWet);
    }
}

// The engine fills both records from its settings and tempo; after the first call every
// smoothed value of the effects sits exactly at the target it was given.
TEST (EffectsReference, EngineFillsTheEffectSettingsFromItsParameters)
{
    struct Case
    {
        float bpm, dsync, dfb, dmix, rmix;
        float echoMs; // the time the echo is given
    };
    const Case cases[] = {
        { 120.0f, 0.0f, 0.5f, 0.6f, 0.4f, 500.0f },
        { 120.0f, 1.9f, 1.0f, 1.0f, 1.0f, 750.0f }, // 1.9 truncates to 1, "1/4D"
        { 120.0f, 2.0f, 0.0f, 0.0005f, 0.0f, 250.0f },
        { 100.0f, 3.0f, 0.3f, 0.2f, 0.001f, 450.0f },
        { 120.0f, 4.0f, 0.3f, 0.2f, 0.0011f, 60000.0f / 120.0f * (1.0f / 3.0f) },
        { 150.0f, 5.0f, 0.3f, 0.2f, 0.5f, 100.0f },
        { 60.0f, 6.0f, 0.3f, 0.2f, 0.5f, 2000.0f },
        { 40.0f, 6.0f, 0.3f, 0.2f, 0.5f, 2400.0f },  // 3 s held at 2.4 s
        { 120.0f, 9.0f, 0.3f, 0.2f, 0.5f, 1000.0f }, // beyond the table: the last row
        { 120.0f, -2.0f, 0.3f, 0.2f, 0.5f, 500.0f }, // below it: the first
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "bpm " << c.bpm << " dsync " << c.dsync);
        auto e = std::make_unique<tav::Engine>();
        e->prepare (48000.0, 256);
        e->settings.dsync = c.dsync;
        e->settings.dfb = c.dfb;
        e->settings.dmix = c.dmix;
        e->settings.rmix = c.rmix;
        e->settings.rdecay = 3.0f;
        e->bpm = c.bpm;
        std::vector<float> l (64), r (64);
        e->process (l.data(), r.data(), 64);

        const auto& echo = e->echo;
        EXPECT_FLOAT_EQ (echo.delaySmooth, c.echoMs * 0.001f * 48000.0f);
        EXPECT_FLOAT_EQ (echo.feedbackSmooth, 0.9f * c.dfb);
        EXPECT_FLOAT_EQ (echo.mixSmooth, 0.5f * c.dmix);
        EXPECT_EQ (echo.widthSmooth, 1.0f);
        EXPECT_EQ (echo.enableSmooth, c.dmix > 0.001f ? 1.0f : 0.0f);

        const auto& reverb = e->reverb;
        EXPECT_FLOAT_EQ (reverb.mixSmooth, 0.5f * c.rmix);
        EXPECT_FLOAT_EQ (reverb.widthSmooth, 1.1f);
        EXPECT_FLOAT_EQ (reverb.preDelaySmooth, 721.0f); // 15 ms and the one-sample offset
        EXPECT_EQ (reverb.gainSmooth, 1.0f);
        EXPECT_EQ (reverb.enabledSmooth, c.rmix > 0.001f ? 1.0f : 0.0f);
        EXPECT_EQ (reverb.inputGain, c.rmix > 0.001f ? 1.0f : 0.0f);
    }
}
