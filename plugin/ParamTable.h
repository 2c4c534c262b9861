#pragma once

#include <string>

namespace tav
{

// One row of the parameter table. Row i is parameter i everywhere: the host's list,
// the processor's raw values, the engine's settings block and the editor's controls.
struct ParamInfo
{
    const char* id;      // never changes: the key of stored state, presets and hosts
    const char* name;    // short name shown on the control
    const char* section; // "LFO", "OSC", "FILTER", "ENV", "AMP", "ARP", "PLAY" or "EXTRA"
    float minValue;
    float maxValue;
    float defaultValue;  // for a choice row, the index of the default choice
    float centre;        // plain value at normalised 0.5; 0 means a linear range
    const char* choices; // labels joined by '|', or nullptr for a continuous row
    const char* unit;    // selects the value-to-text rule; "" for choice rows
    const char* help;    // one line, shown as the control's tooltip
};

static constexpr int numParams = 38;

// The 38 rows, in table order; static lifetime.
const ParamInfo* paramTable();

// Index of the row with this id, or -1.
int paramIndex (const char* id);

// The text of a continuous parameter's plain value ("2.50 kHz", "500 ms", "-6.0 dB").
std::string formatValue (const ParamInfo& row, float value);

} // namespace tav
