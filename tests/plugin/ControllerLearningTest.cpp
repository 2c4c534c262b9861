// A learned controller through the real processor: the sound follows at once on the audio
// thread, the parameter follows through the host-notifying path on the message thread, and
// the map travels in the processor's state.

#include "instrument/StateCodec.h"
#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// The framework's own step of its message loop (Linux), which it does not declare in a header.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{

int param (const char* id) { return tav::paramIndex (id); }

// Records every change the processor announces to its host, and on which thread it came.
struct HostListener : juce::AudioProcessorListener
{
    struct Change
    {
        int index;
        float value;
        bool onMessageThread;
    };
    std::vector<Change> changes;
    int gestures = 0;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        changes.push_back ({ index, value, juce::MessageManager::getInstance()->isThisTheMessageThread() });
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestures; }
};

struct ControllerLearningTest : testing::Test
{
    std::unique_ptr<SableProcessor> processor = std::make_unique<SableProcessor>();
    HostListener host;

    void SetUp() override
    {
        processor->prepareToPlay (48000.0, 256);
        processor->addListener (&host);
    }
    void TearDown() override { processor->removeListener (&host); }

    // One block on a thread of its own, as a host's audio thread runs it.
    void playOnAudioThread (std::initializer_list<std::array<int, 3>> messages)
    {
        std::thread audio ([&]
            {
                juce::AudioBuffer<float> buffer (2, 256);
                juce::MidiBuffer midi;
                int at = 0;
                for (const auto& m : messages)
                {
                    const juce::uint8 bytes[] { (juce::uint8) m[0], (juce::uint8) m[1], (juce::uint8) m[2] };
                    midi.addEvent (bytes, 3, at++);
                }
                processor->processBlock (buffer, midi);
            });
        audio.join();
    }

    float plain (const char* id) { return processor->parameters.getRawParameterValue (id)->load(); }
};

// The timer that hands moves to the host looks often only while a controller is turned: at rest
// it slows, and slower still with no map, so an idle instance barely wakes the message thread.
TEST_F (ControllerLearningTest, TheTimerLooksOftenOnlyWhileAControllerTurns)
{
    auto& learning = processor->controllerLearning;
    // The message loop for a while, its timers with it.
    const auto runFor = [] (int ms)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        do
        {
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        } while (juce::Time::getMillisecondCounter() < end);
    };

    struct Step
    {
        const char* what;
        std::function<void()> act;
        int runMs;
        int fastest, slowest; // the timer's interval afterwards, in milliseconds
    };
    // clang-format off
    const Step steps[] {
        { "no map, nothing learning", [] {}, 1000, 500, 500 },
        { "a control waits for a controller", [&] { learning.learn (param ("reso")); }, 0, 1, 100 },
        { "the controller arrives and turns", [&] { playOnAudioThread ({ { 0xb0, 21, 127 } }); }, 150, 16, 17 },
        { "it keeps turning", [&] { playOnAudioThread ({ { 0xb0, 21, 20 } }); }, 150, 16, 17 },
        { "it rests, mapped", [] {}, 1000, 100, 100 },
        { "it turns again", [&] { playOnAudioThread ({ { 0xb0, 21, 90 } }); }, 300, 16, 17 },
        { "the map forgotten, at rest", [&] { learning.forget (param ("reso")); }, 1200, 500, 500 },
    };
    // clang-format on

    for (const auto& step : steps)
    {
        step.act();
        runFor (step.runMs);
        EXPECT_GE (learning.pollInterval(), step.fastest) << step.what;
        EXPECT_LE (learning.pollInterval(), step.slowest) << step.what;
    }
    // The moves reached the parameter all the same.
    EXPECT_NEAR (processor->parameters.getParameter ("reso")->getValue(), 90.0f / 127.0f, 1.0e-3f);
}
} // namespace

TEST_F (ControllerLearningTest, AControllerMoveReachesTheHostFromTheMessageThreadOnly)
{
    auto& learning = processor->controllerLearning;
    const int reso = param ("reso");
    learning.learn (reso);
    EXPECT_TRUE (learning.isLearning (reso));

    playOnAudioThread ({ { 0xb0, 21, 127 } });
    EXPECT_FALSE (learning.isLearning (reso));
    EXPECT_EQ (learning.controllerFor (reso), 21);

    // The sound has it already; the host has heard nothing yet.
    EXPECT_EQ (processor->engine.settings[reso], 1.0f);
    EXPECT_TRUE (host.changes.empty());
    EXPECT_NE (plain ("reso"), 1.0f);

    // A block before the message thread delivers keeps the controller's value.
    playOnAudioThread ({});
    EXPECT_EQ (processor->engine.settings[reso], 1.0f);

    learning.deliverMoves();
    ASSERT_EQ (host.changes.size(), 1u);
    EXPECT_EQ (host.changes[0].index, reso);
    EXPECT_EQ (host.changes[0].value, 1.0f);
    EXPECT_TRUE (host.changes[0].onMessageThread);
    EXPECT_EQ (host.gestures, 1);
    EXPECT_EQ (plain ("reso"), 1.0f);

    // Delivered once: nothing more is announced, and the host's value holds from here on.
    learning.deliverMoves();
    EXPECT_EQ (host.changes.size(), 1u);
    processor->parameters.getParameter ("reso")->setValueNotifyingHost (0.25f);
    playOnAudioThread ({});
    EXPECT_EQ (processor->engine.settings[reso], 0.25f);

    // The next move takes over from the host's value.
    playOnAudioThread ({ { 0xb0, 21, 0 } });
    learning.deliverMoves();
    EXPECT_EQ (plain ("reso"), 0.0f);
    for (const auto& c : host.changes)
        EXPECT_TRUE (c.onMessageThread);

    // Forgotten, the controller moves nothing.
    learning.forget (reso);
    playOnAudioThread ({ { 0xb0, 21, 127 } });
    EXPECT_EQ (processor->engine.settings[reso], 0.0f);
}

TEST_F (ControllerLearningTest, TheMapTravelsInTheStateAndAStateWithoutOneKeepsItsBytes)
{
    juce::MemoryBlock plainState;
    processor->getStateInformation (plainState);

    processor->controllerLearning.learn (param ("cutoff"));
    playOnAudioThread ({ { 0xb0, 74, 64 } });
    processor->controllerLearning.deliverMoves();

    juce::MemoryBlock withMap;
    processor->getStateInformation (withMap);
    const std::string text (static_cast<const char*> (withMap.getData()), withMap.getSize());
    EXPECT_NE (text.find ("<CONTROLLERS><CC number=\"74\" param=\"cutoff\"/></CONTROLLERS>"), std::string::npos) << text;

    SableProcessor second;
    ASSERT_EQ (second.restoreState (withMap.getData(), (int) withMap.getSize()), "");
    EXPECT_EQ (second.controllerLearning.controllerFor (param ("cutoff")), 74);
    EXPECT_EQ (second.controllerLearning.getMessage(), "");
    juce::MemoryBlock again;
    second.getStateInformation (again);
    EXPECT_EQ (again, withMap);

    // Restoring a state without a map leaves none, and its bytes come back as they were.
    ASSERT_EQ (second.restoreState (plainState.getData(), (int) plainState.getSize()), "");
    EXPECT_EQ (second.controllerLearning.controllerFor (param ("cutoff")), -1);
    second.getStateInformation (again);
    EXPECT_EQ (again, plainState);
}

TEST_F (ControllerLearningTest, AMapNamingUnknownParametersLoadsTheRestAndSaysWhatWasSkipped)
{
    tav::StoredState stored;
    juce::MemoryBlock block;
    processor->getStateInformation (block);
    ASSERT_EQ (tav::readState (block.getData(), block.getSize(), stored), "");
    tav::StateElement map { "CONTROLLERS", {}, {} };
    map.children.push_back ({ "CC", { { "number", "74" }, { "param", "cutoff" } }, {} });
    map.children.push_back ({ "CC", { { "number", "75" }, { "param", "wobble" } }, {} });
    stored.tree.children.push_back (map);
    const auto damaged = tav::writeStateTree (stored.tree);

    ASSERT_EQ (processor->restoreState (damaged.data(), (int) damaged.size()), "");
    EXPECT_EQ (processor->controllerLearning.controllerFor (param ("cutoff")), 74);
    EXPECT_TRUE (processor->controllerLearning.getMessage().contains ("wobble")) << processor->controllerLearning.getMessage();
}
