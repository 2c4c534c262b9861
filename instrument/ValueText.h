#pragma once

// A parameter's value as text and back: what a host shows, what a user types into it; and a
// value limited as the parameter takes it.

#include "plugin/ParamTable.h"

#include <string>
#include <string_view>

namespace tav
{

// The text of a plain value: a choice row's label ("UP-DN"), otherwise formatValue's text
// ("2.50 kHz", "500 ms", "-6.0 dB").
std::string valueText (const ParamInfo& row, float value);

// The plain value a text names, limited to the row's range; false (and `value` untouched)
// for a text it does not name. Reads what valueText writes, and what a user types:
//   a choice row: a label ("I+II"; letters in either case), else its number ("3");
//   any other row: a number in the C locale's notation, whatever the process's locale, then
//   the row's unit or a multiple of it ("2.5 kHz", "250 ms", "12 %"), or no unit for the
//   row's own ("0.25" seconds, "0.12" of the way).
// Not for the audio thread: a host asks from its own.
bool parseValue (const ParamInfo& row, std::string_view text, float& value);

// A plain value as the parameter takes it: within the row's range, and a whole number for a
// choice or the semitone bend range. A value that is not a finite number gives `fallback`.
// Safe on the audio thread.
float legalValue (const ParamInfo& row, float value, float fallback);

} // namespace tav
