#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <complex>
#include <utility>
#include <vector>

// A compact description of a render for the audio regression tests: the level of each
// channel per 50 ms and the spectral centroid of the mono sum per 100 ms.
namespace tavtest
{
struct Fingerprint
{
    static constexpr double levelWindowSeconds = 0.05;
    static constexpr double centroidWindowSeconds = 0.1;

    // Levels of windows at or below the floor are all the same silence.
    static constexpr float floorDb = -100.0f;

    // Tolerances. Two builds of the same sources by different compilers (GCC 12 and Clang 14,
    // both optimised) have rendered these fingerprints bit-identically, and at worst 0.045 dB
    // and 0.96 % of centroid apart in the loudest windows. The limits sit well above that and
    // below the smallest deliberate changes worth noticing: 0.5 dB of volume, 3 % of cutoff,
    // 10 % of a release time or 0.05 to 0.1 of a 0..1 amount all move some window further, as
    // Fingerprints.SmallChangesToTheSoundAreCaught checks.
    static constexpr float levelToleranceDb = 0.2f;      // windows louder than -60 dB
    static constexpr float quietLevelToleranceDb = 1.5f; // windows between -90 and -60 dB
    static constexpr float quietDb = -60.0f;
    static constexpr float silentDb = -90.0f;          // both at or below: equal
    static constexpr float centroidTolerance = 0.015f; // relative, windows louder than -60 dB

    juce::String name; // the program's name
    int program = 0;
    std::vector<float> levelLeft, levelRight; // dB per 50 ms window
    std::vector<float> centroid;              // Hz per 100 ms window of (L + R) / 2, 0 when silent
    std::vector<float> centroidLevel;         // dB of the same windows, deciding whether to compare
};

Fingerprint computeFingerprint (const juce::AudioBuffer<float>& audio, double sampleRate);

juce::String toText (const Fingerprint& f);
bool fromText (const juce::String& text, Fingerprint& f);

// Empty when the two agree within the tolerances; otherwise the first few differences.
juce::StringArray compareFingerprints (const Fingerprint& expected, const Fingerprint& actual);

// The test phrase: a chord, single notes at three velocities, and a held low note with the
// modulation wheel and pitch bend moving; 120 bpm, 480 ticks per quarter note.
juce::MidiFile regressionPhrase();

// Renders the phrase through program number `program`, then the given settings, on the
// renderer's path (48 kHz, 512-sample blocks, stereo, 2.5 s of tail).
juce::AudioBuffer<float> renderRegressionPhrase (int program, const std::vector<std::pair<juce::String, double>>& sets = {});

// In-place radix-2 Fourier transform; the size is a power of two.
void fft (std::vector<std::complex<double>>& x);

juce::File fingerprintFile (const juce::File& dir, int program, const juce::String& name);
} // namespace tavtest
