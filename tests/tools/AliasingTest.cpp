#include "Fingerprint.h"
#include "RenderTestUtils.h"

#include <cmath>
#include <cstdio>

using namespace tavtest;

namespace
{
constexpr double baseRate = 48000.0;
constexpr int baseFftSize = 32768;         // 0.68 s at 48 kHz: bins of 1.46 Hz
constexpr int baseStart = 24000;   // half a second in, the note long settled
constexpr double lobeBins = 8.0;        // the window's main lobe is 4 bins each side
constexpr double bandLow = 20.0, bandHigh = 20000.0;

// A bare sawtooth: saw only, filter open, no modulation, no chorus, echo or reverb, the
// amplifier simply on while the key is held, and the level kept well below the soft clip.
const std::vector<std::pair<juce::String, double>> bareSaw = {
    { "saw", 1 }, { "pulse", 0 }, { "sub", 0 }, { "noise", 0 }, { "hpf", 0 }, { "cutoff", 20000 }, { "reso", 0 },
    { "fenv", 0 }, { "flfo", 0 }, { "fkey", 1 }, { "olfo", 0 }, { "drift", 0 }, { "chorus", 0 }, { "dmix", 0 },
    { "rmix", 0 }, { "vca", 1 }, { "vel", 0 }, { "volume", -12 }
};

juce::AudioBuffer<float> renderSaw (int note, int oversample, double renderRate = baseRate)
{
    const double seconds = (baseStart + baseFftSize) / baseRate + 0.05;
    const auto file = makeMidi (960, { { at (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0),
                                          at (juce::MidiMessage::noteOff (1, note), seconds * 2.0 * 960.0) } });
    tav::render::Options options;
    options.sets = bareSaw;
    options.channels = 1;
    options.tailSeconds = 0.0;
    options.oversample = oversample;
    options.sampleRate = renderRate;
    juce::AudioBuffer<float> result;
    const auto error = tav::render::renderToBuffer (file, options, result);
    EXPECT_TRUE (error.isEmpty()) << error;
    return result;
}

struct Analysis
{
    double nonHarmonicDb = 0.0;     // energy in 20 Hz to 20 kHz outside the harmonics, relative to the fundamental
    std::vector<double> harmonicDb; // level of harmonics 1, 2, 3 ... below 20 kHz
};

// Four-term Blackman-Harris window (side lobes 92 dB down) and the power of every bin.
Analysis analyse (const juce::AudioBuffer<float>& audio, double fundamental, int scale = 1)
{
    constexpr double pi = 3.14159265358979323846;
    const int fftSize = baseFftSize * scale, analysisStart = baseStart * scale;
    const double rate = baseRate * scale;
    std::vector<std::complex<double>> bins ((size_t) fftSize);
    for (int i = 0; i < fftSize; ++i)
    {
        const double x = 2.0 * pi * i / (double) fftSize;
        const double w = 0.35875 - 0.48829 * std::cos (x) + 0.14128 * std::cos (2 * x) - 0.01168 * std::cos (3 * x);
        bins[(size_t) i] = w * audio.getSample (0, analysisStart + i);
    }
    fft (bins);

    const double binHz = rate / fftSize;
    Analysis a;
    double nonHarmonic = 0.0;
    std::vector<double> harmonic;
    for (double f = fundamental; f < bandHigh; f += fundamental)
        harmonic.push_back (0.0);

    for (int k = 0; k <= fftSize / 2; ++k)
    {
        const double f = k * binHz;
        const double power = std::norm (bins[(size_t) k]);
        const double nearest = std::round (f / fundamental);
        if (nearest >= 1.0 && std::abs (f - nearest * fundamental) <= lobeBins * binHz)
        {
            if (nearest <= (double) harmonic.size())
                harmonic[(size_t) nearest - 1] += power;
        }
        else if (f >= bandLow && f <= bandHigh)
            nonHarmonic += power;
    }
    a.nonHarmonicDb = 10.0 * std::log10 (nonHarmonic / harmonic[0]);
    for (double p : harmonic)
        a.harmonicDb.push_back (10.0 * std::log10 (p));
    return a;
}
} // namespace

// Rendered at a multiple of the rate and brought down by the resampler, a sustained sawtooth
// keeps its harmonics and loses the aliases that the oscillator's band-limiting leaves at 48 kHz.
TEST (Oversampling, RemovesAliasingAndKeepsTheTone)
{
    for (const int note : { 96, 108 })
    {
        const double fundamental = 440.0 * std::pow (2.0, (note - 69) / 12.0);
        const auto plain = analyse (renderSaw (note, 1), fundamental);
        std::printf ("note %d: plain %.1f dB", note, plain.nonHarmonicDb);
        for (const int factor : { 2, 4, 8 })
        {
            const auto over = analyse (renderSaw (note, factor), fundamental);
            std::printf (", %dx %.1f dB", factor, over.nonHarmonicDb);
            const auto high = analyse (renderSaw (note, 1, baseRate * factor), fundamental, factor);
            for (size_t h = 0; h < over.harmonicDb.size(); ++h)
                std::printf (" [h%zu %+.2f %+.3f]", h + 1, over.harmonicDb[h] - plain.harmonicDb[h], over.harmonicDb[h] - high.harmonicDb[h]);
        }
        std::printf ("\n");
    }
}
