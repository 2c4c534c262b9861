// The WAV a render writes: its length, its size, whether it may be written, and its writer.
#include "RenderTool.h"
#include "Text.h"

#include <cmath>

namespace tav::render
{
namespace
{
// The WAV writer switches to RF64 once its data reaches 4 GB; just below that, the RIFF size
// field (data plus this much of header) would wrap.
constexpr juce::int64 riffOverhead = 96;
constexpr juce::int64 fourGigabytes = juce::int64 (1) << 32;
constexpr juce::int64 wavHeaderBytes = 128; // at most, in either form
} // namespace

int bitsOf (SampleFormat format)
{
    if (format == SampleFormat::s24)
        return 24;
    if (format == SampleFormat::s16)
        return 16;
    return 32;
}

double renderSeconds (const Score& score, const Options& options)
{
    return score.lastEventSeconds + options.tailSeconds;
}

juce::int64 renderFrames (const Score& score, const Options& options)
{
    return score.lastEventSample + (juce::int64) std::llround (options.tailSeconds * options.sampleRate);
}

juce::int64 wavDataBytes (juce::int64 frames, const Options& options)
{
    return frames * options.channels * (bitsOf (options.format) / 8);
}

juce::int64 wavFileBytes (juce::int64 frames, const Options& options)
{
    const juce::int64 data = wavDataBytes (frames, options);
    return wavHeaderBytes + data + (data & 1);
}

Error checkRenderSize (const juce::String& inputName, const Score& score, const Options& options,
    juce::int64 freeBytes, const juce::String& outputFolder)
{
    const double seconds = renderSeconds (score, options);
    if (options.maxLengthSeconds > 0.0 && seconds > options.maxLengthSeconds)
        return quoted (inputName) + " renders " + formatDuration (seconds) + " of audio (" + formatNumber (seconds)
               + " s with the tail), more than the limit of " + formatNumber (options.maxLengthSeconds)
               + " s; raise it with --max-length SECONDS (0 for no limit)";

    const juce::int64 frames = renderFrames (score, options);
    if ((double) frames * options.oversample >= maxSamples)
        return quoted (inputName) + " renders " + formatDuration (seconds) + " of audio, too long to render";

    const juce::int64 bytes = wavFileBytes (frames, options);
    if (freeBytes >= 0 && bytes > freeBytes)
        return "the output needs " + formatBytes (bytes) + " for " + formatDuration (seconds) + " of audio, but "
               + quoted (outputFolder) + " has " + formatBytes (freeBytes) + " free";

    const juce::int64 data = wavDataBytes (frames, options);
    const juce::int64 riffSize = data + (data & 1) + riffOverhead;
    if (data < fourGigabytes && riffSize + (riffSize & 1) >= fourGigabytes)
        return "a WAV file of " + juce::String (data) + " bytes of audio is too close to 4 GB for its size field; "
               + "lengthen or shorten --tail by a few milliseconds";
    return {};
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (std::unique_ptr<juce::OutputStream>& stream, const Options& options)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), options.sampleRate,
        (unsigned int) options.channels, bitsOf (options.format), {}, 0));
    if (writer != nullptr)
        stream.release(); // the writer owns the stream now
    return writer;
}

} // namespace tav::render
