/*
 * Renders a fixed phrase for each of the 32 factory programs, reduces it to a fingerprint and
 * compares that with the one stored as text under TAVIK_FINGERPRINT_DIR. Further tests check three
 * things: the render repeats sample for sample, tiny rounding noise passes the comparison while
 * small setting changes fail it, and the text form reads back to an equal fingerprint. main either
 * runs the tests or, given --regenerate or --raw and a folder, writes fingerprint files or raw
 * audio instead.
 */
#include "Fingerprint.h"

#include "presets/Presets.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <map>
#include <vector>

using namespace tavtest;

namespace
{
const juce::File fingerprintDir { TAVIK_FINGERPRINT_DIR };
constexpr int numPrograms = 32;

// sets holds parameter id and value pairs that override the preset for this render.
// computeFingerprint is given only audio and a rate, so the program number and preset name are
// filled in afterwards.
Fingerprint fingerprintOf (int program, const std::vector<std::pair<juce::String, double>>& sets = {})
{
    auto f = computeFingerprint (renderRegressionPhrase (program, sets), 48000.0);
    f.program = program;
    f.name = tav::presets()[(size_t) program].name;
    return f;
}

struct FactorySound : testing::TestWithParam<int>
{
};
} // namespace

// Each factory program still sounds as its stored fingerprint says. When a sound is changed
// on purpose, scripts/regenerate-fingerprints rewrites the files.
TEST_P (FactorySound, MatchesItsStoredFingerprint)
{
    const int program = GetParam();
    // The parametrised range below assumes exactly 32 presets; a different count fails here before
    // any file is looked up.
    ASSERT_EQ ((int) tav::presets().size(), numPrograms);

    // Stored names begin with the program number padded to two digits, so program 7 matches
    // "07-*.txt" and program 12 matches "12-*.txt".
    const auto matches = fingerprintDir.findChildFiles (juce::File::findFiles, false,
        juce::String (program).paddedLeft ('0', 2) + "-*.txt");
    ASSERT_EQ (matches.size(), 1) << "no single stored fingerprint for program " << program << " in "
                                  << fingerprintDir.getFullPathName() << ": run scripts/regenerate-fingerprints";

    Fingerprint expected;
    ASSERT_TRUE (fromText (matches[0].loadFileAsString(), expected)) << matches[0].getFullPathName();

    const auto actual = fingerprintOf (program);
    EXPECT_EQ (expected.program, program);
    EXPECT_EQ (expected.name, actual.name) << "the program was renamed or moved";

    const auto problems = compareFingerprints (expected, actual);
    // Only the first 12 differing windows are printed, though the count shows them all.
    EXPECT_TRUE (problems.isEmpty()) << actual.name << " sounds different (" << problems.size() << " windows):\n"
                                     << problems.joinIntoString ("\n", 0, 12);
}

// Range's end is exclusive, giving programs 0 to 31.
INSTANTIATE_TEST_SUITE_P (AllPrograms, FactorySound, testing::Range (0, numPrograms));

TEST (Fingerprints, RenderingIsRepeatableAndToleratesRoundingNoise)
{
    const auto a = renderRegressionPhrase (7), b = renderRegressionPhrase (7);
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
    // The phrase lasts 7 s at 48 kHz.
    ASSERT_EQ (a.getNumSamples(), 7 * 48000);
    // Every seventh sample of both channels must be exactly equal, not merely close.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples(); i += 7)
            ASSERT_EQ (a.getSample (c, i), b.getSample (c, i)) << "sample " << i;

    // A relative error of 1e-5 on every sample, far more than compilers produce.
    auto noisy = a;
    // A fixed seed makes the noise, and so the test's outcome, the same on every run.
    juce::Random random (1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noisy.getNumSamples(); ++i)
            noisy.setSample (c, i, noisy.getSample (c, i) * (1.0f + 1.0e-5f * (2.0f * random.nextFloat() - 1.0f)));
    const auto problems = compareFingerprints (computeFingerprint (a, 48000.0), computeFingerprint (noisy, 48000.0));
    EXPECT_TRUE (problems.isEmpty()) << problems.joinIntoString ("\n");

    // The text form keeps what the comparison needs.
    Fingerprint back;
    auto f = fingerprintOf (7);
    ASSERT_TRUE (fromText (toText (f), back));
    EXPECT_EQ (back.name, f.name);
    EXPECT_TRUE (compareFingerprints (f, back).isEmpty());
}

TEST (Fingerprints, SmallChangesToTheSoundAreCaught)
{
    // Each is a small move of one setting of the sound path, standing for a changed constant.
    struct Case
    {
        int program;
        const char* id;
        double value;
    };
    const Case cases[] = {
        { 0, "volume", -5.5 },   // +0.5 dB
        { 0, "cutoff", 2575.0 }, // +3 %
        { 0, "reso", 0.25 },
        { 0, "fenv", 0.4 },
        { 0, "fkey", 0.55 },
        { 0, "pwm", 0.5 },
        { 0, "sub", 0.35 },
        { 0, "ea", 0.02 },
        { 0, "ed", 0.6 },
        { 0, "es", 0.75 },
        { 0, "er", 0.44 },
        { 0, "lrate", 2.75 },
        { 0, "chorus", 2.0 },
        { 0, "hpf", 0.05 },
        { 0, "noise", 0.05 },
        { 0, "vel", 0.1 },
        { 0, "bend", 3.0 },
        { 7, "rdecay", 3.3 }, // Warm Sweep Pad: room 0.3, size 3 s
        { 7, "rmix", 0.33 },
        { 25, "dmix", 0.3 }, // Arp City: echo 0.25, repeats 0.35, arpeggiator up in sixteenths
        { 25, "dfb", 0.42 },
        { 25, "arprange", 0.0 },
        { 25, "glide", 0.02 },
    };

    // Each program's unchanged fingerprint is rendered once and reused by all its cases.
    std::map<int, Fingerprint> base;
    for (const auto& c : cases)
    {
        if (base.count (c.program) == 0)
            base[c.program] = fingerprintOf (c.program);
        SCOPED_TRACE (juce::String (c.id) + "=" + juce::String (c.value));
        // A single changed setting must give at least one differing window.
        EXPECT_FALSE (compareFingerprints (base[c.program], fingerprintOf (c.program, { { c.id, c.value } })).isEmpty());
    }
}

// `--regenerate DIR` rewrites the stored fingerprints instead of testing.
int main (int argc, char** argv)
{
    // Both writing modes and the tests render through the framework, so it is set up before argv
    // is looked at.
    juce::ScopedJuceInitialiser_GUI juce;

    if (argc == 3 && juce::String (argv[1]) == "--regenerate")
    {
        const juce::File dir = juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]);
        // An existing folder counts as success; any other failure exits with status 2.
        if (! dir.createDirectory())
            return 2;
        // Old files are removed first, so a renamed program does not leave two files matching its
        // number, which the single-match assertion would refuse.
        for (const auto& old : dir.findChildFiles (juce::File::findFiles, false, "*.txt"))
            old.deleteFile();
        for (int p = 0; p < numPrograms; ++p)
        {
            const auto f = fingerprintOf (p);
            const auto file = fingerprintFile (dir, p, f.name);
            if (! file.replaceWithText (toText (f)))
                return 2;
            // Prints each written path on standard output.
            std::printf ("%s\n", file.getFullPathName().toRawUTF8());
        }
        return 0;
    }

    // `--raw DIR` writes every program's render of the phrase as raw float32 (L R
    // interleaved), for comparing two builds bit for bit (bench/bit-identity.sh).
    if (argc == 3 && juce::String (argv[1]) == "--raw")
    {
        const juce::File dir = juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]);
        if (! dir.createDirectory())
            return 2;
        for (int p = 0; p < numPrograms; ++p)
        {
            const auto audio = renderRegressionPhrase (p);
            // Two floats per frame; frame i's left sample is at 2i and its right at 2i + 1.
            std::vector<float> interleaved ((size_t) audio.getNumSamples() * 2);
            for (int i = 0; i < audio.getNumSamples(); ++i)
                for (int c = 0; c < 2; ++c)
                    interleaved[(size_t) i * 2 + (size_t) c] = audio.getSample (c, i);
            // Names run from 00.raw to 31.raw.
            const auto file = dir.getChildFile (juce::String (p).paddedLeft ('0', 2) + ".raw");
            if (! file.replaceWithData (interleaved.data(), interleaved.size() * sizeof (float)))
                return 2;
        }
        return 0;
    }

    // InitGoogleTest takes out the flags it knows before the tests run.
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
