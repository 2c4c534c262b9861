#include "JackDevice.h"
#include "JackDeviceInfo.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace tav
{
namespace
{
constexpr const char* serverGoneMessage = "The JACK server has shut down";

// The outputs keep the names the framework's JACK device gave them, so that connections a
// patchbay or a session remembers from earlier versions still find them.
constexpr const char* outputPortNames[] = { "out_1", "out_2" };
constexpr int numOutputs = 2;
constexpr const char* midiPortName = "midi_in";

// Bytes a juce::MidiBuffer spends on an event besides the message: its frame and its length.
constexpr size_t midiBufferEventOverhead = sizeof (juce::int32) + sizeof (juce::uint16);

// The longest client name this JACK library accepts, for names given at run time.
juce::String clientNameJackAccepts (const juce::String& wanted)
{
    const auto limit = jack_client_name_size() - 1;
    auto name = wanted.isEmpty() ? juce::String ("Tavik") : wanted;

    while (name.isNotEmpty() && (int) strlen (name.toRawUTF8()) > limit)
        name = name.dropLastCharacters (1);

    return name;
}

class JackDeviceType;

class JackDevice final : public juce::AudioIODevice, private juce::AsyncUpdater
{
public:
    JackDevice (JackDeviceType& owner, const juce::String& clientName, JackCycleListener& cycleListener, bool connectToPlayback);
    ~JackDevice() override;

    juce::StringArray getOutputChannelNames() override
    {
        juce::StringArray names;

        for (auto* portName : outputPortNames)
            names.add (portName);

        return names;
    }

    juce::StringArray getInputChannelNames() override { return {}; }

    juce::Array<double> getAvailableSampleRates() override
    {
        if (client == nullptr)
            return {};

        return { getCurrentSampleRate() };
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (client == nullptr)
            return {};

        return { getCurrentBufferSizeSamples() };
    }

    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
    int getCurrentBufferSizeSamples() override { return (int) jackFrames.load(); }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return deviceIsOpen.load(); }
    void start (juce::AudioIODeviceCallback* newCallback) override;
    void stop() override { start (nullptr); }
    bool isPlaying() override { return callback.load() != nullptr; }

    juce::String getLastError() override { return serverGone.load() ? juce::String (serverGoneMessage) : lastError; }
    int getXRunCount() const noexcept override { return xruns.load(); }

    juce::BigInteger getActiveOutputChannels() const override
    {
        juce::BigInteger active;

        for (int i = 0; i < numOutputs; ++i)
            active.setBit (i, outputActive[i]);

        return active;
    }
    juce::BigInteger getActiveInputChannels() const override { return {}; }

    int getOutputLatencyInSamples() override
    {
        if (client == nullptr || serverGone.load())
            return 0;

        jack_latency_range_t range {};
        jack_port_get_latency_range (outputPorts[0], JackPlaybackLatency, &range);
        return (int) range.max;
    }

    int getInputLatencyInSamples() override { return 0; }

    bool serverIsGone() const noexcept { return serverGone.load(); }
    juce::int64 droppedMidiEvents() const noexcept { return droppedMidi.load(); }

private:
    int process (jack_nframes_t numFrames) noexcept;
    void collectMidi (jack_nframes_t numFrames) noexcept;
    double transportTempo() noexcept;
    void silence (float* const* outputs, jack_nframes_t numFrames) noexcept;
    void handleServerGone();
    void waitForCycleToLeave() const noexcept;
    void connectToPhysicalPlayback();
    void handleAsyncUpdate() override;

    static int processCallback (jack_nframes_t numFrames, void* device) { return static_cast<JackDevice*> (device)->process (numFrames); }
    static int bufferSizeCallback (jack_nframes_t numFrames, void* device);
    static int xrunCallback (void* device);
    static void shutdownCallback (jack_status_t, const char*, void* device);

    JackDeviceType& type;
    JackCycleListener& listener;
    const bool connectOutputs;

    jack_client_t* client = nullptr;
    jack_port_t* outputPorts[numOutputs] {};
    jack_port_t* midiPort = nullptr;
    double sampleRate = 0.0;

    juce::String lastError;
    bool outputActive[numOutputs] {};
    bool clientActive = false;
    std::atomic<bool> deviceIsOpen { false };

    // The audio callback is swapped without a lock: start() exchanges the pointer and then
    // waits until no cycle is inside the old one before telling it that it has stopped.
    juce::CriticalSection controlLock;
    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<bool> cycleRunning { false };
    std::atomic<bool> serverGone { false };

    // A cycle longer than the callback was prepared for is left silent until the callback has
    // been restarted at the new size.
    std::atomic<jack_nframes_t> jackFrames { 0 };
    std::atomic<jack_nframes_t> preparedFrames { 0 };

    std::atomic<int> xruns { 0 };
    std::atomic<juce::int64> droppedMidi { 0 };
    juce::MidiBuffer midi;
};

class JackDeviceType final : public juce::AudioIODeviceType, private juce::AsyncUpdater
{
public:
    JackDeviceType (const juce::String& name, JackCycleListener& cycleListener, bool connectToPlayback)
        : juce::AudioIODeviceType ("JACK")
        , clientName (clientNameJackAccepts (name))
        , listener (cycleListener)
        , connectOutputs (connectToPlayback)
    {
    }

    ~JackDeviceType() override { cancelPendingUpdate(); }

    // One device, the application's own client: listed while a JACK server answers. While
    // the device lives it is listed under the name JACK gave its client.
    void scanForDevices() override
    {
        names.clear();

        if (liveDevice != nullptr && ! liveDevice->serverIsGone())
        {
            names.add (liveDevice->getName());
            return;
        }

        jack_status_t status {};

        if (auto* probe = jack_client_open (clientName.toRawUTF8(), JackNoStartServer, &status))
        {
            jack_client_close (probe);
            names.add (clientName);
        }
    }

    juce::StringArray getDeviceNames (bool) const override { return names; }
    int getDefaultDeviceIndex (bool) const override { return 0; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override
    {
        return dynamic_cast<JackDevice*> (device) != nullptr && ! names.isEmpty() ? 0 : -1;
    }

    bool hasSeparateInputsAndOutputs() const override { return false; }

    // The client's name is the application's, whatever entry of the list was chosen: the
    // list only ever holds this one client.
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
    {
        if (outputDeviceName.isEmpty() && inputDeviceName.isEmpty())
            return nullptr;

        return new JackDevice (*this, clientName, listener, connectOutputs);
    }

    // The device manager checks its open device against this list whenever any device type
    // reports a change: the list names the device as JACK named it from the start.
    void deviceCreated (JackDevice& device)
    {
        liveDevice = &device;
        names = juce::StringArray (device.getName());
    }

    void deviceDeleted (JackDevice& device)
    {
        if (liveDevice == &device)
            liveDevice = nullptr;
    }

    // Called from JACK's own thread when the server has gone: the device manager hears of
    // it on the message thread and closes the device.
    void serverHasGone() { triggerAsyncUpdate(); }

private:
    void handleAsyncUpdate() override
    {
        scanForDevices();
        callDeviceChangeListeners();
    }

    const juce::String clientName;
    JackCycleListener& listener;
    const bool connectOutputs;
    juce::StringArray names;
    JackDevice* liveDevice = nullptr;
};

JackDevice::JackDevice (JackDeviceType& owner, const juce::String& clientName, JackCycleListener& cycleListener, bool connectToPlayback)
    : juce::AudioIODevice (clientName, "JACK")
    , type (owner)
    , listener (cycleListener)
    , connectOutputs (connectToPlayback)
{
    midi.ensureSize ((size_t) jackMidiBytesPerCycle);

    jack_status_t status {};
    client = jack_client_open (clientName.toRawUTF8(), JackNoStartServer, &status);

    if (client == nullptr)
    {
        lastError = "No JACK server is running";
        return;
    }

    // JACK renames a client whose name is taken; the device is known by the real name.
    name = juce::String::fromUTF8 (jack_get_client_name (client));
    sampleRate = (double) jack_get_sample_rate (client);
    jackFrames = jack_get_buffer_size (client);

    for (int i = 0; i < numOutputs; ++i)
        outputPorts[i] = jack_port_register (client, outputPortNames[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);

    midiPort = jack_port_register (client, midiPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);

    if (midiPort == nullptr || outputPorts[0] == nullptr || outputPorts[1] == nullptr)
    {
        lastError = "The JACK server refused the application's ports";
        jack_client_close (client);
        client = nullptr;
        return;
    }

    jack_set_process_callback (client, processCallback, this);
    jack_set_buffer_size_callback (client, bufferSizeCallback, this);
    jack_set_xrun_callback (client, xrunCallback, this);
    jack_on_info_shutdown (client, shutdownCallback, this);

    type.deviceCreated (*this);
}

JackDevice::~JackDevice()
{
    close();
    cancelPendingUpdate();

    // A client whose server has gone is cleaned up by the JACK library itself; closing it
    // again would touch memory the server has taken away.
    if (client != nullptr && ! serverGone.load())
        jack_client_close (client);

    type.deviceDeleted (*this);
}

juce::String JackDevice::open (const juce::BigInteger&, const juce::BigInteger& outputChannels, double, int)
{
    close();

    if (serverGone.load())
        return lastError = serverGoneMessage;

    if (client == nullptr)
        return lastError;

    lastError.clear();

    // Written while the client is inactive, so no cycle reads them meanwhile.
    for (int i = 0; i < numOutputs; ++i)
        outputActive[i] = outputChannels[i];

    if (jack_activate (client) != 0)
        return lastError = "The JACK server would not start the application's client";

    clientActive = true;

    if (connectOutputs)
        connectToPhysicalPlayback();

    deviceIsOpen = true;
    return {};
}

// Left to the first physical playback port, right to the second; a single physical port
// takes both. The MIDI input waits for the user to connect it.
void JackDevice::connectToPhysicalPlayback()
{
    auto** playback = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);

    if (playback == nullptr)
        return;

    int numPlayback = 0;

    while (playback[numPlayback] != nullptr)
        ++numPlayback;

    for (int i = 0; i < numOutputs && numPlayback > 0; ++i)
        if (outputActive[i])
            jack_connect (client, jack_port_name (outputPorts[i]), playback[juce::jmin (i, numPlayback - 1)]);

    jack_free (playback);
}

void JackDevice::close()
{
    stop();

    if (clientActive)
    {
        if (! serverGone.load())
            jack_deactivate (client);

        clientActive = false;
    }

    deviceIsOpen = false;
}

void JackDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    const juce::ScopedLock sl (controlLock);

    if (! deviceIsOpen.load() || newCallback == callback.load())
        return;

    if (newCallback != nullptr)
    {
        preparedFrames = jackFrames.load();
        newCallback->audioDeviceAboutToStart (this);
    }

    auto* oldCallback = callback.exchange (newCallback);
    waitForCycleToLeave();

    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

// A cycle is short; this waits at most one of them. Once the server has gone a cycle in
// progress is given a moment to end, but no longer: none will start again.
void JackDevice::waitForCycleToLeave() const noexcept
{
    const auto giveUpAfter = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);

    while (cycleRunning.load() && (! serverGone.load() || std::chrono::steady_clock::now() < giveUpAfter))
        std::this_thread::yield();
}

int JackDevice::process (jack_nframes_t numFrames) noexcept
{
    cycleRunning = true;

    float* outputs[numOutputs] {};

    for (int i = 0; i < numOutputs; ++i)
        outputs[i] = static_cast<float*> (jack_port_get_buffer (outputPorts[i], numFrames));

    auto* audioCallback = callback.load();

    if (audioCallback == nullptr || numFrames > preparedFrames.load())
    {
        silence (outputs, numFrames);
        cycleRunning = false;
        return 0;
    }

    collectMidi (numFrames);
    listener.jackCycleBegins (midi, (int) numFrames, transportTempo());

    float* activeChannels[numOutputs] {};
    int numActive = 0;

    for (int i = 0; i < numOutputs; ++i)
    {
        if (outputActive[i])
            activeChannels[numActive++] = outputs[i];
        else
            juce::FloatVectorOperations::clear (outputs[i], (int) numFrames);
    }

    const float* noInputs[1] { nullptr };
    audioCallback->audioDeviceIOCallbackWithContext (noInputs, 0, activeChannels, numActive, (int) numFrames, {});

    cycleRunning = false;
    return 0;
}

void JackDevice::silence (float* const* outputs, jack_nframes_t numFrames) noexcept
{
    for (int i = 0; i < numOutputs; ++i)
        juce::FloatVectorOperations::clear (outputs[i], (int) numFrames);
}

// Into the room reserved when the device was made: an event that would not fit is dropped
// rather than letting the buffer grow on the audio thread.
void JackDevice::collectMidi (jack_nframes_t numFrames) noexcept
{
    midi.clear();

    auto* portBuffer = jack_port_get_buffer (midiPort, numFrames);
    const auto numEvents = jack_midi_get_event_count (portBuffer);
    size_t bytesUsed = 0;
    int eventsKept = 0;
    juce::int64 dropped = 0;

    for (uint32_t i = 0; i < numEvents; ++i)
    {
        jack_midi_event_t event;

        if (jack_midi_event_get (&event, portBuffer, i) != 0 || event.size == 0)
            continue;

        const auto bytes = event.size + midiBufferEventOverhead;

        if (eventsKept == jackMidiEventsPerCycle || bytesUsed + bytes > (size_t) jackMidiBytesPerCycle)
        {
            ++dropped;
            continue;
        }

        const auto frame = (int) juce::jmin (event.time, numFrames - 1);

        if (midi.addEvent (event.buffer, (int) event.size, frame))
        {
            bytesUsed += bytes;
            ++eventsKept;
        }
    }

    if (dropped != 0)
        droppedMidi.fetch_add (dropped);
}

// A tempo only while the transport rolls and a timebase master gives bars and beats.
double JackDevice::transportTempo() noexcept
{
    jack_position_t position {};

    if (jack_transport_query (client, &position) != JackTransportRolling)
        return 0.0;

    if ((position.valid & JackPositionBBT) == 0 || ! std::isfinite (position.beats_per_minute) || position.beats_per_minute <= 0.0)
        return 0.0;

    return position.beats_per_minute;
}

int JackDevice::bufferSizeCallback (jack_nframes_t numFrames, void* deviceToTell)
{
    auto& device = *static_cast<JackDevice*> (deviceToTell);
    device.jackFrames = numFrames;

    if (device.callback.load() != nullptr && numFrames != device.preparedFrames.load())
        device.triggerAsyncUpdate();

    return 0;
}

int JackDevice::xrunCallback (void* deviceToTell)
{
    ++static_cast<JackDevice*> (deviceToTell)->xruns;
    return 0;
}

void JackDevice::shutdownCallback (jack_status_t, const char*, void* deviceToTell)
{
    static_cast<JackDevice*> (deviceToTell)->handleServerGone();
}

// On JACK's own thread, after the last cycle: the callback hears why and is stopped here,
// since no cycle will come to end it. The JACK library may cancel this thread as it cleans
// up; cancelled halfway, the callback would be left neither running nor stopped.
void JackDevice::handleServerGone()
{
    int cancelState = 0;
    pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &cancelState);
    serverGone = true;

    {
        const juce::ScopedLock sl (controlLock);
        deviceIsOpen = false;
        auto* oldCallback = callback.exchange (nullptr);
        waitForCycleToLeave();

        if (oldCallback != nullptr)
        {
            oldCallback->audioDeviceError (serverGoneMessage);
            oldCallback->audioDeviceStopped();
        }
    }

    type.serverHasGone();
    pthread_setcancelstate (cancelState, nullptr);
}

// On the message thread, after JACK has changed its block size: the callback starts again,
// prepared for the new size.
void JackDevice::handleAsyncUpdate()
{
    const juce::ScopedLock sl (controlLock);

    if (auto* running = callback.load(); running != nullptr && preparedFrames.load() != jackFrames.load())
    {
        stop();
        start (running);
    }
}
} // namespace

juce::int64 droppedJackMidiEvents (juce::AudioIODevice& device)
{
    if (auto* jackDevice = dynamic_cast<JackDevice*> (&device))
        return jackDevice->droppedMidiEvents();

    return -1;
}

std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType (const juce::String& clientName, JackCycleListener& listener, bool connectOutputs)
{
    return std::make_unique<JackDeviceType> (clientName, listener, connectOutputs);
}
} // namespace tav
