#pragma once
// Plays the processor on the audio device: the MIDI of the active MIDI inputs, the JACK
// MIDI of the same cycle at its frames and a panic request go into the block the
// processor renders, and the processor reads its tempo from this player as from a host.
#include "JackDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace tav
{
class StandalonePlayer : public juce::AudioIODeviceCallback, public JackCycleListener, public juce::AudioPlayHead
{
public:
    StandalonePlayer();
    ~StandalonePlayer() override;

    // The tempo the instrument takes, strictly between 20 and 400 bpm.
    static bool isTempoAccepted (double bpm) noexcept { return bpm > 20.0 && bpm < 400.0; }
    static constexpr double defaultTempo = 120.0;

    // Message thread, while this player is on no running device (the device's callbacks
    // prepare the processor it plays).
    void setProcessor (juce::AudioProcessor* processorToPlay);

    // The MIDI inputs' events arrive here (from the device manager's MIDI thread).
    juce::MidiMessageCollector& midiInputs() noexcept { return collector; }

    // Any thread. A tempo outside the accepted range is refused, leaving the tempo as it was.
    bool setTempo (double bpm) noexcept;
    double getTempo() const noexcept { return tempo.load (std::memory_order_relaxed); }

    // Any thread: all notes and all sound off at the start of the next block.
    void panic() noexcept { panicPending.store (true, std::memory_order_release); }

    // What a device's start does: prepares the processor for this rate and block size.
    void prepare (double sampleRate, int blockSize);

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
        float* const* outputChannelData, int numOutputChannels, int numSamples,
        const juce::AudioIODeviceCallbackContext& context) override;

    void jackCycleBegins (const juce::MidiBuffer& midiInThisCycle, int numFrames, double transportBpm) override;

    // The manual tempo, or the JACK transport's while it rolls with a timebase master.
    juce::Optional<PositionInfo> getPosition() const override;

private:
    juce::AudioProcessor* processor = nullptr;
    juce::MidiMessageCollector collector;

    // Sized once, cleared (never shrunk) on the audio thread.
    juce::MidiBuffer blockMidi, pieceMidi, jackMidi;
    // Audio thread only: the frames of the current JACK cycle, and how many of them played.
    int jackFrames = 0, jackFramesPlayed = 0;
    // The JACK transport's tempo this cycle, zero when it gives none.
    std::atomic<double> transportTempo { 0.0 };

    int maxBlock = 0;
    bool prepared = false;
    std::atomic<double> tempo { defaultTempo };
    std::atomic<bool> panicPending { false };

    JUCE_DECLARE_NON_COPYABLE (StandalonePlayer)
};
} // namespace tav
