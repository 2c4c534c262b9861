#pragma once

#include <cstdint>
#include <string>

// The renderer's numbers and names as its messages read and write them.
namespace tav::render
{

// 'name': how every message quotes a value or a path.
std::string quoted (const std::string& s);

// The text without the blanks (spaces, tabs, line ends) around it.
std::string trimmed (const std::string& s);

// Strict number parsing: the whole text must be one finite number.
bool parseNumber (const std::string& text, double& result);

// The whole text must be one whole number that fits 64 bits.
bool parseInteger (const std::string& text, std::int64_t& result);

// Six significant digits: the table's values read as they were written (0.005, not 0.0049999999).
std::string formatNumber (double v);

// "2:05", "1:02:05", "3 days 4:00:00".
std::string formatDuration (double seconds);

// "512 KB", "4.29 GB": decimal units, as the file managers show them.
std::string formatBytes (std::int64_t bytes);

} // namespace tav::render
