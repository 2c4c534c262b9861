/*
 * Formats and parses the text that the renderer's messages use. The two parsers trim blanks first,
 * then accept a value only if strtod or strtoll consumes the whole trimmed text without a range
 * error. The three formatters turn numbers, seconds and byte counts into short readable strings.
 */
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tav::render
{

std::string quoted (const std::string& s)
{
    return "'" + s + "'";
}

std::string trimmed (const std::string& s)
{
    // Blank means a space or ASCII 9 to 13: tab, newline, vertical tab, form feed and carriage
    // return.
    const auto blank = [] (char c)
    { return c == ' ' || (c >= 9 && c <= 13); };
    size_t from = 0, to = s.size();
    while (from < to && blank (s[from]))
        ++from;
    while (to > from && blank (s[to - 1]))
        --to;
    return s.substr (from, to - from);
}

bool parseNumber (const std::string& text, double& result)
{
    const auto s = trimmed (text);
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale ERANGE left from earlier would otherwise
    // reject a good number.
    errno = 0;
    const double v = std::strtod (s.c_str(), &end);
    // The end check rejects trailing text such as "1.5x". isfinite rejects "inf" and "nan", which
    // strtod accepts.
    if (end != s.c_str() + s.size() || errno == ERANGE || ! std::isfinite (v))
        return false;
    result = v;
    return true;
}

bool parseInteger (const std::string& text, std::int64_t& result)
{
    const auto s = trimmed (text);
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 10 makes "010" read as ten, not as octal eight.
    const long long v = std::strtoll (s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE)
        return false;
    result = v;
    return true;
}

std::string formatNumber (double v)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.6g", v);
    return text;
}

std::string formatDuration (double seconds)
{
    // Negative input counts as zero and fractions are dropped. For example, 90061.7 gives whole
    // 90061, which splits into 1 day, 1 h, 1 m and 1 s, printed as "1 day 1:01:01".
    const auto whole = (std::int64_t) std::floor (std::max (0.0, seconds));
    const auto days = whole / 86400, h = whole / 3600 % 24, m = whole / 60 % 60, s = whole % 60;
    const auto two = [] (std::int64_t v)
    {
        auto t = std::to_string (v);
        return t.size() < 2 ? "0" + t : t;
    };
    if (days > 0)
        return std::to_string (days) + (days == 1 ? " day " : " days ") + std::to_string (h) + ":" + two (m) + ":" + two (s);
    if (h > 0)
        return std::to_string (h) + ":" + two (m) + ":" + two (s);
    return std::to_string (m) + ":" + two (s);
}

std::string formatBytes (std::int64_t bytes)
{
    const char* units[] = { "bytes", "KB", "MB", "GB", "TB", "PB" };
    double v = (double) bytes;
    int unit = 0;
    // The unit stops at PB. For example, 4294967296 bytes becomes 4.294967296 after three
    // divisions, which is printed as "4.29 GB".
    while (v >= 1000.0 && unit < 5)
    {
        v /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return std::to_string (bytes) + " bytes";
    // Two decimals below 10, one below 100; from 100 on, up to six significant digits.
    char text[64];
    if (v < 100.0)
        std::snprintf (text, sizeof (text), "%.*f", v < 10.0 ? 2 : 1, v);
    else
        std::snprintf (text, sizeof (text), "%g", v);
    return std::string (text) + " " + units[unit];
}

} // namespace tav::render
