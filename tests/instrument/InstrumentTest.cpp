// The instrument the formats share: MIDI bytes to engine calls, the tempo and value intake,
// a block cut at its events, and the factory programs.

#include "instrument/Instrument.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

// An instrument at the table's defaults, prepared for blocks of 512, with its outputs.
struct Player
{
    tav::Instrument instrument;
    std::vector<float> left = std::vector<float> (512), right = std::vector<float> (512);

    Player()
    {
        instrument.prepare (48000.0, 512, tav::Instrument::LongBlocks::inPieces);
        for (int i = 0; i < tav::numParams; ++i)
            instrument.setValue (i, tav::paramTable()[i].defaultValue);
    }

    void send (int b0, int b1, int b2, std::size_t size = 3)
    {
        const std::uint8_t bytes[] { (std::uint8_t) b0, (std::uint8_t) b1, (std::uint8_t) b2 };
        instrument.dispatch (bytes, size);
    }

    // One block of `frames` with these events, each at its position.
    struct Event
    {
        std::int64_t position;
        std::uint8_t bytes[3];
    };

    void render (int frames, std::initializer_list<Event> events)
    {
        instrument.beginBlock (left.data(), right.data(), frames);
        for (const auto& e : events)
        {
            instrument.renderUntil (e.position);
            instrument.dispatch (e.bytes, 3);
        }
        instrument.endBlock();
    }

    int activeVoices() const
    {
        int n = 0;
        for (const auto& v : instrument.engine.voices)
            n += v.active ? 1 : 0;
        return n;
    }

    bool noteHeld (int note) const
    {
        for (const auto& v : instrument.engine.voices)
            if (v.active && v.note == note && v.gate)
                return true;
        return false;
    }
};

// First sample of the block's left side that is not silent, or -1.
int firstSound (const std::vector<float>& x, int frames)
{
    for (int i = 0; i < frames; ++i)
        if (x[(std::size_t) i] != 0.0f)
            return i;
    return -1;
}

struct InstrumentTest : testing::Test, Player
{
};

} // namespace

// Every rule of the one dispatcher, from a held note 60, the bender at 0.25 and the wheel at
// 0.5. A byte with its top bit set is a status byte, never data: a message that carries one
// in a data position is malformed and leaves the engine as it was, except that a note-off
// only needs its note number.
TEST_F (InstrumentTest, DispatchFollowsOneSetOfRulesForStatusAndDataBytes)
{
    struct Case
    {
        const char* what;
        int b0, b1, b2;
        std::size_t size;
        float pitchWheel, modWheel;
        bool sustain, held60;
        int voices;
    };
    const Case cases[] = {
        { "note-on", 0x90, 64, 64, 3, 0.25f, 0.5f, false, true, 2 },
        { "note-on, any channel", 0x9f, 64, 127, 3, 0.25f, 0.5f, false, true, 2 },
        { "note-on, velocity 0 is a note-off", 0x90, 60, 0, 3, 0.25f, 0.5f, false, false, 1 },
        { "note-off", 0x80, 60, 64, 3, 0.25f, 0.5f, false, false, 1 },
        { "note-off, damaged velocity", 0x85, 60, 0xff, 3, 0.25f, 0.5f, false, false, 1 },
        { "note-off, damaged note", 0x80, 60 | 0x80, 0, 3, 0.25f, 0.5f, false, true, 1 },
        { "note-on, damaged note", 0x90, 200, 100, 3, 0.25f, 0.5f, false, true, 1 },
        { "note-on, damaged velocity", 0x90, 62, 0xff, 3, 0.25f, 0.5f, false, true, 1 },
        { "bend centre", 0xe0, 0, 64, 3, 0.0f, 0.5f, false, true, 1 },
        { "bend down, any channel", 0xe3, 0, 0, 3, -1.0f, 0.5f, false, true, 1 },
        { "bend up", 0xef, 127, 127, 3, 8191.0f / 8192.0f, 0.5f, false, true, 1 },
        { "bend, low byte damaged", 0xe0, 0x80, 0x40, 3, 0.25f, 0.5f, false, true, 1 },
        { "bend, high byte damaged", 0xe0, 0x00, 0xff, 3, 0.25f, 0.5f, false, true, 1 },
        { "bend, both damaged", 0xe7, 0xff, 0xff, 3, 0.25f, 0.5f, false, true, 1 },
        { "mod wheel", 0xb0, 1, 127, 3, 0.25f, 1.0f, false, true, 1 },
        { "mod wheel to 0, any channel", 0xb5, 1, 0, 3, 0.25f, 0.0f, false, true, 1 },
        { "mod wheel, value damaged", 0xb0, 1, 0x80, 3, 0.25f, 0.5f, false, true, 1 },
        { "controller 129 (1 with the top bit)", 0xb0, 0x81, 0x40, 3, 0.25f, 0.5f, false, true, 1 },
        { "pedal down at 64", 0xb0, 64, 64, 3, 0.25f, 0.5f, true, true, 1 },
        { "pedal up at 63", 0xb0, 64, 63, 3, 0.25f, 0.5f, false, true, 1 },
        { "pedal, value damaged", 0xb0, 64, 0xc0, 3, 0.25f, 0.5f, false, true, 1 },
        { "pedal, number damaged", 0xb0, 64 | 0x80, 127, 3, 0.25f, 0.5f, false, true, 1 },
        { "all notes off: released, ringing", 0xb0, 123, 0, 3, 0.25f, 0.5f, false, false, 1 },
        { "all sound off: silent at once", 0xb0, 120, 0, 3, 0.25f, 0.5f, false, false, 0 },
        { "all notes off, number damaged", 0xb0, 123 | 0x80, 0, 3, 0.25f, 0.5f, false, true, 1 },
        { "all sound off, number damaged", 0xb0, 120 | 0x80, 0, 3, 0.25f, 0.5f, false, true, 1 },
        { "other controller", 0xb0, 7, 100, 3, 0.25f, 0.5f, false, true, 1 },
        { "program change", 0xc0, 5, 0, 3, 0.25f, 0.5f, false, true, 1 },
        { "note-off, two bytes", 0x80, 60, 0, 2, 0.25f, 0.5f, false, true, 1 },
        { "bend, one byte", 0xe0, 0, 0, 1, 0.25f, 0.5f, false, true, 1 },
        { "nothing", 0x90, 64, 64, 0, 0.25f, 0.5f, false, true, 1 },
    };

    for (const auto& c : cases)
    {
        instrument.prepare (48000.0, 512, tav::Instrument::LongBlocks::inPieces);
        send (0x90, 60, 100);
        render (64, {});
        ASSERT_TRUE (noteHeld (60));
        ASSERT_EQ (activeVoices(), 1);
        instrument.engine.pitchWheel = 0.25f;
        instrument.engine.modWheel = 0.5f;

        send (c.b0, c.b1, c.b2, c.size);

        EXPECT_EQ (instrument.engine.pitchWheel, c.pitchWheel) << c.what;
        EXPECT_EQ (instrument.engine.modWheel, c.modWheel) << c.what;
        EXPECT_EQ (instrument.engine.sustainDown, c.sustain) << c.what;
        EXPECT_EQ (noteHeld (60), c.held60) << c.what;
        EXPECT_EQ (activeVoices(), c.voices) << c.what;
    }

    // No bytes at all are survived too.
    instrument.dispatch (nullptr, 3);

    // Whatever the two data bytes, the wheels stay within their ranges.
    for (int b1 = 0; b1 < 256; b1 += 17)
        for (int b2 = 0; b2 < 256; b2 += 5)
        {
            send (0xe0, b1, b2);
            send (0xb0, 1, b2);
            ASSERT_GE (instrument.engine.pitchWheel, -1.0f) << b1 << " " << b2;
            ASSERT_LT (instrument.engine.pitchWheel, 1.0f) << b1 << " " << b2;
            ASSERT_GE (instrument.engine.modWheel, 0.0f) << b2;
            ASSERT_LE (instrument.engine.modWheel, 1.0f) << b2;
        }
}

// An event's position decides where its note starts in the output: the block is rendered up
// to it, then the event applies. Positions outside the block are clamped into it.
TEST_F (InstrumentTest, ANoteStartsAtItsEventsPositionInTheBlock)
{
    const auto startAt = [] (std::int64_t position)
    {
        Player fresh;
        fresh.render (512, { { position, { 0x90, 69, 127 } } });
        return firstSound (fresh.left, 512);
    };

    // The first sample a note sounds after its event (the envelope's first step).
    const int lag = startAt (0);
    ASSERT_GE (lag, 0);
    ASSERT_LT (lag, 8);

    struct Case
    {
        std::int64_t position;
        int start; // -1: silent throughout the block
    };
    const Case cases[] = {
        { 0, lag },
        { 1, 1 + lag },
        { 100, 100 + lag },
        { 300, 300 + lag },
        { 511 - lag, 511 },
        { 512, -1 },    // at the block's end: after the whole block
        { 700, -1 },    // beyond it: at its end
        { -5, lag },    // before it: at its start
        { std::numeric_limits<std::int64_t>::min(), lag },
        { std::numeric_limits<std::int64_t>::max(), -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (startAt (c.position), c.start) << c.position;

    // A note held back to the block's end sounds from the next block's first samples.
    render (512, { { 512, { 0x90, 69, 127 } } });
    render (512, {});
    EXPECT_EQ (firstSound (left, 512), lag);
}

// Every engine call decays the peak meter by 0.9 when nothing sounds, so the meter counts the
// calls: events split the block, and nothing is rendered between events at one position.
TEST_F (InstrumentTest, TheBlockIsRenderedInOneCallPerSpanBetweenEvents)
{
    struct Case
    {
        std::vector<std::int64_t> positions;
        int calls;
    };
    const Case cases[] = {
        { {}, 1 },
        { { 100, 300 }, 3 },
        { { 0 }, 1 },
        { { 100, 100 }, 2 },
        { { 512 }, 1 },
        { { -5, 700 }, 1 },
        { { 1, 2, 3 }, 4 },
        { { 300, 100 }, 2 }, // out of order: nothing goes back
    };
    for (const auto& c : cases)
    {
        instrument.engine.peak = 1.0f;
        instrument.beginBlock (left.data(), right.data(), 512);
        for (const auto pos : c.positions)
        {
            instrument.renderUntil (pos);
            send (0xb0, 7, 100);
        }
        instrument.endBlock();
        EXPECT_NEAR (instrument.peak(), std::pow (0.9f, (float) c.calls), 1e-6f) << c.positions.size();
    }

    // An empty block renders nothing.
    instrument.engine.peak = 0.5f;
    render (0, { { 0, { 0x90, 60, 100 } } });
    EXPECT_EQ (instrument.peak(), 0.5f);
}

TEST_F (InstrumentTest, TakesOnlyTemposStrictlyBetween20And400)
{
    struct Case
    {
        double bpm;
        bool taken;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        { 20.0, false },
        { std::nextafter (20.0, 100.0), true },
        { 20.5, true },
        { 399.9, true },
        { std::nextafter (400.0, 0.0), true },
        { 400.0, false },
        { 1e9, false },
        { -3.0, false },
        { 0.0, false },
        { std::nan (""), false },
        { inf, false },
        { -inf, false },
    };
    for (const auto& c : cases)
    {
        instrument.engine.bpm = 120.0f;
        EXPECT_EQ (instrument.setTempo (c.bpm), c.taken) << c.bpm;
        EXPECT_EQ (instrument.engine.bpm, c.taken ? (float) c.bpm : 120.0f) << c.bpm;
    }
}

TEST_F (InstrumentTest, ValuesAreLimitedToTheirRowAndNotANumberIsTheDefault)
{
    const int cutoff = tav::paramIndex ("cutoff");
    const int arp = tav::paramIndex ("arp");
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        int index;
        float in, out;
    };
    const Case cases[] = {
        { cutoff, 440.0f, 440.0f },
        { cutoff, -5.0f, 20.0f },
        { cutoff, 1e9f, 20000.0f },
        { cutoff, std::nanf (""), 2500.0f },
        { cutoff, inf, 2500.0f },
        { cutoff, -inf, 2500.0f },
        { arp, 2.0f, 2.0f },
        { arp, 9.0f, 3.0f },
    };
    for (const auto& c : cases)
    {
        instrument.setValue (c.index, c.in);
        EXPECT_EQ (instrument.engine.settings[c.index], c.out) << c.index << " " << c.in;
    }
}

TEST_F (InstrumentTest, AProgramSetsEveryValueAndBecomesCurrent)
{
    const auto& bank = tav::presets();
    ASSERT_EQ (tav::Instrument::numPrograms(), (int) bank.size());
    const auto* table = tav::paramTable();

    for (int p = 0; p < tav::Instrument::numPrograms(); ++p)
    {
        EXPECT_STREQ (tav::Instrument::programName (p), bank[(std::size_t) p].name);

        float plain[tav::numParams];
        ASSERT_TRUE (instrument.selectProgram (p, plain));
        EXPECT_EQ (instrument.currentProgram.load(), p);

        // What the preset lists, the default elsewhere.
        for (int i = 0; i < tav::numParams; ++i)
        {
            float expected = table[i].defaultValue;
            for (const auto& [id, v] : bank[(std::size_t) p].params)
                if (std::strcmp (id, table[i].id) == 0)
                    expected = v;
            EXPECT_EQ (plain[i], expected) << bank[(std::size_t) p].name << " " << table[i].id;
        }
    }

    // Outside the bank: nothing changes.
    instrument.currentProgram = 3;
    for (const int outside : { -1, tav::Instrument::numPrograms(), std::numeric_limits<int>::max() })
    {
        float plain[tav::numParams] {};
        EXPECT_FALSE (instrument.selectProgram (outside, plain));
        EXPECT_EQ (instrument.currentProgram.load(), 3);
        EXPECT_STREQ (tav::Instrument::programName (outside), "");
    }
}

// Whichever way long blocks are rendered, a missing output or a right one sharing the left's
// samples gets what separate buffers would: a block four times the announced length, with a
// note in its last quarter.
TEST (InstrumentOutputs, ALackingOrSharedOutputGetsWhatSeparateBuffersWould)
{
    using Long = tav::Instrument::LongBlocks;
    constexpr int frames = 1024;

    enum class Wiring
    {
        separate,
        leftMissing,
        rightMissing,
        rightIsLeft,
        bothMissing
    };

    struct Rendered
    {
        std::vector<float> left = std::vector<float> (frames, 7.0f), right = std::vector<float> (frames, 7.0f);
    };

    const auto play = [] (Long mode, Wiring wiring)
    {
        tav::Instrument instrument;
        instrument.prepare (48000.0, 256, mode);
        for (int i = 0; i < tav::numParams; ++i)
            instrument.setValue (i, tav::paramTable()[i].defaultValue);

        Rendered out;
        float* left = wiring == Wiring::leftMissing || wiring == Wiring::bothMissing ? nullptr : out.left.data();
        float* right = wiring == Wiring::rightMissing || wiring == Wiring::bothMissing ? nullptr
                       : wiring == Wiring::rightIsLeft                                ? out.left.data()
                                                                                      : out.right.data();
        const std::uint8_t note[] { 0x90, 57, 120 };
        instrument.beginBlock (left, right, frames);
        instrument.renderUntil (800);
        instrument.dispatch (note, 3);
        instrument.endBlock();
        return std::make_pair (out, instrument.peak());
    };

    for (const auto mode : { Long::inPieces, Long::whole })
    {
        const auto [reference, peak] = play (mode, Wiring::separate);
        ASSERT_GT (peak, 0.0f);
        ASSERT_EQ (firstSound (reference.left, 800), -1);

        const auto [noLeft, peakNoLeft] = play (mode, Wiring::leftMissing);
        EXPECT_EQ (noLeft.right, reference.right);
        EXPECT_EQ (peakNoLeft, peak);

        const auto [noRight, peakNoRight] = play (mode, Wiring::rightMissing);
        EXPECT_EQ (noRight.left, reference.left);
        EXPECT_EQ (peakNoRight, peak);

        // The left's samples are written first, so the shared buffer ends with the right's.
        const auto [shared, peakShared] = play (mode, Wiring::rightIsLeft);
        EXPECT_EQ (shared.left, reference.right);
        EXPECT_EQ (peakShared, peak);

        const auto [none, peakNone] = play (mode, Wiring::bothMissing);
        EXPECT_EQ (peakNone, peak);
    }
}
