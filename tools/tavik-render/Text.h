#pragma once

#include <juce_core/juce_core.h>

// The renderer's numbers and names as its messages read and write them.
namespace tav::render
{

// 'name': how every message quotes a value or a path.
juce::String quoted (const juce::String& s);

// Strict number parsing: the whole text must be one finite number.
bool parseNumber (const juce::String& text, double& result);

// The whole text must be one whole number that fits 64 bits.
bool parseInteger (const juce::String& text, juce::int64& result);

// Six significant digits: the table's values read as they were written (0.005, not 0.0049999999).
juce::String formatNumber (double v);

// "2:05", "1:02:05", "3 days 4:00:00".
juce::String formatDuration (double seconds);

// "512 KB", "4.29 GB": decimal units, as the file managers show them.
juce::String formatBytes (juce::int64 bytes);

} // namespace tav::render
