#pragma once

#include "RenderTool.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tav::render
{
// Reads the bytes of a standard MIDI file into tracks of timed messages, checking its
// structure as it goes, so that whatever is wrong can be named with the track and the byte
// offset where it was found.
//
// What cannot be read past refuses the file: no header, an unknown type, a chunk that runs
// past the end of the file, fewer chunks than the header announces, bytes after the last
// one. Damage inside a track costs only what it must, with a warning: a data byte where a
// status byte is expected, a delta time or an event cut off by the end of its chunk, or a
// status byte that has no place in a file ends the track there; an event missing a data
// byte, a tempo event that is not three bytes long, a system-exclusive message without its
// closing F7 and a chunk that is not a track are skipped. A type-2 file keeps its first
// pattern only.
//
// Each track's messages keep running status across meta and system-exclusive events, and a
// note-off goes before a note-on at the same tick; meta events keep their bytes,
// system-exclusive messages are F0, the data and F7.
struct MidiFileReading
{
    std::string error;                 // empty when the file was read
    std::vector<std::string> warnings; // one line each: what was skipped or cut, and where
    bool damaged = false;              // something in a track was skipped or cut short
};

MidiFileReading readMidiFile (const void* data, size_t size, MidiFile& result);

// True when some track holds a note-on with a velocity above 0.
bool hasNotes (const MidiFile& file);
} // namespace tav::render
