#pragma once
// The standalone's JACK device: one client, named when the application starts (a session
// manager gives the name), with a stereo output and a MIDI input whose events reach the
// processor at their frame within the cycle.
#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace tav
{
// Told, on the audio thread, of each JACK cycle's MIDI input (events at their frame within
// the cycle) and of the transport, just before the audio callback of the same cycle runs.
class JackCycleListener
{
public:
    virtual ~JackCycleListener() = default;

    // transportBpm is above zero only while the transport rolls and a timebase master gives
    // a tempo.
    virtual void jackCycleBegins (const juce::MidiBuffer& midiInThisCycle, int numFrames, double transportBpm) = 0;
};

// The device type "JACK": one client named clientName, a stereo output and a MIDI input
// "midi_in"; the outputs are connected to the system's playback ports when connectOutputs.
// Null when the JACK library cannot be used here.
std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType (const juce::String& clientName,
    JackCycleListener& listener, bool connectOutputs);
} // namespace tav
