#include "Fingerprint.h"
#include "RenderTestUtils.h"

#include <cmath>
#include <cstdio>

using namespace tavtest;

namespace
{
constexpr double baseRate = 48000.0;
constexpr int baseFftSize = 32768; // 0.68 s at 48 kHz: bins of 1.46 Hz
constexpr int baseStart = 24000;   // half a second in, the note long settled
constexpr double lobeBins = 8.0;   // the window's main lobe reaches 4 bins each side
constexpr double bandLow = 20.0, bandHigh = 20000.0;

// A bare sawtooth: saw only, no modulation, no chorus, echo or reverb, the amplifier simply on
// while the key is held, and the level well below the soft clip. The filter is fully open: with
// the cutoff at the top and full keyboard follow it sits at its ceiling at every rate.
const std::vector<std::pair<juce::String, double>> bareSaw = {
    { "saw", 1 }, { "pulse", 0 }, { "sub", 0 }, { "noise", 0 }, { "hpf", 0 }, { "cutoff", 20000 }, { "reso", 0 },
    { "fenv", 0 }, { "flfo", 0 }, { "fkey", 1 }, { "olfo", 0 }, { "drift", 0 }, { "chorus", 0 }, { "dmix", 0 },
    { "rmix", 0 }, { "vca", 1 }, { "vel", 0 }, { "volume", -12 }
};

// One held note, rendered at `rate` (with oversampling on top if asked).
juce::AudioBuffer<float> renderSaw (int note, int oversample, double rate = baseRate)
{
    const double seconds = (baseStart + baseFftSize) / baseRate + 0.05;
    const auto file = makeMidi (960, { { at (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0),
                                         at (juce::MidiMessage::noteOff (1, note), seconds * 2.0 * 960.0) } });
    tav::render::Options options;
    for (const auto& [id, value] : bareSaw)
        options.sets.emplace_back (id.toStdString(), value);
    options.channels = 1;
    options.tailSeconds = 0.0;
    options.oversample = oversample;
    options.sampleRate = rate;
    juce::AudioBuffer<float> result;
    const auto error = tavtest::renderToBuffer (file, options, result);
    EXPECT_TRUE (error.empty()) << error;
    return result;
}

struct Spectrum
{
    double nonHarmonicDb = 0.0;     // energy in 20 Hz to 20 kHz outside the harmonics, relative to the fundamental
    std::vector<double> harmonicDb; // level of harmonics 1, 2, 3 ... below 20 kHz (sine peak 1 = 0 dB)
};

// A four-term Blackman-Harris window (side lobes 92 dB down) over the same stretch of time at any
// rate; `scale` is the render's rate over 48 kHz.
Spectrum analyse (const juce::AudioBuffer<float>& audio, double fundamental, int scale = 1)
{
    constexpr double pi = 3.14159265358979323846;
    const int size = baseFftSize * scale, start = baseStart * scale;
    const double binHz = baseRate * scale / size;

    std::vector<std::complex<double>> bins ((size_t) size);
    double windowSum = 0.0;
    for (int i = 0; i < size; ++i)
    {
        const double x = 2.0 * pi * i / (double) size;
        const double w = 0.35875 - 0.48829 * std::cos (x) + 0.14128 * std::cos (2 * x) - 0.01168 * std::cos (3 * x);
        bins[(size_t) i] = w * audio.getSample (0, start + i);
        windowSum += w;
    }
    fft (bins);

    double nonHarmonic = 0.0;
    std::vector<double> harmonic ((size_t) std::ceil (bandHigh / fundamental) - 1, 0.0);
    for (int k = 0; k <= size / 2; ++k)
    {
        const double f = k * binHz;
        const double power = std::norm (bins[(size_t) k]) / (0.25 * windowSum * windowSum);
        const double nearest = std::round (f / fundamental);
        if (nearest >= 1.0 && std::abs (f - nearest * fundamental) <= lobeBins * binHz)
        {
            if (nearest <= (double) harmonic.size())
                harmonic[(size_t) nearest - 1] += power;
        }
        else if (f >= bandLow && f <= bandHigh)
            nonHarmonic += power;
    }

    Spectrum s;
    s.nonHarmonicDb = 10.0 * std::log10 (nonHarmonic / harmonic[0]);
    for (double p : harmonic)
        s.harmonicDb.push_back (10.0 * std::log10 (p));
    return s;
}
} // namespace

// Rendered at a multiple of the rate and brought down by the resampler, a sustained sawtooth
// loses the aliases that the oscillators' band-limiting leaves at 48 kHz, and the resampler
// leaves every harmonic in the audible band as the instrument made it at the higher rate.
TEST (Oversampling, RemovesAliasingAndKeepsTheTone)
{
    struct Limit
    {
        int factor;
        double maxNonHarmonicDb;
    };
    for (const int note : { 96, 108 })
    {
        SCOPED_TRACE ("note " + std::to_string (note));
        const double fundamental = 440.0 * std::pow (2.0, (note - 69) / 12.0);
        const auto plain = analyse (renderSaw (note, 1), fundamental);
        std::printf ("note %d: non-harmonic energy, plain render %.1f dB", note, plain.nonHarmonicDb);

        for (const auto& limit : { Limit { 2, -45.0 }, Limit { 4, -60.0 }, Limit { 8, -70.0 } })
        {
            SCOPED_TRACE ("oversampling " + std::to_string (limit.factor));
            const auto over = analyse (renderSaw (note, limit.factor), fundamental);
            const auto high = analyse (renderSaw (note, 1, baseRate * limit.factor), fundamental, limit.factor);
            std::printf (", %dx %.1f dB", limit.factor, over.nonHarmonicDb);
            EXPECT_LE (over.nonHarmonicDb, limit.maxNonHarmonicDb);

            ASSERT_EQ (over.harmonicDb.size(), plain.harmonicDb.size());
            for (size_t h = 0; h < over.harmonicDb.size(); ++h)
            {
                SCOPED_TRACE ("harmonic " + std::to_string (h + 1));
                // The fundamental and the harmonics below 5 kHz keep their level. Higher up the
                // plain render is the duller one: at 48 kHz the open filter's ceiling, 21.6 kHz,
                // takes a little off the top octave.
                if ((double) (h + 1) * fundamental < 5000.0)
                    EXPECT_NEAR (over.harmonicDb[h], plain.harmonicDb[h], 0.5);
                else
                    EXPECT_GE (over.harmonicDb[h], plain.harmonicDb[h] - 0.5);
                // The resampler itself takes nothing away anywhere in the band.
                EXPECT_NEAR (over.harmonicDb[h], high.harmonicDb[h], 0.01);
            }
        }
        std::printf ("\n");
    }
}

// The resampler rebuilds the wave between the soft-clipped samples, and at full level its peaks
// rise past full scale; the render still ends within it, as a plain render does, while a
// quieter render keeps its peaks as they were.
TEST (Oversampling, EndsWithinFullScaleEvenAtTheLoudestSetting)
{
    std::vector<juce::MidiMessage> chord;
    for (const int note : { 36, 48, 52, 55, 60, 64, 67, 72 })
    {
        chord.push_back (at (juce::MidiMessage::noteOn (1, note, (juce::uint8) 127), 0));
        chord.push_back (at (juce::MidiMessage::noteOff (1, note), 960));
    }
    const auto file = makeMidi (480, { chord });

    for (const double volume : { 0.0, 12.0 })
        for (const int factor : { 2, 4, 8 })
        {
            SCOPED_TRACE ("volume " + std::to_string (volume) + " dB, oversampling " + std::to_string (factor));
            tav::render::Options options;
            options.preset = "10";
            options.sets = { { "volume", volume } };
            options.tailSeconds = 0.5;
            options.oversample = factor;
            juce::AudioBuffer<float> audio;
            ASSERT_EQ (tavtest::renderToBuffer (file, options, audio), "");
            const float peak = audio.getMagnitude (0, audio.getNumSamples());
            EXPECT_LE (peak, 1.0f);
            EXPECT_GT (peak, volume > 0.0 ? 0.9f : 0.5f) << "the render is as loud as ever";
        }
}
