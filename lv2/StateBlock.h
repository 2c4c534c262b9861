#pragma once

// The stored state of the LV2 plug-in, without the framework: the same block of bytes the
// standalone application and the VST3 save ("VC2!", a length, the XML text, a zero byte),
// read with the same acceptance rules, and the text form the LV2 state property carries.

#include "plugin/ParamTable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tav::lv2
{

// One element of a stored state's XML: its tag, its attributes in order and its child
// elements. Text between elements carries nothing in a state and is not kept.
struct XmlElement
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;

    const std::string* attribute (const char* name) const;
    void setAttribute (const char* name, const std::string& value);
};

// What a state block sets.
struct StoredSound
{
    float values[numParams] {}; // plain values, in table order, within their ranges
    std::int32_t program = 0;
    XmlElement tree;            // the block as read, so that what a later version added is saved back
};

// A plain value as the parameter takes it: within the row's range, and a whole number for a
// choice or the semitone bend range. A value that is not a finite number gives `fallback`.
float legalValue (const ParamInfo& row, float value, float fallback);

// Reads a block. `current` holds the values a parameter keeps when the block does not name
// it. Returns false, with `out` untouched, when the block is refused: no magic, no text, text
// that is not strict UTF-8 or not well-formed XML, a document type or an entity of its own, a
// block cut short, too many or too deeply nested tags, a repeated attribute, another root
// tag, or a known parameter whose value is not a finite number.
bool readState (const void* data, std::size_t size, const float* current, StoredSound& out);

// Writes a block for these values and program. With `kept` (a tree that readState accepted),
// everything it holds that this version does not know is written back unchanged.
std::vector<std::uint8_t> writeState (const float* values, std::int32_t program, const XmlElement* kept);

// The framework's text form of a byte block, as its LV2 wrapper stored a state: the byte
// count in decimal, a dot, then six bits per character, least significant bits first.
std::string toBlockText (const std::vector<std::uint8_t>& bytes);

// Reads that text form; false when it is not one (no count, a count beyond `maxBytes`).
bool fromBlockText (const char* text, std::size_t length, std::size_t maxBytes, std::vector<std::uint8_t>& bytes);

} // namespace tav::lv2
