/*
 * Describes renders compactly for the audio regression tests, writes and reads those descriptions
 * as text, compares two of them, and builds and renders the fixed MIDI phrase they are taken from.
 * computeFingerprint cuts a buffer into fixed windows. For each channel it stores an RMS level per
 * short window. For each longer window it stores the level and the magnitude-weighted mean
 * frequency of the mono sum, using the in-place fft. toText writes one keyed line per field and
 * fromText reads them back in any order. compareFingerprints then checks a fresh render against a
 * stored one window by window, with tolerances that depend on level.
 */
#include "Fingerprint.h"

#include "RenderTestUtils.h"

#include <cmath>
#include <complex>

namespace tavtest
{
namespace
{
constexpr double pi = 3.14159265358979323846;

float toDb (double rms)
{
    return rms > 0.0 ? std::max (Fingerprint::floorDb, (float) (20.0 * std::log10 (rms))) : Fingerprint::floorDb;
}

juce::String formatList (const std::vector<float>& values, int decimals)
{
    juce::StringArray parts;
    for (float v : values)
        parts.add (juce::String (v, decimals));
    return parts.joinIntoString (" ");
}

// The key must be followed by a space, so "centroid_level_db" never matches the key "centroid_hz".
// The target list is cleared only on a match, so a failed call leaves it untouched.
bool parseList (const juce::String& line, const char* key, std::vector<float>& values)
{
    if (! line.startsWith (juce::String (key) + " "))
        return false;
    values.clear();
    for (const auto& token : juce::StringArray::fromTokens (line.fromFirstOccurrenceOf (" ", false, false), " ", ""))
        if (token.isNotEmpty())
            values.push_back (token.getFloatValue());
    return true;
}
} // namespace

void fft (std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();
    // Bit-reversal permutation: j counts in reversed bit order, clearing set bits from the top and
    // then setting the first clear one. For n = 8 this gives i = 1 to j = 4, 2 to 2, and 3 to 6.
    // The swap happens only when i < j, so each pair is exchanged once. n must be a power of two.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (x[i], x[j]);
    }
    // Iterative butterflies over spans of 2, 4, ... n, using the negative exponent of a forward
    // transform. The result is unscaled.
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const std::complex<double> step = std::polar (1.0, -2.0 * pi / (double) len);
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w (1.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

Fingerprint computeFingerprint (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    Fingerprint f;
    const int length = audio.getNumSamples();
    // A mono buffer reads channel 0 for both sides, so its left and right level lists come out
    // identical.
    const int stereo = audio.getNumChannels() > 1 ? 1 : 0;

    const int levelWindow = (int) std::lround (Fingerprint::levelWindowSeconds * sampleRate);
    // At 48 kHz a level window is 2400 samples. A trailing part shorter than a window is dropped,
    // here and in the centroid loop.
    for (int start = 0; start + levelWindow <= length; start += levelWindow)
    {
        f.levelLeft.push_back (toDb (audio.getRMSLevel (0, start, levelWindow)));
        f.levelRight.push_back (toDb (audio.getRMSLevel (stereo, start, levelWindow)));
    }

    // Hann-windowed, zero-padded to a power of two; magnitude-weighted mean frequency.
    const int window = (int) std::lround (Fingerprint::centroidWindowSeconds * sampleRate);
    // The smallest power of two at least twice the window: 4800 samples gives 9600, rounded up to
    // 16384. The bins past the window stay zero as padding.
    size_t size = 1;
    while (size < (size_t) window * 2)
        size <<= 1;
    std::vector<std::complex<double>> bins (size);

    for (int start = 0; start + window <= length; start += window)
    {
        double energy = 0.0;
        // fft overwrites every bin, so the padding must be zeroed again before each window.
        std::fill (bins.begin(), bins.end(), std::complex<double> (0.0));
        for (int i = 0; i < window; ++i)
        {
            const double mono = 0.5 * ((double) audio.getSample (0, start + i) + audio.getSample (stereo, start + i));
            energy += mono * mono;
            // Energy is taken from the unwindowed samples. Only the FFT input is shaped by the
            // Hann curve, sampled at half-sample centres.
            bins[(size_t) i] = mono * (0.5 - 0.5 * std::cos (2.0 * pi * (i + 0.5) / window));
        }
        const float level = toDb (std::sqrt (energy / window));
        f.centroidLevel.push_back (level);

        // Silent windows skip the transform and record a centroid of 0, which compareFingerprints
        // ignores because their level is below quietDb.
        if (level <= Fingerprint::silentDb)
        {
            f.centroid.push_back (0.0f);
            continue;
        }
        fft (bins);
        double weighted = 0.0, total = 0.0;
        // Bin 0 (DC) and the Nyquist bin are left out. Bin k lies at k * sampleRate / size, so at
        // 48 kHz and size 16384, bin 100 is about 293 Hz.
        for (size_t k = 1; k < size / 2; ++k)
        {
            const double magnitude = std::abs (bins[k]);
            weighted += magnitude * (double) k * sampleRate / (double) size;
            total += magnitude;
        }
        f.centroid.push_back (total > 0.0 ? (float) (weighted / total) : 0.0f);
    }
    return f;
}

juce::String toText (const Fingerprint& f)
{
    juce::String text;
    text << "# Render fingerprint of one factory program playing the regression phrase.\n"
         << "# Written by scripts/regenerate-fingerprints; edit only by regenerating.\n"
         << "program " << f.program << "\n"
         << "name " << f.name << "\n"
         << "level_left_db " << formatList (f.levelLeft, 3) << "\n"
         << "level_right_db " << formatList (f.levelRight, 3) << "\n"
         << "centroid_hz " << formatList (f.centroid, 2) << "\n"
         << "centroid_level_db " << formatList (f.centroidLevel, 3) << "\n";
    return text;
}

bool fromText (const juce::String& text, Fingerprint& f)
{
    int found = 0;
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        if (line.startsWith ("program "))
        {
            f.program = line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
            ++found;
        }
        else if (line.startsWith ("name "))
        {
            f.name = line.fromFirstOccurrenceOf (" ", false, false);
            ++found;
        }
        else if (parseList (line, "level_left_db", f.levelLeft) || parseList (line, "level_right_db", f.levelRight)
                 || parseList (line, "centroid_hz", f.centroid) || parseList (line, "centroid_level_db", f.centroidLevel))
            ++found;
    }
    // found counts every recognised line, and each list is paired in length with its partner.
    return found == 6 && f.levelLeft.size() == f.levelRight.size() && f.centroid.size() == f.centroidLevel.size();
}

juce::StringArray compareFingerprints (const Fingerprint& expected, const Fingerprint& actual)
{
    juce::StringArray problems;
    // Checked first so the loops below stay in range. The right-level and centroid-level lists are
    // not compared in length, because computeFingerprint fills them in step and fromText requires
    // the pairs to match.
    if (expected.levelLeft.size() != actual.levelLeft.size() || expected.centroid.size() != actual.centroid.size())
    {
        problems.add ("length differs: " + juce::String ((int) expected.levelLeft.size()) + " level windows expected, "
                      + juce::String ((int) actual.levelLeft.size()) + " rendered");
        return problems;
    }

    // Two silent levels agree whatever their values. Otherwise a loud window gets the tight
    // tolerance: -10 against -10.3 fails at 0.2 dB, while -70 against -69 passes at 1.5 dB.
    auto levelsAgree = [] (float a, float b)
    {
        if (a <= Fingerprint::silentDb && b <= Fingerprint::silentDb)
            return true;
        const float tolerance = std::max (a, b) > Fingerprint::quietDb ? Fingerprint::levelToleranceDb
                                                                       : Fingerprint::quietLevelToleranceDb;
        return std::abs (a - b) <= tolerance;
    };

    for (size_t i = 0; i < expected.levelLeft.size(); ++i)
        for (const auto& [side, e, a] : { std::tuple { "left", expected.levelLeft[i], actual.levelLeft[i] },
                 std::tuple { "right", expected.levelRight[i], actual.levelRight[i] } })
            if (! levelsAgree (e, a))
                problems.add (juce::String ("level ") + side + " at " + juce::String ((double) i * Fingerprint::levelWindowSeconds, 2)
                              + " s: " + juce::String (e, 3) + " dB expected, " + juce::String (a, 3) + " dB rendered");

    for (size_t i = 0; i < expected.centroid.size(); ++i)
    {
        const float e = expected.centroid[i], a = actual.centroid[i];
        if (std::max (expected.centroidLevel[i], actual.centroidLevel[i]) <= Fingerprint::quietDb)
            continue;
        // The limit is relative to the expected value, with 1 Hz as the smallest scale: at 1000 Hz
        // it is 15 Hz.
        if (std::abs (a - e) > Fingerprint::centroidTolerance * std::max (e, 1.0f))
            problems.add ("centroid at " + juce::String ((double) i * Fingerprint::centroidWindowSeconds, 1) + " s: "
                          + juce::String (e, 1) + " Hz expected, " + juce::String (a, 1) + " Hz rendered");
    }
    return problems;
}

// The tempo of 500000 µs per quarter note is 120 bpm. With q = 480 the chord spans ticks 0 to
// 1440, the single notes start at 1680, 1920 and 2160 and last 120 ticks each, and the low note
// runs from 2400 to 4320. Pitch wheel 12288 lies above the centre value 8192.
juce::MidiFile regressionPhrase()
{
    using M = juce::MidiMessage;
    auto at = [] (M m, double tick)
    {
        m.setTimeStamp (tick);
        return m;
    };
    constexpr double q = 480.0;

    juce::MidiMessageSequence seq;
    seq.addEvent (at (M::tempoMetaEvent (500000), 0));
    // A chord held for three beats.
    for (int note : { 60, 64, 67 })
    {
        seq.addEvent (at (M::noteOn (1, note, (juce::uint8) 100), 0));
        seq.addEvent (at (M::noteOff (1, note), 3 * q));
    }
    // Single notes, an eighth long, at three velocities.
    const int singles[][2] = { { 72, 80 }, { 74, 120 }, { 67, 40 } };
    for (int i = 0; i < 3; ++i)
    {
        const double start = 3.5 * q + i * 0.5 * q;
        seq.addEvent (at (M::noteOn (1, singles[i][0], (juce::uint8) singles[i][1]), start));
        seq.addEvent (at (M::noteOff (1, singles[i][0]), start + 0.25 * q));
    }
    // A held low note; the modulation wheel comes in, the pitch bends up and back.
    seq.addEvent (at (M::noteOn (1, 48, (juce::uint8) 100), 5 * q));
    seq.addEvent (at (M::controllerEvent (1, 1, 100), 7 * q));
    seq.addEvent (at (M::pitchWheel (1, 12288), 8 * q));
    seq.addEvent (at (M::pitchWheel (1, 8192), 8.75 * q));
    seq.addEvent (at (M::noteOff (1, 48), 9 * q));
    // Events were added grouped by note rather than by time, so sorting puts them in time order
    // before note-ons are matched to their note-offs.
    seq.sort();
    seq.updateMatchedPairs();

    juce::MidiFile file;
    file.setTicksPerQuarterNote ((int) q);
    file.addTrack (seq);
    return file;
}

juce::AudioBuffer<float> renderRegressionPhrase (int program, const std::vector<std::pair<juce::String, double>>& sets)
{
    tav::render::Options options;
    options.preset = std::to_string (program);
    for (const auto& [id, value] : sets)
        options.sets.emplace_back (id.toStdString(), value);
    options.tailSeconds = 2.5;
    options.quiet = true;
    juce::AudioBuffer<float> result;
    const auto error = tavtest::renderToBuffer (regressionPhrase(), options, result);
    // The error is checked only by a debug assertion. In other builds a failed render returns
    // whatever the buffer holds.
    jassert (error.empty());
    juce::ignoreUnused (error);
    return result;
}

// The slug is lower case, with each run of non-alphanumerics turned into one dash and a trailing
// dash removed. Program 5 named "Warm Pad!" becomes "05-warm-pad.txt".
juce::File fingerprintFile (const juce::File& dir, int program, const juce::String& name)
{
    juce::String slug;
    for (auto c : name.toLowerCase())
        slug << (juce::CharacterFunctions::isLetterOrDigit (c) ? juce::String::charToString (c) : "-");
    while (slug.contains ("--"))
        slug = slug.replace ("--", "-");
    return dir.getChildFile (juce::String (program).paddedLeft ('0', 2) + "-" + slug.trimCharactersAtEnd ("-") + ".txt");
}
} // namespace tavtest
