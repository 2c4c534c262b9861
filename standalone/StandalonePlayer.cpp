#include "StandalonePlayer.h"

#include <algorithm>

namespace tav
{
namespace
{
// Room for the MIDI of one block: about 2,700 three-byte events before a buffer would grow.
constexpr size_t midiBytesPerBlock = 32768;
} // namespace

StandalonePlayer::StandalonePlayer()
{
    collector.reset (48000.0);
    for (auto* buffer : { &blockMidi, &pieceMidi, &jackMidi })
        buffer->ensureSize (midiBytesPerBlock);
}

StandalonePlayer::~StandalonePlayer()
{
    setProcessor (nullptr);
}

void StandalonePlayer::setProcessor (juce::AudioProcessor* processorToPlay)
{
    if (processor != nullptr)
    {
        if (prepared)
            processor->releaseResources();
        processor->setPlayHead (nullptr);
    }
    prepared = false;
    processor = processorToPlay;
    if (processor != nullptr)
        processor->setPlayHead (this);
}

bool StandalonePlayer::setTempo (double bpm) noexcept
{
    if (! isTempoAccepted (bpm))
        return false;
    tempo.store (bpm, std::memory_order_relaxed);
    return true;
}

void StandalonePlayer::prepare (double sampleRate, int blockSize)
{
    // The JACK device may be running its cycles while the player is added to it: what its
    // listener call writes (the cycle's MIDI, the transport) is left alone here.
    maxBlock = std::max (1, blockSize);
    collector.reset (sampleRate);
    prepared = false;
    if (processor != nullptr)
    {
        processor->setPlayConfigDetails (0, 2, sampleRate, maxBlock);
        processor->prepareToPlay (sampleRate, maxBlock);
        prepared = true;
    }
}

void StandalonePlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    prepare (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

void StandalonePlayer::audioDeviceStopped()
{
    if (processor != nullptr && prepared)
        processor->releaseResources();
    prepared = false;
}

void StandalonePlayer::jackCycleBegins (const juce::MidiBuffer& midiInThisCycle, int numFrames, double transportBpm)
{
    jackMidi.clear();
    jackMidi.addEvents (midiInThisCycle, 0, numFrames, 0);
    jackFrames = numFrames;
    jackFramesPlayed = 0;
    transportTempo.store (transportBpm, std::memory_order_relaxed);
}

void StandalonePlayer::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputChannelData,
    int numOutputChannels, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    for (int c = 0; c < numOutputChannels; ++c)
        if (outputChannelData[c] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[c], numSamples);

    // The JACK MIDI of this cycle that falls in this callback, at its frames.
    const int jackFrom = jackFramesPlayed;
    jackFramesPlayed = std::min (jackFrames, jackFramesPlayed + std::max (0, numSamples));

    if (processor == nullptr || ! prepared || processor->isSuspended() || numSamples <= 0 || numOutputChannels <= 0)
        return;

    blockMidi.clear();
    if (panicPending.exchange (false, std::memory_order_acq_rel))
    {
        blockMidi.addEvent (juce::MidiMessage::allNotesOff (1), 0);
        blockMidi.addEvent (juce::MidiMessage::allSoundOff (1), 0);
    }
    collector.removeNextBlockOfMessages (blockMidi, numSamples);
    if (jackFrom < jackFramesPlayed)
        blockMidi.addEvents (jackMidi, jackFrom, jackFramesPlayed - jackFrom, -jackFrom);

    // The processor is prepared for blocks of up to maxBlock frames; a device that delivers
    // more is played in pieces of that length.
    const int channels = std::min (numOutputChannels, 2);
    for (int start = 0; start < numSamples; start += maxBlock)
    {
        const int n = std::min (maxBlock, numSamples - start);
        float* pieceChannels[2] = { outputChannelData[0] + start, channels > 1 ? outputChannelData[1] + start : nullptr };
        juce::AudioBuffer<float> piece (pieceChannels, channels, n);
        pieceMidi.clear();
        pieceMidi.addEvents (blockMidi, start, n, -start);
        processor->processBlock (piece, pieceMidi);
    }
}

juce::Optional<juce::AudioPlayHead::PositionInfo> StandalonePlayer::getPosition() const
{
    PositionInfo position;
    const double transport = transportTempo.load (std::memory_order_relaxed);
    const bool rolling = transport > 0.0;
    position.setBpm (rolling ? transport : tempo.load (std::memory_order_relaxed));
    position.setIsPlaying (rolling);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature {});
    return position;
}
} // namespace tav
