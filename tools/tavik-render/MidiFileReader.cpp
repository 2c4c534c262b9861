#include "MidiFileReader.h"

#include <algorithm>
#include <cstdint>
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

juce::String hexByte (std::uint8_t b)
{
    return "0x" + juce::String::toHexString ((int) b).paddedLeft ('0', 2).toUpperCase();
}

// A chunk's name as text, with anything unprintable shown as '?'.
juce::String chunkName (const std::uint8_t* p)
{
    juce::String name;
    for (int i = 0; i < 4; ++i)
        name << (p[i] >= 0x20 && p[i] < 0x7f ? (char) p[i] : '?');
    return "\"" + name + "\"";
}

juce::String bytes (size_t n)
{
    return juce::String ((juce::int64) n) + (n == 1 ? " byte" : " bytes");
}

// A variable-length quantity of at most four bytes, as the format allows.
bool readVariableLength (const std::uint8_t* data, size_t& p, size_t end, std::uint32_t& value)
{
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

struct TrackReader
{
    const std::uint8_t* data;
    size_t end;
    int number;
    MidiFileReading& reading;

    juce::String at (size_t offset) const
    {
        return "track " + juce::String (number) + ", byte " + juce::String ((juce::int64) offset) + ": ";
    }

    void skipped (size_t offset, const juce::String& what)
    {
        reading.warnings.add (at (offset) + what);
        reading.damaged = true;
    }

    void cut (size_t offset, const juce::String& what)
    {
        skipped (offset, what + "; the rest of the track (" + bytes (end - offset) + ") is skipped");
    }

    juce::MidiMessageSequence read (size_t start)
    {
        std::vector<juce::MidiMessage> events;
        double tick = 0.0;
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
                for (; i < dataBytes && p < end && data[p] < 0x80; ++i)
                    message[1 + i] = data[p++];
                if (i < dataBytes)
                {
                    cut (statusAt, p >= end ? "an event cut off by the end of the track"
                                            : "an event missing a data byte (" + hexByte (data[p]) + " where one is expected)");
                    break;
                }
                running = status;
                events.emplace_back (message, 1 + dataBytes, tick);
                continue;
            }

            if (status == 0xff || status == 0xf0 || status == 0xf7)
            {
                if (status == 0xff && p < end)
                    ++p; // the meta event's type
                std::uint32_t length = 0;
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
                        events.emplace_back (data + statusAt, (int) (p + length - statusAt), tick);
                }
                else if (status == 0xf0)
                {
                    if (length > 0 && data[p + length - 1] == 0xf7)
                    {
                        juce::HeapBlock<std::uint8_t> message (length + 1);
                        message[0] = 0xf0;
                        std::copy (data + p, data + p + length, message.get() + 1);
                        events.emplace_back (message.get(), (int) length + 1, tick);
                    }
                    else
                        skipped (statusAt, "a system-exclusive message without its closing F7 is skipped");
                }
                // An F7 packet (a continuation or an escape) carries nothing the instrument plays.
                p += length;
                continue;
            }

            cut (statusAt, "a status byte " + hexByte (status) + " that has no place in a MIDI file");
            break;
        }

        // The framework's reader puts a note-off before a note-on at the same tick.
        const auto earlier = [] (const juce::MidiMessage& a, const juce::MidiMessage& b)
        {
            if (a.getTimeStamp() != b.getTimeStamp())
                return a.getTimeStamp() < b.getTimeStamp();
            return a.isNoteOff() && b.isNoteOn();
        };
        std::stable_sort (events.begin(), events.end(), earlier);

        juce::MidiMessageSequence sequence;
        for (const auto& m : events)
            sequence.addEvent (m); // in time order: each lands at the end
        return sequence;
    }
};
} // namespace

MidiFileReading readMidiFile (const void* source, size_t size, juce::MidiFile& result)
{
    const auto* data = static_cast<const std::uint8_t*> (source);
    MidiFileReading reading;
    result.clear();

    auto refuse = [&] (const juce::String& why)
    {
        result.clear();
        reading.error = why;
        reading.warnings.clear();
        return reading;
    };

    // The header, possibly inside a RIFF wrapper (an RMID file) within its first words.
    size_t p = 0;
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
    const size_t headerLength = bigEndian32 (data + p + 4);
    if (headerLength < 6)
        return refuse ("its header chunk holds " + bytes (headerLength) + ", not 6");
    if (headerLength > size - p - 8)
        return refuse ("its header chunk holds " + bytes (headerLength) + " but the file ends after "
                       + bytes (size - p - 8));

    const int type = bigEndian16 (data + p + 8);
    const int tracks = bigEndian16 (data + p + 10);
    const auto division = (short) bigEndian16 (data + p + 12);
    if (type > 2)
        return refuse ("its header gives type " + juce::String (type) + " (0, 1 or 2 expected)");
    if (type == 0 && tracks != 1)
        return refuse ("a type-0 file holds one track, and its header announces " + juce::String (tracks));

    if (division < 0)
        result.setSmpteTimeFormat (-(division >> 8), division & 0xff);
    else
        result.setTicksPerQuarterNote (division);

    p += 8 + headerLength;

    // Every chunk counts as one of the header's tracks, as the framework's reader counts them.
    int trackNumber = 0;
    for (int chunk = 1; chunk <= tracks; ++chunk)
    {
        if (p == size)
            return refuse ("its header announces " + juce::String (tracks) + " tracks but the file ends after "
                           + juce::String (chunk - 1) + " (byte " + juce::String ((juce::int64) p) + ")");
        if (size - p < 8)
            return refuse ("chunk " + juce::String (chunk) + " (byte " + juce::String ((juce::int64) p)
                           + ") is cut off inside its name and length");
        const size_t length = bigEndian32 (data + p + 4);
        const bool isTrack = bigEndian32 (data + p) == 0x4d54726b; // "MTrk"
        const juce::String what = isTrack ? "track " + juce::String (trackNumber + 1) : "chunk " + juce::String (chunk);
        if (length > size - p - 8)
            return refuse (what + " (byte " + juce::String ((juce::int64) p) + ") is cut short: its chunk holds "
                           + bytes (length) + " but the file ends after " + bytes (size - p - 8));

        if (isTrack)
        {
            TrackReader reader { data, p + 8 + length, ++trackNumber, reading };
            result.addTrack (reader.read (p + 8));
        }
        else
            reading.warnings.add ("chunk " + juce::String (chunk) + ", byte " + juce::String ((juce::int64) p) + ": named "
                                  + chunkName (data + p) + ", not \"MTrk\"; its " + bytes (length) + " are skipped");
        p += 8 + length;
    }

    if (p < size)
        return refuse (bytes (size - p) + " follow the last of the " + juce::String (tracks)
                       + " chunks its header announces (byte " + juce::String ((juce::int64) p) + ")");

    // The patterns of a type-2 file are meant one after another, as a sequencer arranges them;
    // played at once they would sound together.
    if (type == 2 && result.getNumTracks() > 1)
    {
        reading.warnings.add ("a type-2 file of " + juce::String (result.getNumTracks())
                              + " independent patterns: only the first (track 1) is played");
        juce::MidiFile first;
        first.addTrack (*result.getTrack (0));
        if (division < 0)
            first.setSmpteTimeFormat (-(division >> 8), division & 0xff);
        else
            first.setTicksPerQuarterNote (division);
        result = std::move (first);
    }
    return reading;
}

bool hasNotes (const juce::MidiFile& file)
{
    for (int t = 0; t < file.getNumTracks(); ++t)
        for (const auto* holder : *file.getTrack (t))
            if (holder->message.isNoteOn())
                return true;
    return false;
}
} // namespace tav::render
