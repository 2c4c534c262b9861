// MIDI files as bytes written by the test: damaged and crafted files through the program's
// own path, for what it says, what it plays and how long it takes.
#include "RenderTestUtils.h"

#include <cstring>
#include <ctime>
#include <string>

using namespace tavtest;

namespace
{
using Bytes = std::string;

Bytes be32 (std::uint32_t v)
{
    return { (char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v };
}

Bytes header (int type, int tracks, int division = 480)
{
    return "MThd" + be32 (6) + Bytes { 0, (char) type, 0, (char) tracks, (char) (division >> 8), (char) division };
}

Bytes chunk (const char* name, const Bytes& events)
{
    return name + be32 ((std::uint32_t) events.size()) + events;
}

Bytes track (const Bytes& events)
{
    return chunk ("MTrk", events);
}

const Bytes endOfTrack { 0, (char) 0xff, 0x2f, 0 };

// Middle C for `ticks`, starting after `delay` ticks (both below 128, one byte each).
Bytes note (int delay = 0, int ticks = 120)
{
    return Bytes { (char) delay, (char) 0x90, 60, 100, (char) ticks, (char) 0x80, 60, 0 };
}

// A whole quarter note (480 ticks, half a second at 120 bpm) as delta times of two bytes.
Bytes longNote()
{
    return Bytes { 0, (char) 0x90, 60, 100, (char) 0x83, 0x60, (char) 0x80, 60, 0 };
}

struct Render
{
    TempDir tmp;
    RunResult result;
    Wav wav;

    Render (const Bytes& file, double tail = 0.1)
    {
        const auto in = tmp / "in.mid";
        in.replaceWithData (file.data(), file.size());
        result = runTool ({ "--quiet", "--tail", juce::String (tail), in.getFullPathName(), (tmp / "out.wav").getFullPathName() });
        if (result.status == 0)
            wav = readWav (tmp / "out.wav");
    }

    juce::String errors() const { return result.err.joinIntoString ("\n"); }
};
} // namespace

// What cannot be read is refused with what is wrong and where; damage inside a track costs
// that track's rest, or one event, with a warning that says where; a file that damage leaves
// without a note is refused rather than rendered as silence.
TEST (MidiFiles, DamageIsNamedWithItsTrackAndOffset)
{
    struct Case
    {
        const char* what;
        Bytes file;
        int status;
        std::vector<const char*> mentions; // in the one error line, or in the one warning
    };

    const Bytes oneTrack = header (0, 1) + track (note() + endOfTrack);
    // The first track's events start at byte 22.
    const Case cases[] = {
        { "a text file", "hello, world, not a MIDI file", 2, { "not a standard MIDI file", "\"MThd\"" } },
        { "type 3", header (3, 1) + track (note()), 2, { "type 3" } },
        { "a type-0 file with two tracks", header (0, 2) + track (note()) + track (note()), 2, { "type-0", "2" } },
        { "a track cut short by the end of the file", oneTrack.substr (0, oneTrack.size() - 3), 2,
            { "not a standard MIDI file", "track 1 (byte 14)", "cut short" } },
        { "fewer tracks than announced", header (1, 2) + track (note() + endOfTrack), 2, { "2 tracks", "after 1" } },
        { "bytes after the last track", oneTrack + "junk", 2, { "4 bytes follow", "byte 34" } },
        { "a track starting with a data byte", header (0, 1) + track (Bytes { 0, 60, 100 } + note()), 2,
            { "no notes left", "track 1, byte 23", "data byte (0x3C)" } },
        { "a second track starting with a data byte", header (1, 2) + track (note() + endOfTrack) + track (Bytes { 0, 60, 100 } + note()), 0,
            { "track 2, byte 43", "data byte", "rest of the track (10 bytes)" } },
        { "a note missing its velocity", header (0, 1) + track (note() + Bytes { 0, (char) 0x90, 60, (char) 0x80, 60, 0 }), 0,
            { "track 1, byte 31", "missing a data byte" } },
        { "a meta event running past its track", header (0, 1) + track (note() + Bytes { 0, (char) 0xff, 0x01, 20, 'a' }), 0,
            { "track 1, byte 31", "meta event cut off" } },
        { "a sysex without its end, then a note", header (0, 1) + track (Bytes { 0, (char) 0xf0, 3, 0x7e, 0x7f, 0x09 } + note() + endOfTrack), 0,
            { "track 1, byte 23", "closing F7" } },
        { "a status byte of the wire, not of files", header (0, 1) + track (note() + Bytes { 0, (char) 0xf8 } + note()), 0,
            { "track 1, byte 31", "0xF8" } },
        { "a chunk that is not a track", header (1, 2) + track (note() + endOfTrack) + chunk ("MTrx", note()), 0,
            { "chunk 2, byte 34", "\"MTrx\"" } },
        { "a tempo event of one byte", header (0, 1) + track (Bytes { 0, (char) 0xff, 0x51, 1, 0x07 } + note() + endOfTrack), 0,
            { "track 1, byte 23", "tempo event of 1 byte" } },
        { "a type-2 file", header (2, 2) + track (note() + endOfTrack) + track (note() + endOfTrack), 0,
            { "type-2", "only the first" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const Render r (c.file);
        EXPECT_EQ (r.result.status, c.status);
        ASSERT_EQ (r.result.err.size(), 1) << r.errors();
        EXPECT_TRUE (r.result.err[0].startsWith (c.status == 0 ? "tavik-render: warning: " : "tavik-render: ")) << r.errors();
        for (const auto* m : c.mentions)
            EXPECT_TRUE (r.result.err[0].contains (m)) << "no \"" << m << "\" in: " << r.errors();
        if (c.status == 0)
        {
            EXPECT_GT (r.wav.audio.getMagnitude (0, r.wav.audio.getNumSamples()), 0.01f) << "the notes that remain play";
        }
    }
}

// A sound file plays as before, without a word.
TEST (MidiFiles, ASoundFileGivesNoWarning)
{
    const Render r (header (1, 2) + track (Bytes { 0, (char) 0xff, 0x51, 3, 0x07, (char) 0xa1, 0x20 } + endOfTrack)
                    + track (Bytes { 0, (char) 0xf0, 3, 0x7e, 0x7f, (char) 0xf7 } + note() + Bytes { 0, 0x3e, 100, 120, 0x3e, 0 } + endOfTrack));
    EXPECT_EQ (r.result.status, 0);
    EXPECT_TRUE (r.result.err.isEmpty()) << r.errors();
}

// The length of the render shows what was played: a short tempo event leaves the file at
// 120 bpm instead of taking its tempo from the bytes after it, and a type-2 file plays its
// first pattern, not its longest.
TEST (MidiFiles, WhatIsSkippedDoesNotChangeTheTiming)
{
    struct Case
    {
        const char* what;
        Bytes file;
        int frames;
    };
    const Case cases[] = {
        { "a tempo event of one byte", header (0, 1) + track (Bytes { 0, (char) 0xff, 0x51, 1, 0x07 } + longNote() + endOfTrack), 24000 + 4800 },
        { "a type-2 file", header (2, 2) + track (note() + endOfTrack) + track (longNote() + endOfTrack), 6000 + 4800 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const Render r (c.file);
        ASSERT_EQ (r.result.status, 0) << r.errors();
        EXPECT_EQ (r.wav.audio.getNumSamples(), c.frames);
    }
}

// Files crafted to be slow to read or to play are read and rendered as quickly as their
// size allows.
TEST (MidiFiles, CraftedFilesTakeNoLongerThanTheirSize)
{
    Bytes tempoTrack;
    for (int i = 0; i < 160000; ++i)
        tempoTrack += Bytes { 1, (char) 0xff, 0x51, 3, 0x07, (char) 0xa1, 0x20 };
    Bytes chord;
    for (int i = 0; i < 60000; ++i)
        chord += Bytes { 0, (char) 0x90, (char) (36 + i % 48), 100, 0, (char) 0x80, (char) (36 + i % 48), 0 };

    struct Case
    {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        { "160 000 tempo events in each of two tracks",
            header (1, 3) + track (tempoTrack + endOfTrack) + track (tempoTrack + endOfTrack) + track (note() + endOfTrack) },
        { "120 000 note events at one tick", header (0, 1) + track (chord + endOfTrack) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Processor time, not wall time, so a busy machine does not fail it: adding the events
        // one by one took 12 and 16 s here, reading them in order well under one second.
        const auto start = std::clock();
        const Render r (c.file);
        const double took = (double) (std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ (r.result.status, 0) << r.errors();
        EXPECT_LT (took, 3.0);
    }
}

// Every kind of event a file delivers reaches the instrument as the file holds it, in order, at
// its position in its block, several at one position among them, and none twice or never.
TEST (MidiFiles, EveryEventReachesItsBlockWithItsBytesInOrder)
{
    struct Seen
    {
        juce::int64 sample;
        std::vector<std::uint8_t> bytes;
        bool operator== (const Seen& o) const { return sample == o.sample && bytes == o.bytes; }
    };
    struct Log : tav::render::BlockSource
    {
        std::vector<Seen> seen;
        void prepare (double, int) override {}
        void process (tav::render::AudioBlock& out, const tav::render::BlockEvent* events, size_t n, std::int64_t position,
            double) override
        {
            for (size_t e = 0; e < n; ++e)
            {
                EXPECT_GE (events[e].position, 0);
                EXPECT_LT (events[e].position, out.getNumSamples());
                seen.push_back ({ position + events[e].position, events[e].message->bytes });
            }
            out.clear();
        }
    };

    // At 480 ticks per quarter and 120 bpm a tick is 50 samples at 48 kHz; blocks of 512.
    const juce::uint8 sysex[] { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    const std::vector<std::pair<juce::MidiMessage, int>> events {
        { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
        { juce::MidiMessage::noteOn (2, 64, (juce::uint8) 90), 0 },
        { juce::MidiMessage::programChange (1, 5), 0 },
        { juce::MidiMessage::controllerEvent (1, 64, 127), 17 },
        { juce::MidiMessage::channelPressureChange (3, 40), 17 },
        { juce::MidiMessage (sysex, (int) sizeof (sysex)), 17 },
        { juce::MidiMessage::pitchWheel (1, 12000), 300 },
        { juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), 300 },
        { juce::MidiMessage::aftertouchChange (1, 60, 20), 511 },
    };
    std::vector<juce::MidiMessage> track;
    std::vector<Seen> expected;
    for (const auto& [message, tick] : events)
    {
        track.push_back (at (message, tick));
        expected.push_back ({ (juce::int64) tick * 50, { message.getRawData(), message.getRawData() + message.getRawDataSize() } });
    }

    tav::render::Options options;
    options.tailSeconds = 0.1;
    const auto score = tavtest::makeScore (makeMidi (480, { track }), options.sampleRate, 0.0);
    Log log;
    ASSERT_EQ (tav::render::renderScore (log, score, options, [] (const tav::render::AudioBlock&) {}, {}),
        tav::render::RenderEnd::complete);
    EXPECT_TRUE (log.seen == expected);
    ASSERT_EQ (log.seen.size(), expected.size());
    for (size_t e = 0; e < expected.size(); ++e)
        EXPECT_EQ (log.seen[e].sample, expected[e].sample) << "event " << e;
}
