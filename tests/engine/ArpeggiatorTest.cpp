/*
 * Checks the arpeggiator's note order, step timing in samples, hold latch, release, tempo and mode
 * changes, and key counting by rendering the engine one sample at a time. `runArp` records each
 * voice start by watching `startCounter` change across a single-sample `process` call and pairing
 * it with `lastNote`, and `notesOf` keeps just the notes. `arpEngine` sets up every test at 1/16
 * with a chosen mode and octave range, so most expectations count in multiples of 6000 samples.
 */
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// One voice start: the sample index it happened at (shifted by `runArp`'s `from`) and the note
// `lastNote` held right after it.
struct Started
{
    int sample, note;
};

// Renders sample by sample and lists every voice start (sample index and note).
std::vector<Started> runArp (tav::Engine& e, int samples, int from = 0)
{
    std::vector<Started> s;
    float l, r;
    for (int i = 0; i < samples; ++i)
    {
        // Only one sample is processed per call, so a change in `startCounter` pins a start to
        // exactly sample `i`; two starts in the same sample would be recorded once.
        const auto before = e.startCounter;
        e.process (&l, &r, 1);
        if (e.startCounter != before)
            s.push_back ({ from + i, e.lastNote });
    }
    return s;
}

std::vector<int> notesOf (const std::vector<Started>& s)
{
    std::vector<int> n;
    for (const auto& x : s)
        n.push_back (x.note);
    return n;
}

// Mode 1 is up, 2 down and 3 up-down, as the `Orders` cases show; range 0 plays one octave, 1 two
// and 2 three.
std::unique_ptr<tav::Engine> arpEngine (float mode, float range = 0.0f)
{
    auto e = makeEngine();
    setParam (*e, "arp", mode);
    setParam (*e, "arprange", range);
    setParam (*e, "arprate", 3.0f); // 1/16: 6000 samples at 120 bpm
    return e;
}
} // namespace

TEST (Arpeggiator, Orders)
{
    struct Case
    {
        const char* name;
        float mode, range;
        std::vector<int> keys;
        std::vector<int> expected;
    };
    // Up-down does not repeat its ends (60 64 67 64 60 ...), so two notes simply alternate and one
    // note repeats. Octave copies above 127 are dropped, so 120 and 125 with range 2 play alone,
    // and down with range 2 from 60 gives 84, 72, 60.
    const Case cases[] = {
        { "up", 1.0f, 0.0f, { 60, 64, 67 }, { 60, 64, 67, 60, 64, 67, 60, 64 } },
        { "down", 2.0f, 0.0f, { 60, 64, 67 }, { 67, 64, 60, 67, 64, 60, 67, 64 } },
        { "up-down", 3.0f, 0.0f, { 60, 64, 67 }, { 60, 64, 67, 64, 60, 64, 67, 64 } },
        { "up two octaves", 1.0f, 1.0f, { 60, 64, 67 }, { 60, 64, 67, 72, 76, 79, 60, 64 } },
        { "sorted whatever the order", 1.0f, 0.0f, { 67, 60, 64 }, { 60, 64, 67, 60, 64, 67, 60, 64 } },
        { "octaves above 127 left out", 1.0f, 2.0f, { 120, 125 }, { 120, 125, 120, 125, 120, 125, 120, 125 } },
        { "up-down with two notes", 3.0f, 0.0f, { 60, 62 }, { 60, 62, 60, 62, 60, 62, 60, 62 } },
        { "up-down with one note", 3.0f, 0.0f, { 60 }, { 60, 60, 60, 60, 60, 60, 60, 60 } },
        { "down three octaves", 2.0f, 2.0f, { 60 }, { 84, 72, 60, 84, 72, 60, 84, 72 } },
    };
    for (const auto& c : cases)
    {
        auto e = arpEngine (c.mode, c.range);
        for (int k : c.keys)
            e->noteOn (k, 0.9f);
        // 8 * 6000 - 1 samples end just before the ninth step at 48000, so exactly eight starts
        // are listed.
        EXPECT_EQ (notesOf (runArp (*e, 8 * 6000 - 1)), c.expected) << c.name;
    }
}

TEST (Arpeggiator, TimingInSamples)
{
    auto e = arpEngine (1.0f);
    e->noteOn (60, 0.5f);
    e->noteOn (64, 0.5f);
    float l, r;
    std::vector<Started> starts;
    int releasedAt = -1;
    // 18000 samples hold steps at 0, 6000 and 12000 but stop before 18000, hence exactly three
    // starts.
    for (int i = 0; i < 18000; ++i)
    {
        const auto before = e->startCounter;
        e->process (&l, &r, 1);
        if (e->startCounter != before)
            starts.push_back ({ i, e->lastNote });
        const auto* v = voiceFor (*e, 60);
        // Only the first sample at which note 60's voice has its gate down is recorded.
        if (releasedAt < 0 && v != nullptr && ! v->gate)
            releasedAt = i;
    }
    ASSERT_EQ (starts.size(), 3u);
    EXPECT_EQ (starts[0].sample, 0) << "the first step plays at once";
    EXPECT_EQ (starts[1].sample, 6000);
    EXPECT_EQ (starts[2].sample, 12000);
    EXPECT_EQ (releasedAt, 3000) << "each note lasts half a step";
    // The arpeggiated voice takes the key's velocity, and `keysDown` still counts both physical
    // keys.
    EXPECT_EQ (e->voices[0].velocity, 0.5f);
    EXPECT_EQ (e->keysDown, 2);
}

TEST (Arpeggiator, HoldAndChordReplacement)
{
    auto e = arpEngine (1.0f);
    setParam (*e, "arphold", 1.0f);
    for (int k : { 60, 64, 67 })
        e->noteOn (k, 1.0f);
    for (int k : { 60, 64, 67 })
        e->noteOff (k);
    // With hold on, releasing every key leaves the chord latched, so three steps still play it.
    EXPECT_EQ (notesOf (runArp (*e, 3 * 6000 - 1)), (std::vector<int> { 60, 64, 67 })) << "latched after release";

    // A key after all keys were up replaces the chord.
    e->noteOn (62, 1.0f);
    EXPECT_EQ (e->held, (std::vector<int> { 62 }));

    // Keys added while one is still down extend it.
    e->noteOff (62);
    for (int k : { 60, 64, 67 })
        e->noteOn (k, 1.0f);
    e->noteOff (64);
    e->noteOff (67);
    // 60 is still down when 69 arrives, so 69 is appended; 64 and 67 stay in `held` although their
    // keys were released.
    e->noteOn (69, 1.0f);
    EXPECT_EQ (e->held, (std::vector<int> { 60, 64, 67, 69 }));
}

TEST (Arpeggiator, ReleasingAllKeysStopsWithinOneSample)
{
    auto e = arpEngine (1.0f);
    e->noteOn (60, 1.0f);
    e->noteOn (64, 1.0f);
    runArp (*e, 1000);
    ASSERT_TRUE (voiceFor (*e, 60)->gate);
    e->noteOff (60);
    e->noteOff (64);
    // A single one-sample call must be enough to see that no key is down, clear every gate and
    // reset the step state checked below.
    runArp (*e, 1);
    for (const auto& v : e->voices)
        EXPECT_FALSE (v.gate);
    EXPECT_EQ (e->arpNote, -1);
    EXPECT_LT (e->arpCounter, 0.0f);
    EXPECT_EQ (e->arpPos, -1);
}

TEST (Arpeggiator, SwitchingOffEmptiesTheList)
{
    auto e = arpEngine (1.0f);
    setParam (*e, "arphold", 1.0f);
    e->noteOn (60, 1.0f);
    runArp (*e, 100);
    setParam (*e, "arp", 0.0f);
    // The switch to 0 takes effect in the next `process` call, which clears even a latched list
    // and releases the sounding note.
    runArp (*e, 1);
    EXPECT_TRUE (e->held.empty());
    EXPECT_EQ (e->arpNote, -1);
    EXPECT_FALSE (e->voices[0].gate);
    // A key now plays directly.
    e->noteOn (62, 1.0f);
    EXPECT_NE (voiceFor (*e, 62), nullptr);
}

TEST (Arpeggiator, TempoChangeFiresOneStepWithoutABurst)
{
    struct Case
    {
        int elapsed;
        int nextAfterChange; // samples from the change to the following step
    };
    // 1/4 at 60 bpm is 48000 samples; at 240 bpm 12000.
    const Case cases[] = { { 30000, 12000 }, { 20000, 12000 - 8001 } };
    for (const auto& c : cases)
    {
        auto e = arpEngine (1.0f);
        setParam (*e, "arprate", 0.0f);
        e->bpm = 60.0f;
        e->noteOn (60, 1.0f);
        runArp (*e, c.elapsed + 1);
        // The `elapsed + 1` samples include the start at sample 0, after which `arpCounter` has
        // counted `elapsed` samples.
        EXPECT_FLOAT_EQ (e->arpCounter, (float) c.elapsed);
        e->bpm = 240.0f;
        const auto starts = runArp (*e, 14000);
        ASSERT_GE (starts.size(), 2u) << c.elapsed;
        EXPECT_EQ (starts[0].sample, 0) << c.elapsed;
        EXPECT_EQ (starts[1].sample - starts[0].sample, c.nextAfterChange) << c.elapsed;
    }
}

TEST (Arpeggiator, ModeChangeKeepsThePosition)
{
    auto e = arpEngine (1.0f);
    for (int k : { 60, 64, 67, 71 })
        e->noteOn (k, 1.0f);
    // Up with four keys plays indices 0 and 1, leaving the position at 2.
    EXPECT_EQ (notesOf (runArp (*e, 6000 * 2 - 1)), (std::vector<int> { 60, 64 }));
    setParam (*e, "arp", 2.0f);
    // Position 2 in DOWN is the mirrored index 1.
    EXPECT_EQ (notesOf (runArp (*e, 6000)), (std::vector<int> { 64 }));
}

TEST (Arpeggiator, MoreThan64NotesAndPedal)
{
    auto e = arpEngine (1.0f, 2.0f);
    setParam (*e, "arprate", 5.0f);
    for (int k = 0; k < 128; ++k)
        e->noteOn (k, 1.0f);
    // `held` stops at 64 entries while `keysDown` counts all 128 keys; the following 48000 samples
    // at 1/32 over three octaves only have to run.
    EXPECT_EQ (e->held.size(), 64u);
    EXPECT_EQ (e->keysDown, 128);
    runArp (*e, 48000);

    // A pedal-held arpeggio note keeps ringing after its half-step release.
    auto f = arpEngine (1.0f);
    f->setSustain (true);
    f->noteOn (60, 1.0f);
    // 4000 samples pass the first step's release at 3000 but stop before the second step at 6000.
    runArp (*f, 4000);
    const auto* v = voiceFor (*f, 60);
    ASSERT_NE (v, nullptr);
    EXPECT_TRUE (v->sustained);
    EXPECT_NE (v->env.stage, tav::EnvStage::Release);
}

TEST (Arpeggiator, AllNotesOffEmptiesTheList)
{
    for (bool hard : { false, true })
    {
        auto e = arpEngine (1.0f);
        setParam (*e, "arphold", 1.0f);
        e->noteOn (60, 1.0f);
        e->noteOn (64, 1.0f);
        runArp (*e, 100);
        ASSERT_GE (e->arpNote, 0);
        e->allNotesOff (hard);
        EXPECT_TRUE (e->held.empty());
        EXPECT_EQ (e->arpNote, -1);
        EXPECT_EQ (e->arpPos, -1);
        EXPECT_EQ (e->keysDown, 0);
        for (const auto& v : e->voices)
            EXPECT_FALSE (v.gate);
        // 12000 samples would hold two steps if anything were still latched.
        EXPECT_TRUE (runArp (*e, 12000).empty());
    }
}

// The latch is replaced by the first key after all keys are up, so the count of keys down
// must follow the keys themselves: a doubled note-on (two controllers, or a host sending
// it twice) is one key, and a note-off for a key that is not down changes nothing.
TEST (Arpeggiator, KeyCountFollowsDistinctKeysWithHold)
{
    struct Key
    {
        bool down;
        int note;
    };
    struct Case
    {
        const char* name;
        float arpBefore; // arp setting while the first keys arrive
        std::vector<Key> keys;
        int keysDown;
        std::vector<int> heldAfterNewKey; // after pressing 72 with arp and hold on
    };
    // In the stray case 60 is still down when 72 arrives, so 72 extends the latch. In "released
    // twice" the second note-off of 60 changes nothing and 64 stays down, so `keysDown` is 1 and
    // the chord is extended.
    const Case cases[] = {
        { "doubled note-on, one note-off", 1.0f, { { true, 60 }, { true, 60 }, { false, 60 } }, 0, { 72 } },
        { "doubled chord, released", 1.0f,
            { { true, 60 }, { true, 64 }, { true, 60 }, { true, 64 }, { false, 60 }, { false, 64 } }, 0, { 72 } },
        { "stray note-off while a key is down", 1.0f, { { true, 60 }, { false, 62 } }, 1, { 60, 72 } },
        { "released twice", 1.0f, { { true, 60 }, { true, 64 }, { false, 60 }, { false, 60 } }, 1, { 60, 64, 72 } },
        { "doubled while the arpeggiator was off", 0.0f, { { true, 60 }, { true, 60 }, { false, 60 } }, 0, { 72 } },
    };
    for (const auto& c : cases)
    {
        auto e = arpEngine (c.arpBefore);
        setParam (*e, "arphold", 1.0f);
        for (const auto& k : c.keys)
        {
            if (k.down)
                e->noteOn (k.note, 1.0f);
            else
                e->noteOff (k.note);
            // Ten samples after each event let the arpeggiator see each change before the next.
            runArp (*e, 10);
        }
        EXPECT_EQ (e->keysDown, c.keysDown) << c.name;

        // In the last case the keys arrived with the arpeggiator off; turning it on here shows
        // that the count kept then still decides whether 72 replaces the latch.
        setParam (*e, "arp", 1.0f);
        runArp (*e, 10);
        e->noteOn (72, 1.0f);
        EXPECT_EQ (e->held, c.heldAfterNewKey) << c.name;
    }
}
