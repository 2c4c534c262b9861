#include "AllocationCounter.h"
#include "StandalonePlayer.h"
#include "StandaloneTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// The player with a processor set for clean measuring: a bare sawtooth, an instant attack,
// full sustain and the shortest release, no chorus, drift or effects.
struct PlayerFixture : testing::Test
{
    std::unique_ptr<juce::AudioProcessor> processor = tavtest::makeProcessor();
    tav::StandalonePlayer player;
    std::vector<float> left, right;

    void SetUp() override
    {
        for (const auto& [id, value] : std::vector<std::pair<const char*, float>> {
                 { "pulse", 0.0f }, { "saw", 1.0f }, { "sub", 0.0f }, { "noise", 0.0f }, { "chorus", 0.0f },
                 { "drift", 0.0f }, { "dmix", 0.0f }, { "rmix", 0.0f }, { "ea", 0.001f }, { "es", 1.0f },
                 { "er", 0.001f }, { "cutoff", 8000.0f }, { "fenv", 0.0f } })
            tavtest::setPlain (*processor, id, value);
        player.setProcessor (processor.get());
        player.prepare (rate, block);
    }

    void TearDown() override { player.setProcessor (nullptr); }

    // One JACK cycle: its MIDI at their frames, then the device's callback, as the JACK
    // device calls them; the output is appended to left and right.
    void cycle (const juce::MidiBuffer& midi = {}, double transportBpm = 0.0, int frames = block)
    {
        std::vector<float> l ((size_t) frames), r ((size_t) frames);
        float* outs[2] = { l.data(), r.data() };
        player.jackCycleBegins (midi, frames, transportBpm);
        player.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, frames, {});
        left.insert (left.end(), l.begin(), l.end());
        right.insert (right.end(), r.begin(), r.end());
    }

    static juce::MidiBuffer noteOn (int frame, int note = 60)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), frame);
        return midi;
    }

    // The first sample from `from` on that is not silent, or -1.
    long firstSound (size_t from = 0) const
    {
        for (size_t i = from; i < left.size(); ++i)
            if (std::abs (left[i]) > 1.0e-6f)
                return (long) i;
        return -1;
    }

    // Where the sound starts after at least 400 silent samples: each arpeggiator step.
    std::vector<long> onsets() const
    {
        std::vector<long> found;
        int quiet = 400;
        for (size_t i = 0; i < left.size(); ++i)
        {
            if (std::abs (left[i]) < 1.0e-4f)
                ++quiet;
            else
            {
                if (quiet >= 400 && std::abs (left[i]) > 1.0e-3f)
                    found.push_back ((long) i);
                if (std::abs (left[i]) > 1.0e-3f)
                    quiet = 0;
            }
        }
        return found;
    }
};

TEST_F (PlayerFixture, ArpeggiatorStepFollowsTheTempoAndTheRollingTransport)
{
    struct Case
    {
        const char* what;
        double tempo;     // set on the player first
        double refused;   // then tried, and refused (0: none)
        double transport; // the JACK transport's tempo each cycle (0: not rolling)
        int arprate;      // 0 1/4, 1 1/8, ...
        double stepSamples;
    };
    const Case cases[] = {
        { "100 bpm, eighths", 100.0, 0.0, 0.0, 1, 14400.0 },
        { "150 bpm, quarters", 150.0, 0.0, 0.0, 0, 19200.0 },
        { "72.5 bpm, sixteenths", 72.5, 0.0, 0.0, 3, 60.0 / 72.5 * 0.25 * rate },
        { "the rolling transport's 90 bpm wins over 100", 100.0, 0.0, 90.0, 1, 16000.0 },
        { "400 bpm is refused", 100.0, 400.0, 0.0, 1, 14400.0 },
        { "20 bpm is refused", 100.0, 20.0, 0.0, 1, 14400.0 },
        { "not a number is refused", 100.0, std::nan (""), 0.0, 1, 14400.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        left.clear();
        right.clear();
        tavtest::setPlain (*processor, "arp", 1.0f);
        tavtest::setPlain (*processor, "arprate", (float) c.arprate);
        player.prepare (rate, block);

        ASSERT_TRUE (player.setTempo (c.tempo));
        if (c.refused != 0.0)
        {
            EXPECT_FALSE (player.setTempo (c.refused));
            EXPECT_EQ (player.getTempo(), c.tempo);
        }

        cycle (noteOn (10), c.transport);
        while (left.size() < (size_t) (c.stepSamples * 5.5))
            cycle ({}, c.transport);

        const auto at = onsets();
        ASSERT_GE (at.size(), 5u);
        // The onset found in each step may move by a few samples with the waveform's phase
        // at the step; the mean over the steps is the step length.
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_NEAR ((double) (at[i] - at[i - 1]), c.stepSamples, 8.0) << "step " << i;
        EXPECT_NEAR ((double) (at.back() - at.front()) / (double) (at.size() - 1), c.stepSamples, 1.5);

        juce::MidiBuffer off;
        off.addEvent (juce::MidiMessage::allSoundOff (1), 0);
        cycle (off);
    }
}

TEST_F (PlayerFixture, JackMidiPlaysAtItsFrame)
{
    // The note's frame within the cycle, and the cycle it comes in.
    struct Case
    {
        int frame, cycleIndex;
    };
    const Case cases[] = { { 0, 0 }, { 1, 0 }, { 100, 0 }, { 255, 0 }, { 37, 3 } };

    long reference = -1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "frame " << c.frame << " of cycle " << c.cycleIndex);
        left.clear();
        right.clear();
        player.prepare (rate, block);

        const auto midi = noteOn (c.frame);
        for (int i = 0; i < 6; ++i)
            cycle (i == c.cycleIndex ? midi : juce::MidiBuffer());
        const long onset = firstSound() - (long) c.cycleIndex * block;
        if (reference < 0)
            reference = onset - c.frame;
        EXPECT_EQ (onset - c.frame, reference);
        EXPECT_LE (reference, 1);
        EXPECT_GE (reference, 0);

        juce::MidiBuffer off;
        off.addEvent (juce::MidiMessage::allSoundOff (1), 0);
        cycle (off);
    }
}

TEST_F (PlayerFixture, CallbackAllocatesNothing)
{
    std::vector<float> l (block), r (block);
    float* outs[2] = { l.data(), r.data() };
    juce::MidiBuffer midi;
    for (int i = 0; i < 64; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + i % 40, (juce::uint8) 90), i * 4);
    player.panic();

    // Counted as on the JACK thread: operator new and the C allocator alike.
    const long before = allocationsCounted();
    countAllocationsOnThisThread (true);
    for (int i = 0; i < 50; ++i)
    {
        player.jackCycleBegins (midi, block, i % 2 == 0 ? 0.0 : 133.0);
        player.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, block, {});
        if (i == 20)
            player.panic();
    }
    countAllocationsOnThisThread (false);
    EXPECT_EQ (allocationsCounted() - before, 0);
}

TEST_F (PlayerFixture, LongerCallbacksArePlayedInPiecesWithTheirMidi)
{
    // A device that delivers four prepared blocks at once: the note at frame 700 still
    // starts at frame 700.
    cycle (noteOn (700), 0.0, 4 * block);
    const long onset = firstSound();
    EXPECT_GE (onset, 700);
    EXPECT_LE (onset, 701);
}

TEST_F (PlayerFixture, PanicSilencesAHeldNote)
{
    for (const bool panic : { false, true })
    {
        SCOPED_TRACE (panic ? "panic" : "no panic");
        left.clear();
        right.clear();
        player.prepare (rate, block);
        cycle (noteOn (0));
        for (int i = 0; i < 20; ++i)
            cycle();
        ASSERT_GT (std::abs (*std::max_element (left.begin(), left.end())), 0.01f);

        if (panic)
            player.panic();
        const size_t from = left.size();
        for (int i = 0; i < 20; ++i)
            cycle();

        // 20 ms after the request: silent with panic, still sounding without.
        float peakLater = 0.0f;
        for (size_t i = from + 960; i < left.size(); ++i)
            peakLater = std::max (peakLater, std::abs (left[i]));
        if (panic)
            EXPECT_LT (peakLater, 1.0e-4f);
        else
            EXPECT_GT (peakLater, 0.01f);

        juce::MidiBuffer off;
        off.addEvent (juce::MidiMessage::allSoundOff (1), 0);
        cycle (off);
    }
}

TEST (StandalonePlayer, PlayHeadGivesTheTempoTheTransportWinsWhileRolling)
{
    tav::StandalonePlayer player;
    ASSERT_TRUE (player.setTempo (133.0));
    const juce::MidiBuffer none;
    for (const auto& [transport, expected] : std::vector<std::pair<double, double>> { { 0.0, 133.0 }, { 87.5, 87.5 }, { 0.0, 133.0 } })
    {
        player.jackCycleBegins (none, block, transport);
        const auto position = player.getPosition();
        ASSERT_TRUE (position.hasValue());
        ASSERT_TRUE (position->getBpm().hasValue());
        EXPECT_EQ (*position->getBpm(), expected);
        EXPECT_EQ (position->getIsPlaying(), transport > 0.0);
    }
}
} // namespace
