#pragma once
// What the standalone's JACK device can tell beyond what every audio device tells.
#include <juce_audio_devices/juce_audio_devices.h>

namespace tav
{
// A cycle's MIDI input is held in room reserved when the device is made: at most this many
// events, and at most jackMidiBytesPerCycle bytes of them (a few long system-exclusive
// messages fit beside a full cycle of notes). What does not fit is dropped and counted.
constexpr int jackMidiEventsPerCycle = 1024;
constexpr int jackMidiBytesPerCycle = 16384;

// The MIDI events the device has dropped since it was made; -1 for a device of another type.
juce::int64 droppedJackMidiEvents (juce::AudioIODevice& device);
} // namespace tav
