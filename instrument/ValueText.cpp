#include "instrument/ValueText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tav
{

namespace
{

std::string_view trimmed (std::string_view text)
{
    const auto blank = [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };

    while (! text.empty() && blank (text.front()))
        text.remove_prefix (1);
    while (! text.empty() && blank (text.back()))
        text.remove_suffix (1);

    return text;
}

bool sameLetters (std::string_view a, std::string_view b)
{
    const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; };

    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [&] (char x, char y) { return lower (x) == lower (y); });
}

// The index of the label `text` names among `choices` (joined by '|'), or -1.
int choiceIndex (const char* choices, std::string_view text)
{
    std::string_view rest (choices);

    for (int index = 0;; ++index)
    {
        const auto bar = rest.find ('|');
        if (sameLetters (rest.substr (0, bar), text))
            return index;
        if (bar == std::string_view::npos)
            return -1;
        rest.remove_prefix (bar + 1);
    }
}

int choiceCount (const char* choices)
{
    return 1 + (int) std::count (choices, choices + std::strlen (choices), '|');
}

// A number at the start of `text` in the C locale's notation (a sign, digits, a point, an
// exponent), which is taken off the text; false when there is none.
bool leadingNumber (std::string_view& text, double& number)
{
    // from_chars reads no plus sign; a leading one is allowed as a text may carry it ("+2 st").
    bool negative = false;
    std::string_view digits = text;

    if (! digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    {
        negative = digits.front() == '-';
        digits.remove_prefix (1);
    }

    if (digits.empty() || digits.front() == '+' || digits.front() == '-')
        return false;

    double magnitude = 0.0;
    const auto result = std::from_chars (digits.data(), digits.data() + digits.size(), magnitude, std::chars_format::general);

    if (result.ec != std::errc() || ! std::isfinite (magnitude))
        return false;

    // "inf" and "nan" are not numbers a user types.
    if (! (digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9')))
        return false;

    number = negative ? -magnitude : magnitude;
    text.remove_prefix ((std::size_t) (result.ptr - text.data()));
    return true;
}

// What a number followed by `unit` is multiplied by to give the row's plain value, or 0 when
// the unit is not one the row reads. No unit: the plain value itself.
double unitScale (const char* rowUnit, std::string_view unit)
{
    const std::string_view own = rowUnit != nullptr ? rowUnit : "";

    if (unit.empty())
        return 1.0;
    // A percentage of a row that runs from 0 to 1.
    if (own == "%")
        return unit == "%" ? 0.01 : 0.0;
    if (sameLetters (unit, own))
        return 1.0;
    if (own == "s" && sameLetters (unit, "ms"))
        return 0.001;
    if (own == "Hz" && sameLetters (unit, "kHz"))
        return 1000.0;

    return 0.0;
}

} // namespace

std::string valueText (const ParamInfo& row, float value)
{
    if (row.choices == nullptr)
        return formatValue (row, value);

    const int count = choiceCount (row.choices);
    int index = (int) std::lround (std::clamp (value, 0.0f, (float) (count - 1)));
    std::string_view rest (row.choices);

    for (; index > 0; --index)
        rest.remove_prefix (rest.find ('|') + 1);

    return std::string (rest.substr (0, rest.find ('|')));
}

bool parseValue (const ParamInfo& row, std::string_view text, float& value)
{
    text = trimmed (text);

    if (text.empty())
        return false;

    if (row.choices != nullptr)
    {
        int index = choiceIndex (row.choices, text);

        double number = 0.0;
        if (index < 0 && leadingNumber (text, number) && trimmed (text).empty())
            index = (int) std::lround (std::clamp (number, 0.0, (double) (choiceCount (row.choices) - 1)));

        if (index < 0)
            return false;

        value = std::clamp ((float) index, row.minValue, row.maxValue);
        return true;
    }

    double number = 0.0;
    if (! leadingNumber (text, number))
        return false;

    const double scale = unitScale (row.unit, trimmed (text));

    if (scale == 0.0)
        return false;

    const double plain = number * scale;
    if (! std::isfinite (plain))
        return false;

    value = (float) std::clamp (plain, (double) row.minValue, (double) row.maxValue);
    return true;
}

float legalValue (const ParamInfo& row, float value, float fallback)
{
    if (! std::isfinite (value))
        return fallback;

    value = value < row.minValue ? row.minValue : (value > row.maxValue ? row.maxValue : value);

    // Choices and the bend range move in whole steps from their minimum.
    if (row.choices != nullptr || std::strcmp (row.unit, "st") == 0)
        value = row.minValue + std::floor (value - row.minValue + 0.5f);

    return value;
}

} // namespace tav
