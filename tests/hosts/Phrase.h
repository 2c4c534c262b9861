#pragma once

// The MIDI phrase the host tests play, and the loop that renders it through any
// juce::AudioProcessor: the plug-in directly, or the plug-in as a host loaded it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tavhosts
{
struct PhraseEvent
{
    double seconds;
    std::array<juce::uint8, 3> bytes;
};

// A chord built note by note, the modulation wheel and the bender moved while it sounds,
// one note lifted and another added, then everything released into the tail.
// A VST3 host hands controllers and the bender to the plug-in as parameter changes, which
// take effect at the start of a block; so they sit on block boundaries of the 256-sample
// blocks at 48 kHz the hosts are compared at (0.256 s is sample 12288 = 48 x 256).
inline const std::vector<PhraseEvent>& phrase()
{
    static const std::vector<PhraseEvent> events {
        { 0.000, { 0x90, 48, 100 } },
        { 0.050, { 0x91, 55, 80 } },
        { 0.100, { 0x92, 60, 127 } },
        { 0.256, { 0xb0, 1, 90 } },
        { 0.320, { 0xe0, 0, 80 } },
        { 0.450, { 0x81, 55, 0 } },
        { 0.500, { 0x90, 67, 50 } },
        { 0.544, { 0xe0, 0, 64 } },
        { 0.650, { 0x80, 48, 0 } },
        { 0.650, { 0x92, 60, 0 } },
        { 0.700, { 0x80, 67, 64 } },
    };
    return events;
}

constexpr double phraseSeconds = 1.0;

struct Render
{
    std::vector<float> left, right;
    int midiEventsOut = 0; // MIDI events the processor left in its buffers: what it sent out
};

// Renders the phrase in blocks of blockSize; events land at their own sample positions.
inline Render renderPhrase (juce::AudioProcessor& processor, double sampleRate, int blockSize)
{
    const int total = (int) (phraseSeconds * sampleRate);
    const int channels = juce::jmax (2, processor.getTotalNumOutputChannels());

    processor.setPlayConfigDetails (0, channels, sampleRate, blockSize);
    processor.setNonRealtime (true);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    Render out;
    out.left.reserve ((size_t) total);
    out.right.reserve ((size_t) total);

    for (int start = 0; start < total; start += blockSize)
    {
        const int n = juce::jmin (blockSize, total - start);
        midi.clear();

        for (const auto& e : phrase())
        {
            const int pos = (int) std::lround (e.seconds * sampleRate);
            if (pos >= start && pos < start + n)
                midi.addEvent (e.bytes.data(), 3, pos - start);
        }

        buffer.setSize (channels, n, false, false, true);
        buffer.clear();
        processor.processBlock (buffer, midi);
        out.midiEventsOut += midi.getNumEvents();

        for (int i = 0; i < n; ++i)
        {
            out.left.push_back (buffer.getSample (0, i));
            out.right.push_back (buffer.getSample (juce::jmin (1, buffer.getNumChannels() - 1), i));
        }
    }

    processor.releaseResources();
    return out;
}

// The RMS of both channels of a render.
inline double rms (const Render& r)
{
    double sum = 0.0;
    for (size_t i = 0; i < r.left.size(); ++i)
        sum += (double) r.left[i] * r.left[i] + (double) r.right[i] * r.right[i];
    return r.left.empty() ? 0.0 : std::sqrt (sum / (2.0 * (double) r.left.size()));
}

// The largest difference between two renders of the same length; infinite otherwise.
inline float maxDifference (const Render& a, const Render& b)
{
    if (a.left.size() != b.left.size() || a.left.empty())
        return INFINITY;

    float worst = 0.0f;
    for (size_t i = 0; i < a.left.size(); ++i)
        worst = std::max ({ worst, std::abs (a.left[i] - b.left[i]), std::abs (a.right[i] - b.right[i]) });
    return worst;
}
} // namespace tavhosts
