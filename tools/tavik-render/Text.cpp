#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tav::render
{

juce::String quoted (const juce::String& s)
{
    return "'" + s + "'";
}

bool parseNumber (const juce::String& text, double& result)
{
    const auto s = text.trim().toStdString();
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod (s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || ! std::isfinite (v))
        return false;
    result = v;
    return true;
}

bool parseInteger (const juce::String& text, juce::int64& result)
{
    const auto s = text.trim().toStdString();
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll (s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE)
        return false;
    result = v;
    return true;
}

juce::String formatNumber (double v)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.6g", v);
    return text;
}

juce::String formatDuration (double seconds)
{
    const auto whole = (juce::int64) std::floor (std::max (0.0, seconds));
    const auto days = whole / 86400, h = whole / 3600 % 24, m = whole / 60 % 60, s = whole % 60;
    const auto two = [] (juce::int64 v)
    { return juce::String (v).paddedLeft ('0', 2); };
    if (days > 0)
        return juce::String (days) + (days == 1 ? " day " : " days ") + juce::String (h) + ":" + two (m) + ":" + two (s);
    if (h > 0)
        return juce::String (h) + ":" + two (m) + ":" + two (s);
    return juce::String (m) + ":" + two (s);
}

juce::String formatBytes (juce::int64 bytes)
{
    const char* units[] = { "bytes", "KB", "MB", "GB", "TB", "PB" };
    double v = (double) bytes;
    int unit = 0;
    while (v >= 1000.0 && unit < 5)
    {
        v /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return juce::String (bytes) + " bytes";
    const int decimals = v < 10.0 ? 2 : (v < 100.0 ? 1 : 0);
    return juce::String (v, decimals) + " " + units[unit];
}

} // namespace tav::render
