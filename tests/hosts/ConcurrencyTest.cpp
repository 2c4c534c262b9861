// The audio thread renders blocks with notes while the message thread does what hosts and
// the editor do at the same time: automation, program changes, saving and restoring state,
// notes from the on-screen keyboard, and reading the peak and the program. Built with
// ThreadSanitizer this also proves there is no data race between the two threads.

#include "instrument/StateCodec.h"
#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
struct AudioResult
{
    bool finite = true;
    float peak = 0.0f;
    double energy = 0.0;
    int blocks = 0;
};

TEST (Concurrency, RenderingWhileTheMessageThreadChangesEverything)
{
    SableProcessor processor;
    const double rate = 48000.0;
    const int block = 256;
    const int numBlocks = 2500; // about 13 s of audio
    processor.prepareToPlay (rate, block);

    juce::MemoryBlock savedState;
    processor.setCurrentProgram (9);
    processor.getStateInformation (savedState);
    processor.setCurrentProgram (0);
    // A learned controller, moved by the audio thread and delivered by the message thread.
    processor.controllerLearning.learn (tav::paramIndex ("reso"));

    // The audio thread renders at least numBlocks and goes on until the message thread has
    // done all its rounds, so the two overlap however the machine schedules them.
    const int numRounds = 400;
    std::atomic<bool> messageDone { false };
    AudioResult result;

    std::thread audio ([&]
        {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        midi.ensureSize (512);
        std::minstd_rand rng (7);

        for (int b = 0; b < numBlocks || ! messageDone; ++b)
        {
            midi.clear();
            // A chord every eight blocks, released four blocks later; now and then a long
            // system-exclusive message and a controller.
            const int note = 36 + (int) (rng() % 48);
            if (b % 8 == 0)
                for (int k : { 0, 4, 7 })
                    midi.addEvent (juce::MidiMessage::noteOn (1 + (b / 8) % 16, note + k, (juce::uint8) 100), (int) (rng() % block));
            if (b % 8 == 4)
                midi.addEvent (juce::MidiMessage::allNotesOff (1), (int) (rng() % block));
            if (b % 16 == 3)
            {
                const juce::uint8 sysex[] { 0xf0, 0x7d, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xf7 };
                midi.addEvent (sysex, (int) sizeof (sysex), 0);
                midi.addEvent (juce::MidiMessage::pitchWheel (1, (int) (rng() % 16384)), block / 2);
            }

            if (b % 4 == 1)
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 21, b % 128), block / 3);

            processor.processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                {
                    const float x = buffer.getSample (ch, i);
                    if (! std::isfinite (x))
                        result.finite = false;
                    result.peak = std::max (result.peak, std::abs (x));
                    result.energy += (double) x * x;
                }
            ++result.blocks;
        } });

    // The message thread: this thread created the message manager.
    std::minstd_rand rng (11);
    auto& params = processor.getParameters();
    int rounds = 0;
    float peakSeen = 0.0f;

    while (rounds < numRounds)
    {
        switch (rng() % 6)
        {
            case 0:
                processor.setCurrentProgram ((int) (rng() % 34) - 1);
                break;
            case 1:
                for (int i = 0; i < 8; ++i)
                {
                    auto* p = params[(int) (rng() % (unsigned) params.size())];
                    p->beginChangeGesture();
                    p->setValueNotifyingHost ((float) (rng() % 1001) / 1000.0f);
                    p->endChangeGesture();
                }
                break;
            case 2:
            {
                juce::MemoryBlock state;
                processor.getStateInformation (state);
                EXPECT_GT (state.getSize(), 8u);
                break;
            }
            case 3:
                processor.setStateInformation (savedState.getData(), (int) savedState.getSize());
                break;
            case 4:
            {
                const int note = 48 + (int) (rng() % 24);
                processor.keyboardState.noteOn (1, note, 0.8f);
                processor.keyboardState.noteOff (1, note, 0.0f);
                break;
            }
            default:
                processor.controllerLearning.deliverMoves();
                peakSeen = std::max (peakSeen, processor.outputPeak.load());
                EXPECT_GE (processor.getCurrentProgram(), -1);
                break;
        }
        ++rounds;
        std::this_thread::yield();
    }

    messageDone = true;
    audio.join();

    EXPECT_GE (result.blocks, numBlocks);
    EXPECT_TRUE (result.finite);
    EXPECT_LE (result.peak, 1.0f);
    EXPECT_GT (result.energy, 0.0);
    EXPECT_TRUE (std::isfinite (peakSeen));
    EXPECT_LE (peakSeen, 1.0f);
}

// A host may restore a state on a thread of its own while the editor's timer, on the message
// thread, reads what the controller map has to say about it (entries it skipped): the text
// crosses whole, and the two threads never touch it at once.
TEST (Concurrency, TheMapsMessageCrossesFromTheHostsThreadToTheEditor)
{
    SableProcessor processor;

    // States whose maps name parameters the instrument lacks, each a different one.
    std::vector<juce::MemoryBlock> states;
    for (const char* unknown : { "wobble", "flutter", "a-parameter-with-a-much-longer-name-than-the-others" })
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        tav::StoredState stored;
        ASSERT_EQ (tav::readState (block.getData(), block.getSize(), stored), "");
        tav::StateElement map { "CONTROLLERS", {}, {} };
        map.children.push_back ({ "CC", { { "number", "75" }, { "param", unknown } }, {} });
        stored.tree.children.push_back (map);
        const auto bytes = tav::writeStateTree (stored.tree);
        states.emplace_back (bytes.data(), bytes.size());
    }

    std::atomic<bool> done { false };
    std::thread host ([&]
        {
            for (int round = 0; round < 300; ++round)
            {
                const auto& state = states[(size_t) round % states.size()];
                processor.setStateInformation (state.getData(), (int) state.getSize());
            }
            done = true; });

    int reads = 0;
    while (! done || reads < 10)
    {
        const auto text = processor.controllerLearning.getMessage();
        ++reads;
        EXPECT_TRUE (text.isEmpty() || text.contains ("wobble") || text.contains ("flutter") || text.contains ("much-longer-name"))
            << text;
        std::this_thread::yield();
    }
    host.join();
    const auto last = processor.controllerLearning.getMessage();
    EXPECT_TRUE (last.contains ("wobble") || last.contains ("flutter") || last.contains ("much-longer-name")) << last;
}
} // namespace
