// The standalone's JACK device against a real JACK server on its dummy driver: MIDI from a
// client of the test reaches the listener at its frames, before the audio callback of the
// same cycle; the client carries the name given at run time; the transport's tempo arrives
// only while a timebase master gives one and the transport rolls; the device survives the
// device manager's settings; a server that goes away stops the device cleanly; and the
// process thread allocates nothing.
#include "JackDevice.h"
#include "AllocationCounter.h"
#include "JackDeviceInfo.h"
#include "JackTestServer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iterator>
#include <mutex>

namespace
{
using jacktest::waitFor;

// Each cycle's MIDI and tempo as the listener saw them, and the order of listener and
// callback. Storage is fixed, so nothing here allocates on the process thread.
class Recorder final : public tav::JackCycleListener, public juce::AudioIODeviceCallback
{
public:
    struct Event
    {
        int cycle, frame, size;
        juce::uint8 bytes[3];
    };

    struct Cycle
    {
        int numFrames, numEvents;
        double bpm;
    };

    static constexpr int maxEvents = 1 << 16;
    static constexpr int maxCycles = 1 << 15;
    static constexpr float outputLevels[2] = { 0.25f, -0.5f };

    void jackCycleBegins (const juce::MidiBuffer& midi, int numFrames, double transportBpm) override
    {
        if (listenerCalls.load() != callbackCalls.load())
            ++orderFaults;

        const auto cycle = numCycles.load();
        int eventsThisCycle = 0;

        for (const auto metadata : midi)
        {
            const auto index = numEventsRecorded.load();

            if (index < maxEvents)
            {
                auto& e = events[(size_t) index];
                e = { cycle, metadata.samplePosition, metadata.numBytes, {} };

                for (int i = 0; i < juce::jmin (3, metadata.numBytes); ++i)
                    e.bytes[i] = metadata.data[i];

                numEventsRecorded = index + 1;
            }

            ++eventsThisCycle;
        }

        if (cycle < maxCycles)
        {
            cycles[(size_t) cycle] = { numFrames, eventsThisCycle, transportBpm };
            numCycles = cycle + 1;
        }

        lastBpm = transportBpm;
        framesThisCycle = numFrames;
        ++listenerCalls;
    }

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        if (listenerCalls.load() != callbackCalls.load() + 1 || numSamples != framesThisCycle)
            ++orderFaults;

        if (numSamples > preparedFrames.load())
            ++oversizedBlocks;

        for (int channel = 0; channel < numOutputs; ++channel)
            juce::FloatVectorOperations::fill (outputs[channel], outputLevels[channel % 2], numSamples);

        outputsGiven = numOutputs;
        ++callbackCalls;

        // Everything this thread runs from here to the end of the next cycle's callback is counted.
        countAllocationsOnThisThread (countAllocations.load());
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        preparedFrames = device->getCurrentBufferSizeSamples();
        ++starts;
    }

    void audioDeviceStopped() override { ++stops; }

    void audioDeviceError (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (errorLock);
        lastError = message;
        ++errors;
    }

    juce::String error()
    {
        const std::lock_guard<std::mutex> lock (errorLock);
        return lastError;
    }

    // Waits for this many more audio callbacks.
    bool waitForCycles (int count)
    {
        const auto target = callbackCalls.load() + count;
        return waitFor ([&] { return callbackCalls.load() >= target; });
    }

    std::array<Event, maxEvents> events {};
    std::array<Cycle, maxCycles> cycles {};
    std::atomic<int> numEventsRecorded { 0 }, numCycles { 0 };
    std::atomic<int> listenerCalls { 0 }, callbackCalls { 0 }, orderFaults { 0 }, oversizedBlocks { 0 };
    std::atomic<int> preparedFrames { 0 }, starts { 0 }, stops { 0 }, errors { 0 }, outputsGiven { 0 };
    std::atomic<double> lastBpm { -1.0 };
    std::atomic<bool> countAllocations { false };

private:
    int framesThisCycle = 0;
    std::mutex errorLock;
    juce::String lastError;
};

// Runs fn on the message thread and waits for it: the device manager lives there.
void onMessageThread (std::function<void()> fn)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync ([&] {
        fn();
        done.signal();
    });
    done.wait();
}

class JackDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isRunning()) << server.log(); }

    void TearDown() override
    {
        device.reset();
        type.reset();
    }

    // The device as the device manager makes it: scanned, created from the listed name,
    // opened with both outputs and started.
    void openAndStart (const juce::String& clientName, bool connectOutputs)
    {
        type = tav::makeJackDeviceType (clientName, recorder, connectOutputs);
        ASSERT_NE (type, nullptr);
        EXPECT_EQ (type->getTypeName(), "JACK");
        type->scanForDevices();
        const auto names = type->getDeviceNames (false);
        ASSERT_EQ (names.size(), 1);

        device.reset (type->createDevice (names[0], names[0]));
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->getLastError(), "");
        ASSERT_EQ (device->open ({}, 3, jacktest::sampleRate, jacktest::framesPerCycle), "");
        device->start (&recorder);
        ASSERT_TRUE (device->isPlaying());
        ASSERT_TRUE (recorder.waitForCycles (2));
    }

    std::string devicePort (const char* shortName) const { return (device->getName() + ":" + shortName).toStdString(); }

    jacktest::Server server;
    Recorder recorder;
    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
};

TEST_F (JackDeviceTest, NotesReachTheListenerAtTheirFramesBeforeTheAudioOfTheirCycle)
{
    ASSERT_NO_FATAL_FAILURE (openAndStart ("TavikNotes", false));
    EXPECT_EQ (device->getCurrentSampleRate(), jacktest::sampleRate);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), jacktest::framesPerCycle);
    EXPECT_EQ (recorder.preparedFrames.load(), jacktest::framesPerCycle);
    EXPECT_EQ (recorder.outputsGiven.load(), 2);

    jacktest::Client sender ("sender"), listener ("listener");
    ASSERT_TRUE (sender.connect (sender.port ("midi_out"), devicePort ("midi_in")));
    ASSERT_TRUE (listener.connect (devicePort ("out_1"), listener.port ("in_1")));
    ASSERT_TRUE (listener.connect (devicePort ("out_2"), listener.port ("in_2")));

    // What the callback writes is what JACK carries from the device's outputs.
    EXPECT_TRUE (waitFor ([&] { return listener.lastSample[0].load() == Recorder::outputLevels[0]
                                    && listener.lastSample[1].load() == Recorder::outputLevels[1]; }));

    constexpr int cyclesSent = 50;
    sender.send (jacktest::Traffic::pattern, cyclesSent);
    ASSERT_TRUE (waitFor ([&] { return sender.doneSending(); }));
    ASSERT_TRUE (recorder.waitForCycles (5));
    device->stop();
    EXPECT_EQ (recorder.stops.load(), 1);

    constexpr auto patternLength = (int) std::size (jacktest::pattern);
    int cyclesWithEvents = 0;

    for (int c = 0; c < recorder.numCycles.load(); ++c)
    {
        const auto& cycle = recorder.cycles[(size_t) c];
        EXPECT_EQ (cycle.numFrames, jacktest::framesPerCycle);

        if (cycle.numEvents > 0)
        {
            ++cyclesWithEvents;
            EXPECT_EQ (cycle.numEvents, patternLength) << "cycle " << c;
        }
    }

    EXPECT_EQ (cyclesWithEvents, cyclesSent);
    ASSERT_EQ (recorder.numEventsRecorded.load(), cyclesSent * patternLength);

    for (int i = 0; i < recorder.numEventsRecorded.load(); ++i)
    {
        const auto& got = recorder.events[(size_t) i];
        const auto& sent = jacktest::pattern[i % patternLength];
        SCOPED_TRACE ("event " + std::to_string (i) + " in cycle " + std::to_string (got.cycle));
        EXPECT_EQ (got.frame, sent.frame);
        EXPECT_EQ (got.size, 3);
        EXPECT_EQ (got.bytes[0], sent.status);
        EXPECT_EQ (got.bytes[1], sent.data1);
        EXPECT_EQ (got.bytes[2], sent.data2);
    }

    EXPECT_EQ (recorder.orderFaults.load(), 0);
    EXPECT_GT (recorder.callbackCalls.load(), cyclesSent);
    EXPECT_EQ (tav::droppedJackMidiEvents (*device), 0);
}

// More MIDI in a cycle than the room reserved for it: the first events are kept in order,
// the rest dropped and counted, and the process thread allocates nothing meanwhile.
TEST_F (JackDeviceTest, ACycleKeepsTheEventsThatFitDropsAndCountsTheRestAndAllocatesNothing)
{
    // The counter counts, through operator new and through the containers of the framework:
    // without this, a count of zero below would prove nothing.
    const auto before = allocationsCounted();
    countAllocationsOnThisThread (true);
    auto allocated = std::make_unique<int> (1);
    const auto afterNew = allocationsCounted();
    juce::MidiBuffer grown;
    grown.ensureSize (4096);
    countAllocationsOnThisThread (false);
    ASSERT_GT (afterNew, before);
    ASSERT_GT (allocationsCounted(), afterNew);
    allocated.reset();

    ASSERT_NO_FATAL_FAILURE (openAndStart ("TavikBusy", false));
    jacktest::Client sender ("sender");
    ASSERT_TRUE (sender.connect (sender.port ("midi_out"), devicePort ("midi_in")));

    struct Case
    {
        const char* what;
        jacktest::Traffic traffic;
        int eventBytes;
        int expectedKept; // the first this many of each cycle's events
    };

    const Case cases[] = {
        { "more notes than a cycle holds", jacktest::Traffic::manyNotes, 3, tav::jackMidiEventsPerCycle },
        { "more long messages than a cycle's bytes hold", jacktest::Traffic::longMessages, jacktest::longMessageBytes, 16 },
    };

    recorder.countAllocations = true;
    ASSERT_TRUE (recorder.waitForCycles (3));
    const auto allocationsBefore = allocationsCounted();

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.what);
        constexpr int cyclesSent = 20;
        const auto firstCycle = recorder.numCycles.load();
        const auto firstEvent = recorder.numEventsRecorded.load();
        const auto droppedBefore = tav::droppedJackMidiEvents (*device);
        const auto sentBefore = sender.eventsSent.load();
        sender.fewestSentInACycle = 1 << 30;

        sender.send (row.traffic, cyclesSent);
        ASSERT_TRUE (waitFor ([&] { return sender.doneSending(); }));
        ASSERT_TRUE (recorder.waitForCycles (5));

        // JACK itself must have carried more than the device keeps, or nothing was dropped.
        ASSERT_GT (sender.fewestSentInACycle.load(), row.expectedKept);

        int cyclesWithEvents = 0;

        for (int c = firstCycle; c < recorder.numCycles.load(); ++c)
        {
            if (recorder.cycles[(size_t) c].numEvents > 0)
            {
                ++cyclesWithEvents;
                EXPECT_EQ (recorder.cycles[(size_t) c].numEvents, row.expectedKept) << "cycle " << c;
            }
        }

        EXPECT_EQ (cyclesWithEvents, cyclesSent);
        EXPECT_EQ (tav::droppedJackMidiEvents (*device) - droppedBefore,
            sender.eventsSent.load() - sentBefore - (long) cyclesSent * row.expectedKept);

        // The last event kept in the first busy cycle is the expectedKept-th sent, at its frame.
        ASSERT_GE (recorder.numEventsRecorded.load(), firstEvent + row.expectedKept);
        const auto& lastKept = recorder.events[(size_t) (firstEvent + row.expectedKept - 1)];
        const auto index = row.expectedKept - 1;
        EXPECT_EQ (lastKept.size, row.eventBytes);

        if (row.traffic == jacktest::Traffic::manyNotes)
        {
            EXPECT_EQ (lastKept.frame, index * jacktest::framesPerCycle / jacktest::manyNotesPerCycle);
            EXPECT_EQ (lastKept.bytes[1], index % 128);
        }
        else
        {
            EXPECT_EQ (lastKept.frame, index);
            EXPECT_EQ (lastKept.bytes[0], 0xf0);
            EXPECT_EQ (lastKept.bytes[1], index % 100);
        }
    }

    recorder.countAllocations = false;
    ASSERT_TRUE (recorder.waitForCycles (2));
    EXPECT_EQ (allocationsCounted() - allocationsBefore, 0);
    EXPECT_EQ (recorder.orderFaults.load(), 0);
}

// The name JACK lists is the one given when the application starts; a name already taken
// gets JACK's variant, and the device reports that one.
TEST_F (JackDeviceTest, TheClientCarriesTheNameGivenAtRunTime)
{
    struct Case
    {
        const char* name;
        bool takenByAnother;
    };

    const Case cases[] = {
        { "TavikNamedAtRunTime", false },
        { "Tavik.nKQZP", false },
        { "Tavik", true },
    };

    jacktest::Client observer ("observer");

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        std::unique_ptr<jacktest::Client> other;

        if (row.takenByAnother)
        {
            other = std::make_unique<jacktest::Client> (row.name, JackUseExactName);
            ASSERT_NE (other->get(), nullptr);
        }

        auto ownType = tav::makeJackDeviceType (row.name, recorder, false);
        ownType->scanForDevices();
        ASSERT_EQ (ownType->getDeviceNames (false), juce::StringArray (row.name));

        std::unique_ptr<juce::AudioIODevice> own (ownType->createDevice (row.name, row.name));
        ASSERT_NE (own, nullptr);
        ASSERT_EQ (own->getLastError(), "");
        const auto jackName = own->getName().toStdString();

        if (row.takenByAnother)
        {
            EXPECT_NE (jackName, row.name);
            EXPECT_EQ (jackName.rfind (row.name, 0), 0u) << jackName;
        }
        else
        {
            EXPECT_EQ (jackName, row.name);
        }

        for (auto* port : { ":midi_in", ":out_1", ":out_2" })
            EXPECT_TRUE (observer.portExists (jackName + port)) << jackName + port;

        // While the device lives, the type lists it under the name JACK gave it, from the
        // moment it is made and after a new scan.
        EXPECT_EQ (ownType->getDeviceNames (false), juce::StringArray (jackName));
        ownType->scanForDevices();
        EXPECT_EQ (ownType->getDeviceNames (false), juce::StringArray (jackName));
        EXPECT_EQ (ownType->getIndexOfDevice (own.get(), false), 0);

        own.reset();
        EXPECT_FALSE (observer.portExists (jackName + ":midi_in"));
    }
}

TEST_F (JackDeviceTest, OutputsConnectToThePlaybackPortsOnlyWhenAsked)
{
    struct Case
    {
        bool connectOutputs;
        std::vector<std::string> out1, out2;
    };

    const Case cases[] = {
        { true, { "system:playback_1" }, { "system:playback_2" } },
        { false, {}, {} },
    };

    jacktest::Client observer ("observer");

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.connectOutputs ? "connected" : "left alone");
        ASSERT_NO_FATAL_FAILURE (openAndStart (row.connectOutputs ? "TavikConnected" : "TavikAlone", row.connectOutputs));

        // Closing a JACK client drops its connections: opening again makes them again.
        for (int opening = 0; opening < 2; ++opening)
        {
            EXPECT_EQ (observer.connectionsOf (devicePort ("out_1")), row.out1);
            EXPECT_EQ (observer.connectionsOf (devicePort ("out_2")), row.out2);
            EXPECT_TRUE (observer.connectionsOf (devicePort ("midi_in")).empty());

            device->close();
            EXPECT_FALSE (device->isOpen());
            ASSERT_EQ (device->open ({}, 3, jacktest::sampleRate, jacktest::framesPerCycle), "");
        }

        device.reset();
        type.reset();
    }
}

// A timebase master's tempo reaches the listener while the transport rolls; stopped, or with
// no master, the listener gets 0.
TEST_F (JackDeviceTest, TheTransportTempoArrivesWhileItRolls)
{
    ASSERT_NO_FATAL_FAILURE (openAndStart ("TavikTempo", false));
    jacktest::Client master ("master");

    struct Step
    {
        double masterBpm; // 0: no master
        bool rolling;
        double expected;
    };

    // Each step changes what the listener should see, so a step that did nothing fails.
    const Step steps[] = {
        { 90.0, true, 90.0 },
        { 90.0, false, 0.0 },
        { 135.5, true, 135.5 },
        { 0.0, true, 0.0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE ("master " + std::to_string (step.masterBpm) + (step.rolling ? ", rolling" : ", stopped"));
        master.beTimebaseMaster (step.masterBpm);

        if (step.rolling)
            jack_transport_start (master.get());
        else
            jack_transport_stop (master.get());

        ASSERT_TRUE (waitFor ([&] { return recorder.lastBpm.load() == step.expected; })) << recorder.lastBpm.load();

        // And it stays so, cycle after cycle.
        const auto from = recorder.numCycles.load();
        ASSERT_TRUE (recorder.waitForCycles (20));

        for (int c = from; c < recorder.numCycles.load(); ++c)
            EXPECT_EQ (recorder.cycles[(size_t) c].bpm, step.expected) << "cycle " << c;
    }

    jack_transport_stop (master.get());
}

// When JACK changes its block size the callback is restarted, prepared for the new size,
// and never handed a block longer than it was prepared for.
TEST_F (JackDeviceTest, ANewBlockSizeRestartsTheCallbackAtThatSize)
{
    ASSERT_NO_FATAL_FAILURE (openAndStart ("TavikResized", false));
    jacktest::Client other ("other");

    for (const int frames : { 512, 128 })
    {
        SCOPED_TRACE (frames);
        const auto startsBefore = recorder.starts.load();
        ASSERT_EQ (jack_set_buffer_size (other.get(), (jack_nframes_t) frames), 0);
        ASSERT_TRUE (waitFor ([&] { return recorder.starts.load() > startsBefore && recorder.preparedFrames.load() == frames; }));

        const auto from = recorder.numCycles.load();
        ASSERT_TRUE (recorder.waitForCycles (10));
        EXPECT_EQ (device->getCurrentBufferSizeSamples(), frames);
        EXPECT_EQ (device->getAvailableBufferSizes(), juce::Array<int> (frames));

        for (int c = from; c < recorder.numCycles.load(); ++c)
            EXPECT_EQ (recorder.cycles[(size_t) c].numFrames, frames) << "cycle " << c;
    }

    EXPECT_EQ (recorder.oversizedBlocks.load(), 0);
    EXPECT_EQ (recorder.orderFaults.load(), 0);
    EXPECT_EQ (recorder.starts.load() - recorder.stops.load(), 1);
}

// The settings the device manager stores ("audioSetup") bring the device back; settings
// stored for the framework's own JACK device, which named the server's playback client,
// fall back to this device.
TEST_F (JackDeviceTest, TheDeviceManagerStoresAndRestoresTheDevice)
{
    std::unique_ptr<juce::XmlElement> chosen;

    onMessageThread ([&] {
        juce::AudioDeviceManager manager;
        manager.addAudioDeviceType (tav::makeJackDeviceType ("TavikManaged", recorder, false));
        EXPECT_EQ (manager.initialise (0, 2, nullptr, true), "");
        EXPECT_EQ (manager.getCurrentAudioDeviceType(), "JACK");

        // The user picks the first output alone in the settings dialog.
        auto setup = manager.getAudioDeviceSetup();
        setup.outputChannels = 1;
        setup.useDefaultOutputChannels = false;
        EXPECT_EQ (manager.setAudioDeviceSetup (setup, true), "");
        chosen = manager.createStateXml();
    });

    ASSERT_NE (chosen, nullptr);
    EXPECT_EQ (chosen->getStringAttribute ("deviceType"), "JACK");
    EXPECT_EQ (chosen->getStringAttribute ("audioOutputDeviceName"), "TavikManaged");

    struct Case
    {
        const char* what;
        juce::String settings;
        int activeOutputs;
    };

    const Case cases[] = {
        { "its own settings", chosen->toString(), 0b01 },
        { "the framework device's settings", R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="" audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)", 0b11 },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.what);
        auto xml = juce::parseXML (row.settings);
        ASSERT_NE (xml, nullptr);

        Recorder callback;
        std::unique_ptr<juce::AudioDeviceManager> manager;

        onMessageThread ([&] {
            manager = std::make_unique<juce::AudioDeviceManager>();
            manager->addAudioDeviceType (tav::makeJackDeviceType ("TavikManaged", recorder, false));
            manager->initialise (0, 2, xml.get(), true);
            manager->addAudioCallback (&callback);
        });

        auto* current = manager->getCurrentAudioDevice();
        ASSERT_NE (current, nullptr);
        EXPECT_EQ (current->getTypeName(), "JACK");
        EXPECT_EQ (current->getName(), "TavikManaged");
        EXPECT_EQ (current->getActiveOutputChannels(), juce::BigInteger (row.activeOutputs));
        EXPECT_TRUE (callback.waitForCycles (5));

        onMessageThread ([&] { manager.reset(); });
    }
}

// The server shuts down under the running device: the callback hears why and is stopped,
// the device type lists nothing any more and tells its listeners, and the device closes and
// goes without a crash.
TEST_F (JackDeviceTest, WhenTheServerShutsDownTheDeviceStopsCleanly)
{
    struct ListChanges final : juce::AudioIODeviceType::Listener
    {
        void audioDeviceListChanged() override { ++count; }
        std::atomic<int> count { 0 };
    } listChanges;

    ASSERT_NO_FATAL_FAILURE (openAndStart ("TavikOrphan", false));
    type->addListener (&listChanges);

    server.stop();

    ASSERT_TRUE (waitFor ([&] { return recorder.stops.load() == 1; }));
    EXPECT_EQ (recorder.errors.load(), 1);
    EXPECT_TRUE (recorder.error().contains ("shut down")) << recorder.error();
    EXPECT_FALSE (device->isPlaying());
    EXPECT_FALSE (device->isOpen());
    EXPECT_TRUE (device->getLastError().contains ("shut down"));

    EXPECT_TRUE (waitFor ([&] { return listChanges.count.load() > 0; }));
    onMessageThread ([&] { EXPECT_TRUE (type->getDeviceNames (false).isEmpty()); });

    // Nothing starts again on a dead server.
    device->start (&recorder);
    EXPECT_FALSE (device->isPlaying());
    EXPECT_NE (device->open ({}, 3, jacktest::sampleRate, jacktest::framesPerCycle), "");
    EXPECT_EQ (recorder.starts.load(), 1);

    device->close();
    device.reset();
    type->removeListener (&listChanges);
}

} // namespace
