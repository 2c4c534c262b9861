#pragma once

// The stored state block, for every format: "VC2!", a little-endian length, the XML text and a
// zero byte, the framework's form for XML kept in a block of bytes. The standalone
// application, the VST3 and the LV2 plug-in all read and write it here.
//
// A block is outside input (a host's song, a file the user picks), so it is read completely
// and checked before anything is handed on: it is either accepted as a whole or refused with
// one line saying why. A block written by a later version loads: the values this version
// knows are read, and the tree keeps everything else (children, attributes, unknown ids) so
// that it is written back.

#include "plugin/ParamTable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tav
{

// One element of a state's XML: its tag, its attributes in order and its child elements.
// Text between elements carries nothing in a state and is not kept. Texts are UTF-8.
struct StateElement
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<StateElement> children;

    const std::string* attribute (const char* name) const;
    void setAttribute (const char* name, const std::string& value);
};

// What an accepted block holds.
struct StoredState
{
    // The plain value each parameter takes, as the block gives it (not yet limited to the
    // parameter's range): the value of the last child of the root, whatever its tag, that
    // carries the parameter's id; the table default when that child has no value or no
    // child names the parameter.
    float values[numParams] {};
    std::int32_t program = 0; // the root's program attribute; 0 without one
    StateElement tree;        // the whole block as read
};

// The bounds a block must keep, against hostile input.
namespace stateLimits
{
constexpr std::size_t maxTextBytes = 16u << 20; // a state is about 2 kB
constexpr int maxElements = 512;                // one element per parameter, about 40
constexpr int maxDepth = 32;
constexpr int maxAttributesPerElement = 256;    // ours carry two or three
} // namespace stateLimits

// Reads a block. Returns an empty string, with `out` filled, when the block is accepted;
// otherwise why it is refused (one line), with `out` untouched. A block is refused when it has
// no magic or no text; its text is not well-formed UTF-8 XML, declares a document type or
// holds a processing instruction; it breaks a limit above; an element names an attribute
// twice; its root is not <Tavik> (in any letter case); or a child of the root with a known
// parameter id has a value that is not a plain finite number.
std::string readState (const void* data, std::size_t size, StoredState& out);

// The block for a tree, written as the framework writes it: the XML declaration, one line.
std::vector<std::uint8_t> writeStateTree (const StateElement& root);

// Writes a block for these plain values (table order) and program. With `kept` (the tree of a
// block readState accepted), everything it holds is written back, with each known
// parameter's value set where it is read from; a parameter it does not name is added.
std::vector<std::uint8_t> writeState (const float* values, std::int32_t program, const StateElement* kept);

} // namespace tav
