// Modulation depths measured away from the settings where a wrong law would not show:
// drift below full depth, and the LFO moving a pulse that is not a square.
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
constexpr double rate = 48000.0;

// Mean frequency of each window, from the rising crossings inside it.
std::vector<double> windowedFrequency (const std::vector<float>& x, size_t window)
{
    const auto t = risingCrossings (x);
    std::vector<double> f;
    size_t c = 0;
    for (size_t start = 0; start + window <= x.size(); start += window)
    {
        while (c < t.size() && t[c] < (double) start)
            ++c;
        size_t last = c;
        while (last + 1 < t.size() && t[last + 1] < (double) (start + window))
            ++last;
        f.push_back (last > c ? rate * (double) (last - c) / (t[last] - t[c]) : 0.0);
    }
    return f;
}

// One sawtooth voice at 440 Hz with the given drift: its frequency per 20 ms window, and the
// voice's drift value (-1 .. 1) in the middle of each window.
struct DriftTrack
{
    std::vector<double> freq, value;
};

DriftTrack driftTrack (float drift)
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "sub", 0.0f);
    setParam (*e, "drift", drift);
    e->noteOn (69, 1.0f);

    const int window = 960, windows = 150;
    std::vector<float> out ((size_t) (window * windows)), right ((size_t) window);
    DriftTrack t;
    double before = 0.0;
    for (int w = 0; w < windows; ++w)
    {
        e->process (out.data() + w * window, right.data(), window);
        const double after = e->voices[0].driftValue;
        t.value.push_back (w == 0 ? after : 0.5 * (before + after));
        before = after;
    }
    t.freq = windowedFrequency (out, (size_t) window);
    return t;
}
} // namespace

// The pitch offset of the drift is the voice's drift value times 0.15 x drift^2 semitones.
// Measured against the drift value the voice holds, at full depth and below it, where a
// linear law would give twice to four times the offset.
TEST (Drift, DepthFollowsTheSquareOfTheSetting)
{
    const auto still = driftTrack (0.0f);
    for (const double f : still.freq)
        ASSERT_NEAR (f, 440.0, 0.01) << "no drift: the pitch stands";

    for (const float drift : { 1.0f, 0.75f, 0.5f, 0.25f })
    {
        const auto t = driftTrack (drift);
        ASSERT_EQ (t.freq.size(), still.freq.size());
        // Least-squares slope of the offset in semitones against the drift value, leaving out
        // the first window, where the value starts from 0.
        double num = 0.0, den = 0.0, spread = 0.0;
        for (size_t w = 1; w < t.freq.size(); ++w)
        {
            const double offset = 12.0 * std::log2 (t.freq[w] / still.freq[w]);
            num += offset * t.value[w];
            den += t.value[w] * t.value[w];
            spread = std::max (spread, std::abs (t.value[w]));
        }
        ASSERT_GT (spread, 0.2) << "the drift should wander far enough to measure";
        const double depth = 0.15 * drift * drift;
        EXPECT_NEAR (num / den, depth, 0.03 * depth) << "drift " << drift;
    }
}

// With the LFO as the source, the pulse width follows the LFO between 0.5 (LFO at -1) and
// 0.5 - 0.45 x pwm (LFO at +1). Measured cycle by cycle against the LFO's own phase.
TEST (PulseWidth, LfoMovesTheWidthBetweenItsLimits)
{
    for (const float pwm : { 0.6f, 1.0f })
    {
        auto e = makeEngine();
        makeDry (*e);
        setParam (*e, "saw", 0.0f);
        setParam (*e, "sub", 0.0f);
        setParam (*e, "hpf", 0.0f);
        setParam (*e, "olfo", 0.0f);
        setParam (*e, "flfo", 0.0f);
        setParam (*e, "ldelay", 0.0f);
        setParam (*e, "lrate", 1.0f);
        setParam (*e, "pwmsrc", 0.0f);
        setParam (*e, "pwm", pwm);
        e->noteOn (45, 1.0f); // 110 Hz
        const auto out = render (*e, 48000);

        // The pulse has 436.36 samples per cycle; a window of 436 holds one whole cycle
        // give or take a sample. The LFO starts at phase 0 (value -1) with the first sample.
        const size_t period = 436;
        double widest = 0.0, narrowest = 1.0, worst = 0.0;
        for (size_t start = 480; start + period <= out.size(); start += period)
        {
            float lo = 1e9f, hi = -1e9f;
            for (size_t i = start; i < start + period; ++i)
            {
                lo = std::min (lo, out[i]);
                hi = std::max (hi, out[i]);
            }
            int above = 0;
            for (size_t i = start; i < start + period; ++i)
                above += out[i] > 0.5f * (lo + hi) ? 1 : 0;
            const double width = (double) above / (double) period;

            const double phase = std::fmod ((double) (start + period / 2 + 1) / rate, 1.0);
            const double lfo = 1.0 - 4.0 * std::abs (phase - 0.5);
            const double expected = 0.5 - 0.45 * pwm * (0.5 * lfo + 0.5);
            worst = std::max (worst, std::abs (width - expected));
            widest = std::max (widest, width);
            narrowest = std::min (narrowest, width);
        }
        EXPECT_LT (worst, 0.01) << "pwm " << pwm;
        EXPECT_NEAR (widest, 0.5, 0.01) << "pwm " << pwm;
        EXPECT_NEAR (narrowest, 0.5 - 0.45 * pwm, 0.01) << "pwm " << pwm;
    }
}
