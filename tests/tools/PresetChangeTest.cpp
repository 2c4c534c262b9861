// A preset whose stored value has changed must not pass the regression test: each case renders
// a program with one of its own values moved (the render applies the program, then the value,
// as a changed bank entry would) and compares it with the program's stored fingerprint.
#include "Fingerprint.h"

#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace tavtest;

namespace
{
const juce::File fingerprintDir { TAVIK_FINGERPRINT_DIR };

bool loadStored (int program, Fingerprint& f)
{
    const auto matches = fingerprintDir.findChildFiles (juce::File::findFiles, false,
        juce::String (program).paddedLeft ('0', 2) + "-*.txt");
    return matches.size() == 1 && fromText (matches[0].loadFileAsString(), f);
}

// The value a program stores for a parameter, or NaN if it leaves it at the default.
float storedValue (int program, const char* id)
{
    for (const auto& [key, value] : tav::presets()[(size_t) program].params)
        if (std::strcmp (key, id) == 0)
            return value;
    return std::numeric_limits<float>::quiet_NaN();
}
} // namespace

// Moves of a tenth or a neighbouring choice, across the categories and kinds of value. Over
// every stored value of every program, such moves change the fingerprint in about nine
// cases out of ten; the misses are settings it cannot see (vibrato depth and fade-in,
// drift, some quiet levels).
TEST (Fingerprints, AChangedPresetValueIsCaught)
{
    struct Case
    {
        int program;
        const char* id;
        float was, now;
    };
    const Case cases[] = {
        { 1, "cutoff", 380.0f, 342.0f }, // Pocket Bass
        { 5, "glide", 0.04f, 0.036f },   // Squelch Bass
        { 6, "chorus", 2.0f, 3.0f },     // Hazy Pad: II to I+II
        { 7, "rdecay", 3.0f, 2.7f },     // Warm Sweep Pad
        { 8, "pwm", 0.85f, 0.765f },     // PWM Dream, width moved by the LFO
        { 9, "hpf", 0.45f, 0.405f },
        { 19, "vca", 1.0f, 0.0f }, // GATE to ENV
        { 24, "dsync", 2.0f, 3.0f },
        { 25, "arprate", 3.0f, 4.0f }, // Arp City: 1/16 to 1/16T
        { 30, "dfb", 0.55f, 0.495f },
    };
    for (const auto& c : cases)
    {
        const juce::String name = tav::presets()[(size_t) c.program].name;
        SCOPED_TRACE (name + ": " + c.id + " " + juce::String (c.was) + " -> " + juce::String (c.now));
        ASSERT_EQ (storedValue (c.program, c.id), c.was) << "the bank changed: choose another case";
        Fingerprint stored;
        ASSERT_TRUE (loadStored (c.program, stored));
        const auto changed = computeFingerprint (renderRegressionPhrase (c.program, { { c.id, (double) c.now } }), 48000.0);
        EXPECT_FALSE (compareFingerprints (stored, changed).isEmpty());
    }
}
