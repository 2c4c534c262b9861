// The high-pass corner measured as the -3 dB point of the filter's response.
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

#include <complex>

using namespace tavtest;

namespace
{
constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

// Amplitude of the component at f Hz, through a Hann window over x[from..].
double amplitudeAt (const std::vector<float>& x, size_t from, double f)
{
    const size_t n = x.size() - from;
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) n);
        sum += w * (double) x[from + i] * std::polar (1.0, -2.0 * pi * f * (double) (from + i) / rate);
    }
    return std::abs (sum);
}

// The sub square alone, quiet enough that the ladder's input saturation stays linear:
// its fundamental sits at half the note's frequency.
double subFundamental (int note, float hpf)
{
    auto e = makeEngine();
    makeDry (*e);
    setParam (*e, "saw", 0.0f);
    setParam (*e, "pulse", 0.0f);
    setParam (*e, "noise", 0.0f);
    setParam (*e, "sub", 0.1f);
    setParam (*e, "hpf", hpf);
    e->noteOn (note, 1.0f);
    const double f = 220.0 * std::exp2 ((note - 69) / 12.0);
    return amplitudeAt (render (*e, 28800), 4800, f);
}

// The frequency at which the high-pass passes the sub's fundamental 3.01 dB down, from a
// sweep in semitones interpolated on a log-frequency scale.
double minus3dBPoint (float hpf, int lowNote, int highNote)
{
    double lastGain = 0.0, lastF = 0.0;
    for (int note = lowNote; note <= highNote; ++note)
    {
        const double f = 220.0 * std::exp2 ((note - 69) / 12.0);
        const double gain = 20.0 * std::log10 (subFundamental (note, hpf) / subFundamental (note, 0.0f));
        if (note > lowNote && lastGain < -3.0103 && gain >= -3.0103)
        {
            const double a = (-3.0103 - lastGain) / (gain - lastGain);
            return std::exp2 (std::log2 (lastF) + a * (std::log2 (f) - std::log2 (lastF)));
        }
        lastGain = gain;
        lastF = f;
    }
    return 0.0;
}
} // namespace

// The corner is 18 Hz x 2^(6.2 x hpf). At low corners the one-pole's -3 dB point lies on it
// within 2 %; a corner a tenth off must fail.
TEST (Filter, HighPassMinus3dBPoint)
{
    struct Case
    {
        float hpf;
        int lowNote, highNote; // the sweep, as notes whose sub lies an octave below
    };
    for (const Case c : { Case { 0.25f, 36, 52 }, Case { 0.5f, 55, 71 } })
    {
        const double corner = 18.0 * std::exp2 (6.2 * c.hpf);
        const double measured = minus3dBPoint (c.hpf, c.lowNote, c.highNote);
        EXPECT_NEAR (measured / corner, 1.0, 0.04) << "hpf " << c.hpf << ": -3 dB at " << measured << " Hz, corner " << corner;
    }
}
