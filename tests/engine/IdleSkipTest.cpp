#include "EngineTestUtils.h"
#include "engine/Chorus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

using namespace tavtest;

namespace
{
bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}

// Two engines fed the same settings and events, one with the silent path and one
// without; every block's output and the state that carries over are compared bit for bit.
struct Pair
{
    std::unique_ptr<tav::Engine> fast = makeEngine();
    std::unique_ptr<tav::Engine> full = makeEngine();
    std::vector<float> l1, r1, l2, r2;
    int blockIndex = 0;

    Pair()
    {
        full->skipWhenIdle = false;
    }

    void apply (const std::function<void (tav::Engine&)>& f)
    {
        f (*fast);
        f (*full);
    }

    void set (const char* id, float value)
    {
        apply ([&] (tav::Engine& e)
            { setParam (e, id, value); });
    }

    // Renders n samples in blocks whose lengths cycle through a fixed list, so calls of
    // 1 sample and calls that straddle the chorus line's wrap both occur.
    void render (int n, const std::string& what)
    {
        static constexpr int sizes[] = { 256, 1, 7, 64, 1000, 3, 512, 33 };
        for (int done = 0; done < n;)
        {
            const int len = std::min (sizes[blockIndex++ % 8], n - done);
            l1.assign ((size_t) len, 9.0f);
            r1.assign ((size_t) len, 9.0f);
            l2.assign ((size_t) len, -9.0f);
            r2.assign ((size_t) len, -9.0f);
            fast->process (l1.data(), r1.data(), len);
            full->process (l2.data(), r2.data(), len);
            for (int j = 0; j < len; ++j)
            {
                ASSERT_TRUE (sameBits (l1[(size_t) j], l2[(size_t) j]) && sameBits (r1[(size_t) j], r2[(size_t) j]))
                    << what << ": sample " << done + j << " differs: " << l1[(size_t) j] << " vs " << l2[(size_t) j];
            }
            done += len;
            ASSERT_NO_FATAL_FAILURE (compareState (what + ", after sample " + std::to_string (done)));
        }
    }

    void compareState (const std::string& what) const
    {
        const tav::Engine& a = *fast;
        const tav::Engine& b = *full;
        const float pairs[][2] = { { a.smoothLogCutoff, b.smoothLogCutoff }, { a.smoothReso, b.smoothReso },
            { a.smoothSub, b.smoothSub }, { a.smoothNoise, b.smoothNoise }, { a.smoothGain, b.smoothGain },
            { a.smoothPwm, b.smoothPwm }, { a.smoothHpf, b.smoothHpf }, { a.smoothBend, b.smoothBend },
            { a.lfoPhase, b.lfoPhase }, { a.chorusPhase, b.chorusPhase }, { a.chorusLp[0], b.chorusLp[0] },
            { a.chorusLp[1], b.chorusLp[1] }, { a.peak, b.peak } };
        for (size_t i = 0; i < std::size (pairs); ++i)
            ASSERT_TRUE (sameBits (pairs[i][0], pairs[i][1])) << what << ": state " << i << " differs";
        ASSERT_EQ (a.chorusLine.writePos, b.chorusLine.writePos) << what;
    }

    // The echo's and the reverb's moving state, once the silent engine has made the calls
    // it held back (a call that may sound makes them).
    void compareEffects (const std::string& what) const
    {
        const auto& ea = fast->echo;
        const auto& eb = full->echo;
        const auto& ra = fast->reverb;
        const auto& rb = full->reverb;
        std::vector<std::pair<float, float>> pairs { { ea.wowPhase, eb.wowPhase }, { ea.flutterPhase, eb.flutterPhase },
            { ea.delaySmooth, eb.delaySmooth }, { ea.feedbackSmooth, eb.feedbackSmooth }, { ea.mixSmooth, eb.mixSmooth },
            { ea.enableSmooth, eb.enableSmooth }, { ra.gainSmooth, rb.gainSmooth }, { ra.mixSmooth, rb.mixSmooth },
            { ra.enabledSmooth, rb.enabledSmooth }, { ra.inputGain, rb.inputGain }, { ra.preDelaySmooth, rb.preDelaySmooth } };
        for (int k = 0; k < stonefield::reverb::Engine::numLines; ++k)
            pairs.emplace_back (ra.modPhase[k], rb.modPhase[k]);
        for (size_t i = 0; i < pairs.size(); ++i)
            ASSERT_TRUE (sameBits (pairs[i].first, pairs[i].second)) << what << ": effect state " << i << " differs";

        ASSERT_EQ (ea.lineL.writePos, eb.lineL.writePos) << what;
        ASSERT_EQ (ra.lines[7].writePos, rb.lines[7].writePos) << what;
        ASSERT_EQ (ra.diffusers[3].writePos, rb.diffusers[3].writePos) << what;
        ASSERT_EQ (ra.preDelay[0].writePos, rb.preDelay[0].writePos) << what;
        using Quiet = stonefield::fxmath::GoingQuiet;
        for (const auto& [qa, qb] : { std::pair<const Quiet&, const Quiet&> { ea, eb }, std::pair<const Quiet&, const Quiet&> { ra, rb } })
        {
            ASSERT_EQ (qa.gridPos, qb.gridPos) << what;
            ASSERT_EQ (qa.quietSamples, qb.quietSamples) << what;
            ASSERT_EQ (qa.skippedSamples, qb.skippedSamples) << what;
            ASSERT_EQ (qa.asleep, qb.asleep) << what;
        }
    }

    // Renders silence until both effects of the silent engine sleep.
    void renderUntilTheEffectsSleep (const std::string& what)
    {
        for (int waited = 0; ! (fast->echo.asleep && fast->reverb.asleep); waited += 4800)
        {
            ASSERT_LT (waited, 40 * 48000) << what << ": the effects never fell asleep";
            ASSERT_NO_FATAL_FAILURE (render (4800, what));
        }
    }
};
} // namespace

TEST (IdleSkip, SilenceRendersTheSameBitsAsTheFullLoop)
{
    Pair p;
    p.set ("er", 0.02f);
    p.set ("hpf", 0.3f);

    p.render (4000, "silence from the start");
    const auto silentAtStart = p.fast->silentSamples;
    EXPECT_EQ (silentAtStart, 4000);
    EXPECT_EQ (p.full->silentSamples, 0);

    // A chord, released; its chorus tail then dies in silent calls.
    p.apply ([] (tav::Engine& e)
        { e.noteOn (48, 0.9f); e.noteOn (55, 0.7f); e.noteOn (64, 1.0f); });
    p.render (6000, "chord");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (48); e.noteOff (55); e.noteOff (64); });
    p.render (20000, "release and a long silence");
    EXPECT_EQ (activeVoices (*p.fast), 0);
    EXPECT_GT (p.fast->silentSamples, silentAtStart + 15000);

    // Notes again after the long silence, and again after a gap shorter than the line.
    p.apply ([] (tav::Engine& e)
        { e.noteOn (60, 0.8f); });
    p.render (3000, "note after a long silence");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (60); });
    p.render (2500, "release");
    p.apply ([] (tav::Engine& e)
        { e.noteOn (67, 0.5f); });
    p.render (1500, "note after a short silence");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (67); });

    // Chorus modes changed while idle, and off and on again with a tail still in its line.
    for (const float mode : { 2.0f, 3.0f, 0.0f, 1.0f, 3.0f, 0.0f })
    {
        p.set ("chorus", mode);
        p.render (2100, "chorus " + std::to_string (mode) + " while idle");
    }
    p.set ("chorus", 2.0f);
    p.apply ([] (tav::Engine& e)
        { e.noteOn (50, 1.0f); });
    p.render (3000, "note in chorus II");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (50); });
    p.set ("chorus", 0.0f); // off while the line still holds the note
    p.render (5000, "release with the chorus off");
    p.set ("chorus", 1.0f); // on again: the old line content must still be read
    p.render (5000, "chorus on again after silence");

    // Smoothed values moving during silence, then heard by a note.
    p.set ("volume", -20.0f);
    p.set ("hpf", 0.8f);
    p.set ("cutoff", 300.0f);
    p.set ("reso", 0.9f);
    p.render (700, "smoothers moving in silence");
    p.apply ([] (tav::Engine& e)
        { e.pitchWheel = 0.5f; });
    p.render (300, "bend moving in silence");
    p.apply ([] (tav::Engine& e)
        { e.noteOn (45, 1.0f); });
    p.render (4000, "note after the smoothers moved");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (45); });

    // The arpeggiator switched on and off around silence, with echo and reverb tails.
    p.set ("dmix", 0.6f);
    p.set ("rmix", 0.6f);
    p.set ("arp", 1.0f);
    p.render (2000, "arpeggiator on with no keys");
    p.apply ([] (tav::Engine& e)
        { e.noteOn (60, 1.0f); e.noteOn (64, 1.0f); });
    p.render (12000, "arpeggio");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (60); e.noteOff (64); });
    p.set ("arp", 0.0f);
    p.render (30000, "echo and reverb tails after the arpeggio");

    EXPECT_EQ (p.full->silentSamples, 0);
}

TEST (IdleSkip, ChorusSilenceMatchesTheFullStep)
{
    // From a line loaded with a signal and a low-pass in motion, silent spans of every
    // mode give the full step's output and state, and reach the quiet state.
    for (const float mode : { 1.0f, 2.0f, 3.0f })
    {
        tav::DelayLine lineA, lineB;
        tav::prepareChorus (lineA, 44100.0f);
        const auto setup = tav::chorusSetup (mode, 44100.0f, lineA);
        const auto length = (std::uint32_t) lineA.buffer.size();
        tav::ChorusState a { 0.3f, 0.0f, 0.0f, 0 };
        float l, r;
        for (int j = 0; j < 3000; ++j)
            tav::chorusStep (setup, lineA.buffer.data(), length, a, 0.6f, std::sin (0.05f * (float) j), l, r);
        lineB = lineA;
        tav::ChorusState b = a;
        std::uint32_t zeroRun = 0;
        tav::PhaseJump jump;

        std::vector<float> fastL (2000), fastR (2000);
        int spans = 0;
        for (int done = 0; done < 6000; done += 1000, ++spans)
        {
            tav::chorusSilence (setup, lineA.buffer.data(), length, a, 0.6f, zeroRun, jump, fastL.data(), fastR.data(), 1000);
            for (int j = 0; j < 1000; ++j)
            {
                tav::chorusStep (setup, lineB.buffer.data(), length, b, 0.6f, 0.0f, l, r);
                ASSERT_TRUE (sameBits (l, fastL[(size_t) j]) && sameBits (r, fastR[(size_t) j]))
                    << "mode " << mode << ", sample " << done + j;
            }
            ASSERT_TRUE (sameBits (a.phase, b.phase) && sameBits (a.lpLeft, b.lpLeft) && sameBits (a.lpRight, b.lpRight))
                << "mode " << mode << ", span " << spans;
            ASSERT_EQ (a.writePos, b.writePos);
        }
        EXPECT_EQ (zeroRun, length);
        EXPECT_EQ (a.lpLeft, 0.0f);
    }
}

TEST (IdleSkip, SleepingEffectsHeldBackCatchUpBitForBit)
{
    // While the echo and the reverb sleep through silence, the silent engine holds their
    // calls back and makes them at once later: before a note, when a setting of theirs or
    // the tempo moves, after many samples, and at prepare. Output and state match the
    // engine that calls them every time. (The room outlasts the echo here; for a room that
    // falls asleep while the echo still sounds, see ARoomAsleepWakesForTheEchoRepeats.)
    Pair p;
    p.set ("dmix", 0.5f);
    p.set ("dfb", 0.2f);
    p.set ("dsync", 5.0f);
    p.set ("rmix", 0.5f);
    p.set ("rdecay", 2.5f);
    p.set ("er", 0.02f);

    auto note = [&p] (int key, const std::string& what)
    {
        p.apply ([key] (tav::Engine& e) { e.noteOn (key, 0.9f); });
        p.render (2000, what);
        p.apply ([key] (tav::Engine& e) { e.noteOff (key); });
        p.render (1000, what + ", released");
        p.compareEffects (what);
    };
    note (60, "a first note");
    ASSERT_NO_FATAL_FAILURE (p.renderUntilTheEffectsSleep ("the first tails"));
    const auto skippedAsleep = p.full->echo.skippedSamples;

    p.render (30000, "silence with the effects asleep");
    EXPECT_GT (p.full->echo.skippedSamples, skippedAsleep + 29000) << "the effects slept through it";
    ASSERT_NO_FATAL_FAILURE (note (62, "a note after the effects slept"));
    ASSERT_NO_FATAL_FAILURE (p.renderUntilTheEffectsSleep ("the second tails"));

    // Their settings and the tempo moving while they sleep: the smoothers glide in silence.
    p.render (5000, "asleep again");
    p.set ("rmix", 0.2f);
    p.render (5000, "the room's level moved");
    p.set ("dmix", 0.9f);
    p.set ("rdecay", 3.5f);
    p.render (5000, "the echo's level and the room's size moved");
    p.apply ([] (tav::Engine& e) { e.bpm = 97.0f; });
    p.render (5000, "the tempo moved");
    p.set ("dsync", 2.0f);
    p.render (5000, "the echo's time moved");
    ASSERT_NO_FATAL_FAILURE (note (64, "a note after settings moved in silence"));
    ASSERT_NO_FATAL_FAILURE (p.renderUntilTheEffectsSleep ("the third tails"));

    // Longer than the effects are ever owed in one go, then prepare with calls owed.
    p.render (1200000, "a long silence");
    ASSERT_NO_FATAL_FAILURE (note (65, "a note after a long silence"));
    ASSERT_NO_FATAL_FAILURE (p.renderUntilTheEffectsSleep ("the fourth tails"));
    p.render (10000, "silence before prepare");
    p.apply ([] (tav::Engine& e) { e.prepare (44100.0, 512); });
    ASSERT_NO_FATAL_FAILURE (p.compareEffects ("prepare"));
    p.render (10000, "silence after prepare");
    ASSERT_NO_FATAL_FAILURE (note (67, "a note after prepare"));
}

TEST (IdleSkip, ARoomAsleepWakesForTheEchoRepeats)
{
    // A room far shorter than the echo falls asleep before the first repeat arrives, while
    // no voice sounds any more. The repeats must wake it as they wake it in the engine that
    // renders every sample, with the same bits.
    Pair p;
    p.apply ([] (tav::Engine& e)
        { e.bpm = 60.0f; });
    p.set ("dmix", 0.6f);
    p.set ("dsync", 6.0f); // two beats: 2 s
    p.set ("dfb", 0.6f);
    p.set ("rmix", 0.6f);
    p.set ("rdecay", 0.2f);
    p.set ("er", 0.05f);
    p.apply ([] (tav::Engine& e)
        { e.noteOn (57, 1.0f); });
    p.render (4800, "the note");
    p.apply ([] (tav::Engine& e)
        { e.noteOff (57); });
    p.render (86400, "the note's release, before the first repeat");
    EXPECT_EQ (activeVoices (*p.fast), 0);
    EXPECT_TRUE (p.fast->reverb.asleep) << "the room sleeps when the first repeat comes";
    EXPECT_FALSE (p.fast->echo.asleep);
    const auto silentBefore = p.fast->silentSamples;
    p.render (7 * 48000, "the echo's repeats");
    EXPECT_EQ (p.fast->silentSamples, silentBefore + 7 * 48000) << "no voice sounded under the repeats";
    ASSERT_NO_FATAL_FAILURE (p.compareEffects ("the echo's repeats"));
}
