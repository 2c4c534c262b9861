/*
 * Drives the engine's note-on, note-off, sustain and all-notes-off calls and checks the eight-slot
 * voice array it keeps: which slot a note takes, when a slot is stolen, how a restarted voice
 * keeps its running state, and how the pedal defers release. Each test builds its own engine with
 * makeEngine and reads voice fields directly, sometimes writing envelope levels or stages first to
 * set up the case. The last test feeds two engines the same calls and compares their voices after
 * rendering in long blocks versus sample by sample.
 */
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// Scans the eight slots in index order and returns the first active one playing note, or -1; an
// inactive slot whose note field still holds the number is not matched.
int voiceIndexOf (const tav::Engine& e, int note)
{
    for (int i = 0; i < 8; ++i)
        if (e.voices[i].active && e.voices[i].note == note)
            return i;
    return -1;
}
} // namespace

TEST (VoiceAllocation, FreeVoicesInOrderAndReuseOfTheSameNote)
{
    auto e = makeEngine();
    e->noteOn (60, 1.0f);
    e->noteOn (62, 1.0f);
    EXPECT_EQ (voiceIndexOf (*e, 60), 0);
    EXPECT_EQ (voiceIndexOf (*e, 62), 1);

    // The same note twice: one voice, restarted; one note-off releases it.
    e->voices[0].env.level = 0.5f;
    e->voices[0].env.stage = tav::EnvStage::Sustain;
    // Level and stage were forced just above so the checks can tell a restart (stage back to
    // Attack, level kept at 0.5) from a fresh voice starting at zero.
    e->noteOn (60, 0.5f);
    EXPECT_EQ (voiceIndexOf (*e, 60), 0);
    EXPECT_EQ (activeVoices (*e), 2);
    EXPECT_EQ (e->voices[0].env.stage, tav::EnvStage::Attack);
    EXPECT_EQ (e->voices[0].env.level, 0.5f); // the attack continues from the present level
    EXPECT_EQ (e->voices[0].velocity, 0.5f);
    e->noteOff (60);
    EXPECT_EQ (e->voices[0].env.stage, tav::EnvStage::Release);
    EXPECT_FALSE (e->voices[0].gate);
}

// Eight voices sounding; some released with the given levels; which voice does a ninth note take?
TEST (VoiceAllocation, StealingOrder)
{
    // released lists up to two voice indices to note-off, -1 meaning none; levels then overwrite
    // each voice's envelope level, so the choice rests on these numbers alone.
    struct Case
    {
        const char* name;
        int released[2];
        float levels[8];
        bool pedalHold; // release the two voices with the pedal down instead
        int expected;
    };
    const Case cases[] = {
        { "quietest released", { 2, 5 }, { .9f, .9f, .3f, .9f, .9f, .1f, .9f, .9f }, false, 5 },
        { "tie to the lower voice", { 2, 5 }, { .9f, .9f, .2f, .9f, .9f, .2f, .9f, .9f }, false, 2 },
        { "released beats louder held", { 6, -1 }, { .0f, .0f, .0f, .0f, .0f, .0f, .9f, .0f }, false, 6 },
        { "all held: the oldest", { -1, -1 }, { .5f, .5f, .5f, .5f, .5f, .5f, .5f, .5f }, false, 0 },
        { "pedal-held is not released", { 3, -1 }, { .5f, .5f, .5f, .0f, .5f, .5f, .5f, .5f }, true, 0 },
        { "pedal-held may be the oldest", { 0, -1 }, { .0f, .5f, .5f, .5f, .5f, .5f, .5f, .5f }, true, 0 },
    };

    // Example: in "quietest released" voices 2 and 5 are released at 0.3 and 0.1, so the ninth
    // note takes 5; with both at 0.2 the lower index, 2, wins. With the pedal down the released
    // voices count as held, so voice 0, the oldest, is taken.
    for (const auto& c : cases)
    {
        auto e = makeEngine();
        for (int i = 0; i < 8; ++i)
            e->noteOn (60 + i, 1.0f);
        if (c.pedalHold)
            e->setSustain (true);
        for (int r : c.released)
            if (r >= 0)
                e->noteOff (60 + r);
        for (int i = 0; i < 8; ++i)
            e->voices[i].env.level = c.levels[i];

        e->noteOn (80, 1.0f);
        EXPECT_EQ (voiceIndexOf (*e, 80), c.expected) << c.name;
        // The count stays at 8 because the stolen slot is reused rather than a slot being freed.
        EXPECT_EQ (activeVoices (*e), 8) << c.name;
    }
}

TEST (VoiceAllocation, NinthHeldKeyTakesTheFirstKeysVoice)
{
    auto e = makeEngine();
    for (int i = 0; i < 9; ++i)
        e->noteOn (50 + i, 1.0f);
    // Nine keys on eight slots: the ninth key, 58, takes slot 0 from key 50, the oldest held.
    EXPECT_EQ (voiceIndexOf (*e, 58), 0);
    EXPECT_EQ (voiceIndexOf (*e, 50), -1);

    // Releasing the first key finds no voice.
    e->noteOff (50);
    // Key 50 no longer owns a voice, so its note-off matches nothing and every gate stays open.
    for (const auto& v : e->voices)
        EXPECT_TRUE (v.gate);
}

TEST (VoiceAllocation, SustainPedal)
{
    auto e = makeEngine();
    e->noteOn (60, 1.0f);
    e->setSustain (true);
    e->noteOff (60);
    const auto& v = e->voices[0];
    // Under the pedal a note-off closes the gate and marks the voice sustained, but the envelope
    // keeps its stage; it is still Attack since nothing was rendered.
    EXPECT_TRUE (v.sustained);
    EXPECT_FALSE (v.gate);
    EXPECT_EQ (v.env.stage, tav::EnvStage::Attack);

    // Repeated pedal-down messages change nothing.
    e->setSustain (true);
    EXPECT_TRUE (v.sustained);

    // Pressing it again restarts the same voice and clears sustained...
    e->noteOn (60, 1.0f);
    EXPECT_EQ (voiceIndexOf (*e, 60), 0);
    EXPECT_FALSE (v.sustained);
    EXPECT_TRUE (v.gate);
    // ...so the pedal's release leaves it alone.
    e->setSustain (false);
    EXPECT_TRUE (v.gate);
    EXPECT_EQ (v.env.stage, tav::EnvStage::Attack);

    // Released under the pedal, then the pedal goes up: release starts.
    e->setSustain (true);
    // Note-off under the pedal, then pedal up: the sustained flag clears and release begins; a
    // second pedal-up finds nothing left to release.
    e->noteOff (60);
    e->setSustain (false);
    EXPECT_FALSE (v.sustained);
    EXPECT_EQ (v.env.stage, tav::EnvStage::Release);
    e->setSustain (false);
    EXPECT_EQ (v.env.stage, tav::EnvStage::Release);
}

TEST (VoiceAllocation, AllNotesOffSoftAndHard)
{
    auto e = makeEngine();
    makeDry (*e);
    // A long release so the soft stop is still audible 4800 samples later.
    setParam (*e, "er", 5.0f);
    e->noteOn (60, 1.0f);
    e->noteOn (64, 1.0f);
    e->setSustain (true);
    render (*e, 2400);

    // Soft stop: lifts the pedal and moves both voices to Release while they stay active.
    e->allNotesOff (false);
    EXPECT_FALSE (e->sustainDown);
    EXPECT_EQ (activeVoices (*e), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (e->voices[i].env.stage, tav::EnvStage::Release);
    // Fading with the long release, still audible.
    auto out = render (*e, 4800);
    EXPECT_GT (rms (out, 2400), 0.01);
    EXPECT_EQ (activeVoices (*e), 2);

    // Hard stop: frees every voice at once, the next block is exact silence and filter state is
    // zeroed, while lastNote still holds 64, the last key played.
    e->allNotesOff (true);
    EXPECT_EQ (activeVoices (*e), 0);
    out = render (*e, 256);
    for (float x : out)
        EXPECT_EQ (x, 0.0f);
    EXPECT_EQ (e->voices[0].ladder[0], 0.0f);
    EXPECT_EQ (e->lastNote, 64);
}

TEST (VoiceAllocation, NoteOffForANoteNeverPlayedDoesNothing)
{
    auto e = makeEngine();
    e->noteOn (60, 1.0f);
    e->noteOff (61);
    e->noteOff (61);
    EXPECT_TRUE (e->voices[0].gate);
    // keysDown counts held keys; the repeated note-off for an unplayed key must not lower it.
    EXPECT_EQ (e->keysDown, 1) << "key 60 is still down";
}

TEST (VoiceAllocation, RestartKeepsTheWaveformGoing)
{
    auto e = makeEngine();
    e->noteOn (60, 1.0f);
    render (*e, 1000);
    // Copied by value so the fields can be compared after the restart; only startStamp should
    // move.
    const tav::Voice before = e->voices[0];
    e->noteOn (60, 0.5f);
    const auto& v = e->voices[0];
    EXPECT_EQ (v.phase, before.phase);
    EXPECT_EQ (v.subSign, before.subSign);
    EXPECT_EQ (v.rng, before.rng);
    EXPECT_EQ (v.ladder[3], before.ladder[3]);
    EXPECT_EQ (v.env.level, before.env.level);
    EXPECT_GT (v.startStamp, before.startStamp);
}

// Rendering a stretch in one call or sample by sample leaves every voice in the same state,
// with voices starting, stealing and ending inside the calls (arpeggiator, short release).
TEST (VoiceAllocation, CallLengthDoesNotChangeTheVoices)
{
    std::unique_ptr<tav::Engine> engines[2] = { makeEngine(), makeEngine() };
    for (auto& e : engines)
    {
        setParam (*e, "arp", 3.0f);
        setParam (*e, "arprange", 2.0f);
        setParam (*e, "arprate", 5.0f);
        setParam (*e, "er", 0.5f); // long enough that later steps steal released voices
        e->bpm = 399.0f;
        setParam (*e, "noise", 0.5f);
        setParam (*e, "hpf", 0.3f);
        setParam (*e, "ldelay", 0.5f);
        setParam (*e, "glide", 0.05f);
        for (int k : { 40, 47, 52, 55, 59, 62, 64 })
            e->noteOn (k, 0.7f);
    }
    std::vector<float> l (12000), r (12000);
    // Each of four passes renders 12000 samples, as one call into engines[0] and as 12000
    // one-sample calls into engines[1]; audio is overwritten since only voice state is compared.
    for (int block = 0; block < 4; ++block)
    {
        engines[0]->process (l.data(), r.data(), 12000);
        for (int i = 0; i < 12000; ++i)
            engines[1]->process (l.data() + i, r.data() + i, 1);
    }
    for (int i = 0; i < 8; ++i)
    {
        const auto& a = engines[0]->voices[i];
        const auto& b = engines[1]->voices[i];
        EXPECT_EQ (a.active, b.active) << i;
        EXPECT_EQ (a.note, b.note) << i;
        EXPECT_EQ (a.phase, b.phase) << i;
        EXPECT_EQ (a.rng, b.rng) << i;
        EXPECT_EQ (a.env.level, b.env.level) << i;
        EXPECT_EQ (a.env.stage, b.env.stage) << i;
        EXPECT_EQ (a.ladder[0], b.ladder[0]) << i;
        EXPECT_EQ (a.hpfState, b.hpfState) << i;
        EXPECT_EQ (a.driftValue, b.driftValue) << i;
        EXPECT_EQ (a.startStamp, b.startStamp) << i;
    }
    // A startCounter above 50 shows the arpeggiator really started many notes, so starts and
    // steals inside calls were exercised.
    EXPECT_GT (engines[0]->startCounter, 50u);
}
