/*
 * Parses a Standard MIDI File in memory, bare or inside a RIFF wrapper, into MidiFile. Damage it
 * can step over becomes warnings; a broken structure refuses the whole file with one error.
 * readMidiFile checks the header and walks as many chunks as the header announces. It hands each
 * MTrk chunk to TrackReader, which decodes delta times, running status, channel, meta and
 * system-exclusive events into messages with absolute ticks. TrackReader adds its warnings to the
 * shared MidiFileReading and marks it damaged.
 */
#include "MidiFileReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tav::render
{
namespace
{
std::uint32_t bigEndian32 (const std::uint8_t* p)
{
    return (std::uint32_t) p[0] << 24 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 8 | p[3];
}

std::uint16_t bigEndian16 (const std::uint8_t* p)
{
    return (std::uint16_t) (p[0] << 8 | p[1]);
}

std::string hexByte (std::uint8_t b)
{
    char text[8];
    std::snprintf (text, sizeof (text), "0x%02X", (unsigned) b);
    return text;
}

// A chunk's name as text, with anything unprintable shown as '?'.
std::string chunkName (const std::uint8_t* p)
{
    std::string name;
    for (int i = 0; i < 4; ++i)
        name += (p[i] >= 0x20 && p[i] < 0x7f ? (char) p[i] : '?');
    return "\"" + name + "\"";
}

std::string bytes (size_t n)
{
    return std::to_string (n) + (n == 1 ? " byte" : " bytes");
}

// A variable-length quantity of at most four bytes, as the format allows.
bool readVariableLength (const std::uint8_t* data, size_t& p, size_t end, std::uint32_t& value)
{
    // Seven bits per byte, most significant first; a set top bit means more bytes follow. Example:
    // 0x81 0x00 gives 128. False when the data ends, or when a fourth byte still has its top bit
    // set; p is left past the bytes taken.
    value = 0;
    for (int i = 0; i < 4 && p < end; ++i)
    {
        const auto b = data[p++];
        value = value << 7 | (b & 0x7fu);
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// end is one past the track's last byte; number counts only MTrk chunks.
struct TrackReader
{
    const std::uint8_t* data;
    size_t end;
    int number;
    MidiFileReading& reading;

    std::string at (size_t offset) const
    {
        return "track " + std::to_string (number) + ", byte " + std::to_string (offset) + ": ";
    }

    void skipped (size_t offset, const std::string& what)
    {
        reading.warnings.push_back (at (offset) + what);
        reading.damaged = true;
    }

    void cut (size_t offset, const std::string& what)
    {
        // The skipped count runs from the offset of the failed event to the end of the track.
        skipped (offset, what + "; the rest of the track (" + bytes (end - offset) + ") is skipped");
    }

    std::vector<MidiMessage> read (size_t start)
    {
        std::vector<MidiMessage> events;
        double tick = 0.0;
        // Only channel messages set running, so meta and system-exclusive events between them
        // leave it as it was.
        std::uint8_t running = 0;
        size_t p = start;

        while (p < end)
        {
            const size_t eventStart = p;
            std::uint32_t delta = 0;
            if (! readVariableLength (data, p, end, delta))
            {
                cut (eventStart, p >= end ? "a delta time cut off by the end of the track" : "a delta time longer than four bytes");
                break;
            }
            tick += delta;
            if (p >= end)
            {
                cut (eventStart, "a delta time with no event after it");
                break;
            }

            const size_t statusAt = p;
            std::uint8_t status = data[p];
            // Under running status the byte is not consumed, so it is read as the first data byte.
            if (status < 0x80)
            {
                if (running == 0)
                {
                    cut (statusAt, "a data byte (" + hexByte (status) + ") where a status byte is expected");
                    break;
                }
                status = running;
            }
            else
                ++p;

            if (status < 0xf0)
            {
                // Program change and channel pressure carry one data byte, the others two.
                const int dataBytes = (status & 0xe0) == 0xc0 ? 1 : 2;
                std::uint8_t message[3] = { status, 0, 0 };
                int i = 0;
                // A byte with its top bit set is a status, not data, and ends the message early.
                for (; i < dataBytes && p < end && data[p] < 0x80; ++i)
                    message[1 + i] = data[p++];
                if (i < dataBytes)
                {
                    cut (statusAt, p >= end ? "an event cut off by the end of the track"
                                            : "an event missing a data byte (" + hexByte (data[p]) + " where one is expected)");
                    break;
                }
                running = status;
                // The message holds the status and exactly dataBytes more, even when running
                // status supplied the status.
                events.push_back ({ tick, std::vector<std::uint8_t> (message, message + 1 + dataBytes) });
                continue;
            }

            if (status == 0xff || status == 0xf0 || status == 0xf7)
            {
                // A meta event has a type byte before its length; system-exclusive goes straight
                // to the length.
                if (status == 0xff && p < end)
                    ++p; // the meta event's type
                std::uint32_t length = 0;
                // The length is compared with what is left rather than added to p, so a huge
                // length cannot overflow.
                if (p >= end || ! readVariableLength (data, p, end, length) || length > end - p)
                {
                    cut (statusAt, status == 0xff ? "a meta event cut off by the end of the track"
                                                  : "a system-exclusive message cut off by the end of the track");
                    break;
                }

                if (status == 0xff)
                {
                    // A tempo event holds three bytes; read from fewer, it would take its tempo
                    // from whatever follows.
                    if (data[statusAt + 1] == 0x51 && length != 3)
                        skipped (statusAt, "a tempo event of " + bytes (length) + " (3 expected) is ignored");
                    else
                        events.push_back ({ tick, std::vector<std::uint8_t> (data + statusAt, data + p + length) });
                }
                else if (status == 0xf0)
                {
                    // Kept as F0 followed by the data, whose last byte is the closing F7; the
                    // length bytes are dropped. Example: F0 03 43 10 F7 gives F0 43 10 F7.
                    if (length > 0 && data[p + length - 1] == 0xf7)
                    {
                        std::vector<std::uint8_t> message (length + 1);
                        message[0] = 0xf0;
                        std::copy (data + p, data + p + length, message.begin() + 1);
                        events.push_back ({ tick, std::move (message) });
                    }
                    else
                        skipped (statusAt, "a system-exclusive message without its closing F7 is skipped");
                }
                // An F7 packet (a continuation or an escape) carries nothing the instrument plays.
                p += length;
                continue;
            }

            // Reached for F1 to FE; none of these can appear in a track.
            cut (statusAt, "a status byte " + hexByte (status) + " that has no place in a MIDI file");
            break;
        }

        // A note-off goes before a note-on at the same tick.
        const auto earlier = [] (const MidiMessage& a, const MidiMessage& b)
        {
            if (a.tick != b.tick)
                return a.tick < b.tick;
            return a.isNoteOff() && b.isNoteOn();
        };
        // A stable sort keeps the file's own order for every other pair at the same tick.
        std::stable_sort (events.begin(), events.end(), earlier);
        return events;
    }
};
} // namespace

MidiFileReading readMidiFile (const void* source, size_t size, MidiFile& result)
{
    const auto* data = static_cast<const std::uint8_t*> (source);
    MidiFileReading reading;
    result = MidiFile();

    // A refusal clears the result and the warnings, so the caller sees the error alone.
    auto refuse = [&] (const std::string& why)
    {
        result = MidiFile();
        reading.error = why;
        reading.warnings.clear();
        return reading;
    };

    // The header, possibly inside a RIFF wrapper (an RMID file) within its first words.
    size_t p = 0;
    // An RMID file has "MThd" after its RIFF words; it is looked for in steps of four bytes, up to
    // byte 32.
    if (size >= 4 && bigEndian32 (data) == 0x52494646) // "RIFF"
        for (size_t at = 4; at + 4 <= size && at <= 32; at += 4)
            if (bigEndian32 (data + at) == 0x4d546864) // "MThd"
            {
                p = at;
                break;
            }
    if (size < p + 4 || bigEndian32 (data + p) != 0x4d546864)
        return refuse ("it does not start with \"MThd\"");
    if (size < p + 8)
        return refuse ("the file ends inside its header");
    // A header longer than 6 bytes is accepted, and its extra bytes are skipped below.
    const size_t headerLength = bigEndian32 (data + p + 4);
    if (headerLength < 6)
        return refuse ("its header chunk holds " + bytes (headerLength) + ", not 6");
    if (headerLength > size - p - 8)
        return refuse ("its header chunk holds " + bytes (headerLength) + " but the file ends after "
                       + bytes (size - p - 8));

    const int type = bigEndian16 (data + p + 8);
    const int tracks = bigEndian16 (data + p + 10);
    // Read as signed, since the format gives a negative division for SMPTE time.
    const auto division = (short) bigEndian16 (data + p + 12);
    if (type > 2)
        return refuse ("its header gives type " + std::to_string (type) + " (0, 1 or 2 expected)");
    if (type == 0 && tracks != 1)
        return refuse ("a type-0 file holds one track, and its header announces " + std::to_string (tracks));

    result.timeFormat = division;

    p += 8 + headerLength;

    // Every chunk counts as one of the header's tracks, as the framework's reader counts them.
    int trackNumber = 0;
    // The loop counts chunks, not tracks, so a chunk that is not MTrk still uses one of the
    // announced slots.
    for (int chunk = 1; chunk <= tracks; ++chunk)
    {
        if (p == size)
            return refuse ("its header announces " + std::to_string (tracks) + " tracks but the file ends after "
                           + std::to_string (chunk - 1) + " (byte " + std::to_string (p) + ")");
        if (size - p < 8)
            return refuse ("chunk " + std::to_string (chunk) + " (byte " + std::to_string (p)
                           + ") is cut off inside its name and length");
        const size_t length = bigEndian32 (data + p + 4);
        const bool isTrack = bigEndian32 (data + p) == 0x4d54726b; // "MTrk"
        const std::string what = isTrack ? "track " + std::to_string (trackNumber + 1) : "chunk " + std::to_string (chunk);
        if (length > size - p - 8)
            return refuse (what + " (byte " + std::to_string (p) + ") is cut short: its chunk holds "
                           + bytes (length) + " but the file ends after " + bytes (size - p - 8));

        if (isTrack)
        {
            // The track ends at its chunk's end, which was checked above to lie within the file.
            TrackReader reader { data, p + 8 + length, ++trackNumber, reading };
            result.tracks.push_back (reader.read (p + 8));
        }
        else
            reading.warnings.push_back ("chunk " + std::to_string (chunk) + ", byte " + std::to_string (p) + ": named "
                                        + chunkName (data + p) + ", not \"MTrk\"; its " + bytes (length) + " are skipped");
        p += 8 + length;
    }

    // Bytes after the announced chunks refuse the file rather than being skipped.
    if (p < size)
        return refuse (bytes (size - p) + " follow the last of the " + std::to_string (tracks)
                       + " chunks its header announces (byte " + std::to_string (p) + ")");

    // The patterns of a type-2 file are meant one after another, as a sequencer arranges them;
    // played at once they would sound together.
    if (type == 2 && result.tracks.size() > 1)
    {
        reading.warnings.push_back ("a type-2 file of " + std::to_string (result.tracks.size())
                                    + " independent patterns: only the first (track 1) is played");
        result.tracks.resize (1);
    }
    return reading;
}

bool hasNotes (const MidiFile& file)
{
    // True at the first note-on in any track.
    for (const auto& track : file.tracks)
        for (const auto& m : track)
            if (m.isNoteOn())
                return true;
    return false;
}
} // namespace tav::render
