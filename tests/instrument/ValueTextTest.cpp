// A parameter's value as text and back, for every row of the table.

#include "instrument/ValueText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
const tav::ParamInfo& row (const char* id)
{
    return tav::paramTable()[tav::paramIndex (id)];
}
} // namespace

// Whatever value a parameter has, its text reads back as a value with the same text, within
// the parameter's range: a host that shows the text and sends it back changes nothing.
TEST (ValueText, EveryParametersTextReadsBackToTheSameText)
{
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& r = table[i];
        std::vector<float> values { r.minValue, r.maxValue, r.defaultValue };
        if (r.centre > 0.0f)
            values.push_back (r.centre);
        for (int step = 1; step < 10; ++step)
            values.push_back (r.minValue + (r.maxValue - r.minValue) * (float) step / 10.0f);

        for (const float v : values)
        {
            const auto text = tav::valueText (r, v);
            float back = std::nanf ("");
            ASSERT_TRUE (tav::parseValue (r, text, back)) << r.id << " \"" << text << "\"";
            EXPECT_EQ (tav::valueText (r, back), text) << r.id << " " << v;
            EXPECT_GE (back, r.minValue) << r.id << " " << text;
            EXPECT_LE (back, r.maxValue) << r.id << " " << text;
            // The text's rounding moves a value by less than its last digit; a unit read at the
            // wrong scale moves it by far more.
            EXPECT_NEAR (back, v, 0.5f + 0.005f * std::abs (v)) << r.id << " \"" << text << "\"";
        }
    }
}

TEST (ValueText, ReadsUnitsChoiceLabelsAndPlainNumbers)
{
    struct Case
    {
        const char* id;
        const char* text;
        float value;
    };
    const Case cases[] = {
        { "cutoff", "2.50 kHz", 2500.0f },
        { "cutoff", "2.5kHz", 2500.0f },
        { "cutoff", "440 Hz", 440.0f },
        { "cutoff", "440", 440.0f },
        { "cutoff", "  440 hz ", 440.0f },
        { "cutoff", "5 Hz", 20.0f },        // limited to the range
        { "cutoff", "1e3", 1000.0f },
        { "lrate", "2.50 Hz", 2.5f },
        { "ea", "250 ms", 0.25f },
        { "ea", "0.25", 0.25f },            // the row's own unit: seconds
        { "ea", "1.50 s", 1.5f },
        { "ea", "1000 ms", 1.0f },
        { "ea", "20 s", 10.0f },
        { "volume", "-6.0 dB", -6.0f },
        { "volume", "+3.5 dB", 3.5f },
        { "volume", "-40 dB", -30.0f },
        { "bend", "+2 st", 2.0f },
        { "bend", "7", 7.0f },
        { "reso", "12 %", 0.12f },
        { "reso", "0.5", 0.5f },            // a plain value, not a percentage
        { "reso", ".5", 0.5f },
        { "reso", "150 %", 1.0f },
        { "arp", "UP-DN", 3.0f },
        { "arp", "up", 1.0f },
        { "arp", "2", 2.0f },               // a choice by its number
        { "chorus", "I+II", 3.0f },
        { "range", "16'", 0.0f },
        { "envpol", "-", 1.0f },
        { "envpol", "+", 0.0f },
        { "arprange", "2", 1.0f },          // a label wins over a number
        { "arprate", "1/8T", 2.0f },
        { "dsync", "1/2", 6.0f },
    };
    for (const auto& c : cases)
    {
        float value = -1000.0f;
        ASSERT_TRUE (tav::parseValue (row (c.id), c.text, value)) << c.id << " \"" << c.text << "\"";
        EXPECT_NEAR (value, c.value, 1e-6f * std::max (1.0f, std::abs (c.value))) << c.id << " \"" << c.text << "\"";
    }
}

TEST (ValueText, RefusesWhatNamesNoValueAndLeavesTheValue)
{
    struct Case
    {
        const char* id;
        const char* text;
    };
    const Case cases[] = {
        { "cutoff", "" },
        { "cutoff", "   " },
        { "cutoff", "bright" },
        { "cutoff", "2,5 kHz" },   // a decimal comma: the notation is the C locale's
        { "cutoff", "440 ms" },    // another row's unit
        { "cutoff", "440 Hz!" },
        { "cutoff", "nan" },
        { "cutoff", "inf" },
        { "cutoff", "1e999" },
        { "cutoff", "--5" },
        { "cutoff", "+-5" },
        { "reso", "50 dB" },
        { "ea", "0.25 kHz" },
        { "volume", "-6 %" },
        { "arp", "SIDEWAYS" },
        { "arp", "2 st" },
        { "arp", "UP DN" },
    };
    for (const auto& c : cases)
    {
        float value = 123.0f;
        EXPECT_FALSE (tav::parseValue (row (c.id), c.text, value)) << c.id << " \"" << c.text << "\"";
        EXPECT_EQ (value, 123.0f) << c.id << " \"" << c.text << "\"";
    }
}

TEST (ValueText, AChoiceRowsTextIsItsLabel)
{
    EXPECT_EQ (tav::valueText (row ("chorus"), 3.0f), "I+II");
    EXPECT_EQ (tav::valueText (row ("range"), 0.0f), "16'");
    EXPECT_EQ (tav::valueText (row ("arprate"), 5.0f), "1/32");
    EXPECT_EQ (tav::valueText (row ("arp"), 9.0f), "UP-DN"); // limited to the labels
    EXPECT_EQ (tav::valueText (row ("cutoff"), 2500.0f), "2.50 kHz");
}
