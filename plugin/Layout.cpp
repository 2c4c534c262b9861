/*
 * Turns each row of the parameter table into one framework parameter, keyed by the row's id at
 * version 1 and named by section and name. A row with labels becomes a choice parameter. Any other
 * row becomes a float parameter whose step, skew and value text come from the row.
 */
#include "plugin/Layout.h"
#include "plugin/ParamTable.h"

#include <cmath>

juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        const juce::ParameterID id { row.id, 1 };
        const auto name = juce::String (row.section) + " " + row.name;

        if (row.choices != nullptr)
        {
            // Labels are split on '|' with no quote characters, so "16'" keeps its apostrophe.
            const auto labels = juce::StringArray::fromTokens (row.choices, "|", "");
            layout.add (std::make_unique<juce::AudioParameterChoice> (id, name, labels, (int) row.defaultValue));
            continue;
        }

        // Only semitone rows snap to whole steps; every other float row moves freely.
        const float interval = juce::String (row.unit) == "st" ? 1.0f : 0.0f;
        // The skew puts the row's centre value at the middle of the fader's travel.
        const float skew = row.centre > 0.0f
                               ? std::log (0.5f) / std::log ((row.centre - row.minValue) / (row.maxValue - row.minValue))
                               : 1.0f;

        // Example for cutoff (20 to 20000 Hz, centre 1000): the proportion is 980/19980, about
        // 0.049, which gives a skew of about 0.23.
        juce::NormalisableRange<float> range { row.minValue, row.maxValue, interval, skew };
        // The lambda outlives this function. Capturing the row by reference holds because the
        // table has static lifetime.
        const auto attributes = juce::AudioParameterFloatAttributes().withStringFromValueFunction (
            [&row] (float value, int)
            { return juce::String (tav::formatValue (row, value)); });

        layout.add (std::make_unique<juce::AudioParameterFloat> (id, name, range, row.defaultValue, attributes));
    }

    return layout;
}
