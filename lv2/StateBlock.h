#pragma once

// What the LV2 plug-in adds to the stored state block (instrument/StateCodec.h reads and
// writes the block itself, as the standalone application and the VST3 do): the text form the
// LV2 state property carries. (A value limited as the parameter takes it is the instrument's:
// instrument/ValueText.h.)

#include "instrument/ValueText.h"
#include "plugin/ParamTable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav::lv2
{

using tav::legalValue;

// The framework's text form of a byte block, as its LV2 wrapper stored a state: the byte
// count in decimal, a dot, then six bits per character, least significant bits first.
std::string toBlockText (const std::vector<std::uint8_t>& bytes);

// Reads that text form; false when it is not one (no count, a count beyond `maxBytes`).
bool fromBlockText (const char* text, std::size_t length, std::size_t maxBytes, std::vector<std::uint8_t>& bytes);

} // namespace tav::lv2
