/*
 * Checks that the processor shows a host each parameter exactly as the `expected` table says: id,
 * name, range, default, choice list, skew and value text. `LayoutTest` gives each test a fresh
 * processor, so every parameter starts at its default. `expectWorkedValueTexts` holds the
 * formatting cases and runs twice: once in the process's normal locale and once while a
 * `CommaLocale` is alive. `CommaLocale` switches the process to a locale whose decimal point is a
 * comma. Its destructor puts the classic locale back, so later tests are unaffected.
 */
#include "plugin/ParamTable.h"
#include "plugin/Layout.h"
#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{
// One expected parameter. `centre` is the plain value that the middle of the travel must map to,
// or 0 for a linear row. `choices` is the choice list joined with "|", or nullptr for a float
// parameter.
struct Row
{
    const char* id;
    const char* hostName;
    float minValue, maxValue, defaultValue, centre;
    const char* choices;
    const char* help;
};

// Puts the whole process into a locale whose decimal separator is a comma for as long as it
// lives. An installed German or French locale is taken; failing that, one is compiled from
// the system's locale sources into a private folder.
class CommaLocale
{
public:
    // Tries the named locales in order and keeps the first whose decimal point is a comma. If none
    // exists, it compiles one with `localedef` into a temporary folder and points `LOCPATH` at it.
    // If every step fails, `chosen` stays empty and `active()` is false.
    CommaLocale()
    {
        for (const char* candidate : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR" })
            if (tryLocale (candidate))
                return;

        // `createTempFile` only supplies an unused name; here that name becomes a folder.
        const auto folder = juce::File::createTempFile ("locales");
        if (! folder.createDirectory())
            return;
        // Recorded as soon as the folder exists, so the destructor removes it even when
        // `localedef` fails.
        generated = folder;
        juce::ChildProcess localedef;
        const auto target = folder.getChildFile ("de_DE.UTF-8").getFullPathName();
        // `start` is false when `localedef` cannot be run; the wait gives up after 60000 ms.
        if (localedef.start (juce::StringArray { "localedef", "-i", "de_DE", "-f", "UTF-8", target })
            && localedef.waitForProcessToFinish (60000))
        {
            ::setenv ("LOCPATH", folder.getFullPathName().toRawUTF8(), 1);
            tryLocale ("de_DE.UTF-8");
        }
    }

    // Restores the classic locale whether or not a comma locale was chosen.
    ~CommaLocale()
    {
        std::locale::global (std::locale::classic());
        // `LOCPATH` and the folder are touched only when this instance made the folder.
        if (generated != juce::File())
        {
            ::unsetenv ("LOCPATH");
            generated.deleteRecursively();
        }
    }

    // True only after `tryLocale` has succeeded once.
    bool active() const { return chosen.isNotEmpty(); }
    juce::String name() const { return chosen; }

private:
    // Installs a candidate globally and keeps it only if its decimal point is a comma. A named
    // locale given to `std::locale::global` also sets the C locale, which is what `localeconv` and
    // `snprintf` read.
    bool tryLocale (const char* candidate)
    {
        try
        {
            // `std::locale` throws `std::runtime_error` for a name the system does not know.
            std::locale::global (std::locale (candidate));
        }
        catch (const std::runtime_error&)
        {
            return false;
        }

        if (std::string (std::localeconv()->decimal_point) != ",")
        {
            // A rejected candidate is undone here, so a failed try leaves the process in the
            // classic locale.
            std::locale::global (std::locale::classic());
            return false;
        }

        chosen = candidate;
        return true;
    }

    juce::String chosen;
    juce::File generated;
};

// What a host must see, row by row.
// clang-format off: one row per line, in columns
const Row expected[] = {
    { "lrate", "LFO Rate", 0.1f, 20.0f, 2.5f, 2.0f, nullptr, "LFO speed (triangle)." },
    { "ldelay", "LFO Delay", 0.0f, 3.0f, 0.0f, 0.8f, nullptr, "The LFO fades in this long after each note." },
    { "range", "OSC Range", 0.0f, 2.0f, 1.0f, 0.0f, "16'|8'|4'", "Octave: 16 foot (low), 8 foot (normal), 4 foot (high)." },
    { "olfo", "OSC LFO", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "Vibrato: the LFO moves the pitch." },
    { "pwm", "OSC PWM", 0.0f, 1.0f, 0.4f, 0.0f, nullptr, "Pulse width: fixed width (MAN), or how far the LFO or envelope sweeps it." },
    { "pwmsrc", "OSC PW by", 0.0f, 2.0f, 0.0f, 0.0f, "LFO|MAN|ENV", "What moves the pulse width: the LFO, nothing (manual), or the envelope." },
    { "pulse", "OSC Pulse", 0.0f, 1.0f, 1.0f, 0.0f, "OFF|ON", "Pulse wave on or off." },
    { "saw", "OSC Saw", 0.0f, 1.0f, 1.0f, 0.0f, "OFF|ON", "Sawtooth wave on or off." },
    { "sub", "OSC Sub", 0.0f, 1.0f, 0.3f, 0.0f, nullptr, "Square wave one octave down: weight and warmth." },
    { "noise", "OSC Noise", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "White noise: breath, wind, snare-like hits." },
    { "hpf", "FILTER HPF", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "High-pass: thins out the low end. 0 = off." },
    { "cutoff", "FILTER Freq", 20.0f, 20000.0f, 2500.0f, 1000.0f, nullptr, "Low-pass cutoff: where the sound gets darker." },
    { "reso", "FILTER Res", 0.0f, 1.0f, 0.2f, 0.0f, nullptr, "Resonance: a peak at the cutoff; whistles near the top." },
    { "envpol", "FILTER Env", 0.0f, 1.0f, 0.0f, 0.0f, "+|-", "Envelope opens the filter (+) or closes it (-)." },
    { "fenv", "FILTER Env amt", 0.0f, 1.0f, 0.35f, 0.0f, nullptr, "How far the envelope moves the cutoff." },
    { "flfo", "FILTER LFO", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "LFO sweep of the cutoff." },
    { "fkey", "FILTER Key", 0.0f, 1.0f, 0.5f, 0.0f, nullptr, "Cutoff follows the keyboard: high notes brighter." },
    { "ea", "ENV A", 0.001f, 10.0f, 0.005f, 0.4f, nullptr, "Attack." },
    { "ed", "ENV D", 0.001f, 10.0f, 0.5f, 0.6f, nullptr, "Decay." },
    { "es", "ENV S", 0.0f, 1.0f, 0.7f, 0.0f, nullptr, "Sustain level." },
    { "er", "ENV R", 0.001f, 10.0f, 0.4f, 0.6f, nullptr, "Release." },
    { "vca", "AMP Amp", 0.0f, 1.0f, 0.0f, 0.0f, "ENV|GATE", "Volume follows the envelope, or is simply on while a key is held (organ-like)." },
    { "vel", "AMP Velocity", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "Harder playing is louder and brighter. 0 = every note the same." },
    { "chorus", "AMP Chorus", 0.0f, 3.0f, 1.0f, 0.0f, "OFF|I|II|I+II", "Bucket-brigade stereo chorus: I gentle, II deeper, I+II fast shimmer." },
    { "volume", "AMP Volume", -30.0f, 12.0f, -6.0f, 0.0f, nullptr, "Output level." },
    { "arp", "ARP Arp", 0.0f, 3.0f, 0.0f, 0.0f, "OFF|UP|DOWN|UP-DN", "Arpeggiator: plays held notes one by one at the tempo." },
    { "arprange", "ARP Range", 0.0f, 2.0f, 0.0f, 0.0f, "1|2|3", "Octaves the pattern climbs." },
    { "arprate", "ARP Rate", 0.0f, 5.0f, 3.0f, 0.0f, "1/4|1/8|1/8T|1/16|1/16T|1/32", "Step length at the song tempo." },
    { "arphold", "ARP Hold", 0.0f, 1.0f, 0.0f, 0.0f, "OFF|ON", "Keeps the pattern running after you let go." },
    { "bend", "PLAY Bend", 0.0f, 12.0f, 2.0f, 0.0f, nullptr, "Pitch-bend range in semitones." },
    { "bendvcf", "PLAY Bend>Freq", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "The bender also moves the filter." },
    { "glide", "PLAY Glide", 0.0f, 1.0f, 0.0f, 0.2f, nullptr, "Portamento between notes." },
    { "drift", "PLAY Age", 0.0f, 1.0f, 0.25f, 0.0f, nullptr, "Slow pitch wander per voice, like a well-loved old instrument." },
    { "dmix", "EXTRA Echo", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "Analog-style echo level. 0 = off." },
    { "dsync", "EXTRA Time", 0.0f, 6.0f, 4.0f, 0.0f, "1/4|1/4D|1/8|1/8D|1/8T|1/16|1/2", "Echo time at the song tempo." },
    { "dfb", "EXTRA Repeats", 0.0f, 1.0f, 0.35f, 0.0f, nullptr, "How many repeats." },
    { "rmix", "EXTRA Room", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "Reverb level. 0 = off." },
    { "rdecay", "EXTRA Size", 0.2f, 10.0f, 2.0f, 2.0f, nullptr, "Reverb length." },
};
// clang-format on

struct LayoutTest : testing::Test
{
    // A new processor for each test, so values set by one test never reach another.
    std::unique_ptr<SableProcessor> processor = std::make_unique<SableProcessor>();

    juce::RangedAudioParameter* param (const char* id) { return processor->parameters.getParameter (id); }
};
} // namespace

// Parameters are matched to rows by position, so both the count and the order must agree with the
// table.
TEST_F (LayoutTest, HostSeesEveryRowInTableOrder)
{
    const auto& params = processor->getParameters();
    ASSERT_EQ (params.size(), 38);
    ASSERT_EQ (std::size (expected), (size_t) tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = expected[i];
        SCOPED_TRACE (row.id);
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);

        EXPECT_EQ (p->getParameterID(), row.id);
        EXPECT_EQ (p->getVersionHint(), 1);
        EXPECT_EQ (p->getName (100), row.hostName);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        // The help text comes from `paramTable`, not from the host parameter, so it is checked
        // against the same row index.
        EXPECT_EQ (juce::String (tav::paramTable()[i].help), row.help);

        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.minValue);
        EXPECT_FLOAT_EQ (range.end, row.maxValue);
        // The tolerance scales with the span. For cutoff it is 1e-4 × 19980 ≈ 2 Hz.
        EXPECT_NEAR (range.convertFrom0to1 (p->getDefaultValue()), row.defaultValue, 1e-4f * (row.maxValue - row.minValue));
        // Exact, because nothing has moved the parameter since construction.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getValue()), row.defaultValue);

        if (row.choices != nullptr)
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p);
            ASSERT_NE (choice, nullptr);
            EXPECT_EQ (choice->choices.joinIntoString ("|"), row.choices);
            // A choice row's default is its index; for example, chorus 1.0 selects "I".
            EXPECT_EQ (choice->getIndex(), (int) row.defaultValue);
            EXPECT_EQ (choice->getCurrentValueAsText(), choice->choices[(int) row.defaultValue]);
        }
        else
        {
            ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (p), nullptr);
            // A skewed row puts its centre in the middle of the travel; others are linear.
            const float middle = row.centre > 0.0f ? row.centre : 0.5f * (row.minValue + row.maxValue);
            // bend is left out here; its stepped mapping is checked in `SkewedAndSteppedMappings`.
            if (std::string (row.id) != "bend")
            {
                // The tolerance is relative to the middle value, which is 1 Hz for cutoff.
                EXPECT_NEAR (range.convertFrom0to1 (0.5f), middle, 1e-3f * std::abs (middle));
            }
        }
    }
}

// Moves each parameter through the host path with a normalised value, then reads the plain value
// the processor stores.
TEST_F (LayoutTest, SkewedAndSteppedMappings)
{
    struct Case
    {
        const char* id;
        float normalised;
        float plain;
        float tolerance;
    };
    // bend's tolerance is 0 because stepped values land on whole semitones exactly.
    const Case cases[] = {
        { "cutoff", 0.5f, 1000.0f, 0.5f },
        { "ea", 0.5f, 0.4f, 1e-4f },
        { "rmix", 0.5f, 0.5f, 1e-6f },
        { "cutoff", 0.0f, 20.0f, 1e-3f },
        { "cutoff", 1.0f, 20000.0f, 1e-1f },
        { "bend", 0.5f, 6.0f, 0.0f },
        { "bend", 0.3f, 4.0f, 0.0f }, // 3.6 snaps to a whole semitone
        { "bend", 1.0f, 12.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " at " + juce::String (c.normalised));
        auto* p = param (c.id);
        p->setValueNotifyingHost (c.normalised);
        EXPECT_NEAR (processor->parameters.getRawParameterValue (c.id)->load(), c.plain, c.tolerance);
    }

    // The skews that result from the centres.
    struct Skew
    {
        const char* id;
        double skew;
    };
    // The expected skews equal log 0.5 / log((centre − min) / (max − min)). For cutoff, (1000 −
    // 20) / 19980 ≈ 0.0490, which gives 0.2299. For lrate, 1.9 / 19.9 gives 0.2951.
    for (const auto& s : { Skew { "lrate", 0.2951 }, Skew { "ldelay", 0.5244 }, Skew { "cutoff", 0.2299 },
             Skew { "ea", 0.2152 }, Skew { "ed", 0.2462 }, Skew { "er", 0.2462 },
             Skew { "glide", 0.4307 }, Skew { "rdecay", 0.4090 } })
        EXPECT_NEAR (param (s.id)->getNormalisableRange().skew, s.skew, 1e-4) << s.id;
}

// Every unit rule at its boundaries, as the texts must read whatever the process locale.
void expectWorkedValueTexts()
{
    // A plain value and the exact text `formatValue` must produce for it.
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        { "lrate", 2.5f, "2.50 Hz" },       { "lrate", 12.0f, "12 Hz" },
        { "cutoff", 2500.0f, "2.50 kHz" },  { "cutoff", 440.0f, "440 Hz" },
        { "cutoff", 20000.0f, "20.00 kHz" }, { "cutoff", 9.999f, "10.00 Hz" },
        { "cutoff", 10.4f, "10 Hz" },       { "cutoff", 999.6f, "1000 Hz" },
        { "cutoff", 1000.0f, "1.00 kHz" },  { "cutoff", 12345.0f, "12.35 kHz" },
        { "ea", 0.005f, "5 ms" },           { "ed", 0.5f, "500 ms" },
        { "ea", 2.5f, "2.50 s" },           { "rdecay", 0.2f, "200 ms" },
        { "ldelay", 0.0f, "0 ms" },         { "ea", 0.9996f, "1000 ms" },
        { "ea", 1.0f, "1.00 s" },           { "ea", 10.0f, "10.00 s" },
        { "fenv", 0.35f, "35 %" },          { "es", 1.0f, "100 %" },
        { "es", 0.125f, "12 %" },           { "es", 0.5f, "50 %" },
        { "volume", -6.0f, "-6.0 dB" },     { "volume", 12.0f, "+12.0 dB" },
        { "volume", 0.0f, "0.0 dB" },       { "volume", 0.04f, "+0.0 dB" },
        { "volume", -0.04f, "-0.0 dB" },    { "bend", 2.0f, "+2 st" },
        { "bend", 0.0f, "0 st" },
        // Values that round to zero from below read as a plain zero, without a sign.
        { "es", -0.004f, "0 %" },           { "ea", -0.0002f, "0 ms" },
        { "bend", -0.3f, "0 st" },          { "bend", -1.6f, "-2 st" },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        // `paramIndex` is negative for an unknown id. The assertion then ends this helper before
        // the table is indexed.
        const int i = tav::paramIndex (c.id);
        ASSERT_GE (i, 0) << c.id;
        // The cases sit on each unit's switch-over points. For example, cutoff 999.6 still reads
        // in Hz as "1000 Hz", while 1000 reads "1.00 kHz"; ea 0.9996 reads "1000 ms", while 1.0
        // reads "1.00 s".
        EXPECT_EQ (tav::formatValue (tav::paramTable()[i], c.value), c.text) << c.id << " " << c.value;
    }

    // A copy of the first row with a unit that has no rule above shows the fallback: two decimals
    // and no unit text.
    tav::ParamInfo unitless = tav::paramTable()[0];
    unitless.unit = "x";
    EXPECT_EQ (tav::formatValue (unitless, 1.234f), "1.23");
}

TEST (ValueText, FormatsEachUnitWithItsBoundaries)
{
    // The same cases run here in the default locale and again under a comma locale below.
    expectWorkedValueTexts();
}

// Some hosts switch the process to the user's number format; the texts must not follow it.
TEST (ValueText, IgnoresACommaLocale)
{
    // Lives to the end of the test, so every check below runs in the comma locale, which is undone
    // when it is destroyed.
    const CommaLocale comma;
    // Skipped rather than failed where no comma locale can be found or built.
    if (! comma.active())
        GTEST_SKIP() << "no locale with a decimal comma exists or can be made here";

    // `snprintf` follows the C locale, so "2,5" proves that the switch reached the C runtime the
    // formatting could use.
    char probe[16];
    std::snprintf (probe, sizeof (probe), "%.1f", 2.5);
    ASSERT_STREQ (probe, "2,5") << "the locale " << comma.name() << " is in force";

    expectWorkedValueTexts();

    // The host's text of a parameter reads back as the same value.
    SableProcessor processor;
    // Sets cutoff through the host path so that its host text can be read back.
    auto* cutoff = processor.parameters.getParameter ("cutoff");
    cutoff->setValueNotifyingHost (cutoff->convertTo0to1 (2500.0f));
    EXPECT_EQ (cutoff->getCurrentValueAsText(), "2.50 kHz");
    auto* volume = processor.parameters.getParameter ("volume");
    EXPECT_EQ (volume->getCurrentValueAsText(), "-6.0 dB");
    // The text the host shows must parse back to the same value, so the parser must not follow the
    // locale either.
    EXPECT_NEAR (volume->convertFrom0to1 (volume->getValueForText (volume->getCurrentValueAsText())), -6.0f, 1e-4f);
    auto* rate = processor.parameters.getParameter ("lrate");
    EXPECT_NEAR (rate->convertFrom0to1 (rate->getValueForText (rate->getCurrentValueAsText())), 2.5f, 1e-4f);
}

// A fresh processor, so each choice shows its default. For example, range 1 reads "8'", arprate 3
// reads "1/16" and dsync 4 reads "1/8T".
TEST_F (LayoutTest, HostTextsComeFromTheValueRule)
{
    auto* cutoff = param ("cutoff");
    cutoff->setValueNotifyingHost (cutoff->convertTo0to1 (440.0f));
    EXPECT_EQ (cutoff->getCurrentValueAsText(), "440 Hz");
    EXPECT_EQ (param ("range")->getCurrentValueAsText(), "8'");
    EXPECT_EQ (param ("chorus")->getCurrentValueAsText(), "I");
    EXPECT_EQ (param ("arprate")->getCurrentValueAsText(), "1/16");
    EXPECT_EQ (param ("dsync")->getCurrentValueAsText(), "1/8T");
    EXPECT_EQ (param ("pulse")->getCurrentValueAsText(), "ON");
    EXPECT_EQ (param ("saw")->getCurrentValueAsText(), "ON");

    // Typed text is read by its leading number, in the parameter's own units.
    auto* attack = param ("ea");
    // "250 ms" is read as 250 in the parameter's own unit, seconds, and ends at the top of the
    // range, 10.
    EXPECT_FLOAT_EQ (attack->convertFrom0to1 (attack->getValueForText ("250 ms")), 10.0f);
    // A bare number is taken as seconds directly.
    EXPECT_NEAR (attack->convertFrom0to1 (attack->getValueForText ("0.25")), 0.25f, 1e-5f);
}
