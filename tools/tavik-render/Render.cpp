// The processor, set up as the options say and played through the score block by block.
#include "Downsampler.h"
#include "Files.h"
#include "RenderTool.h"
#include "Text.h"
#include "engine/Filters.h"
#include "plugin/SableProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tav::render
{
namespace
{
juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            if (ranged->getParameterID() == id)
                return ranged;
    return nullptr;
}

// The resampler rebuilds the band-limited wave from the soft-clipped one, and near full scale
// its peaks can rise well past it (to 1.5 for a loud preset at +12 dB). Above three quarters
// of full scale the output stage's own curve, scaled into the room that is left, brings them
// back: it leaves everything below the knee as it is, joins it without a corner and holds 1.5
// and beyond at full scale, as the output stage holds 3.0.
void clipAfterResampling (juce::AudioBuffer<float>& buffer)
{
    constexpr float knee = 0.75f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* samples = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (const float a = std::abs (samples[i]); a > knee)
                samples[i] = std::copysign (knee + (1.0f - knee) * tav::softClip ((a - knee) / (1.0f - knee)), samples[i]);
    }
}

// Reports the tempo of the file's tempo map (or --bpm) at the start of each block.
struct RenderPlayHead : juce::AudioPlayHead
{
    const TempoMap* tempo = nullptr;
    double sampleRate = 48000.0;
    juce::int64 position = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        const double seconds = (double) position / sampleRate;
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setTimeInSeconds (seconds);
        info.setBpm (tempo->bpmAtSeconds (seconds));
        info.setPpqPosition (tempo->ppqAtSeconds (seconds));
        info.setIsPlaying (true);
        return info;
    }
};
} // namespace

// Adds an event at a position no earlier than any the buffer holds. The buffer's own addEvent
// looks for its place from the first event on, which for a block of a hundred thousand events
// takes seconds; here it goes straight to the end, in the buffer's layout (position, size,
// bytes), with what addEvent would store.
void appendInTimeOrder (juce::MidiBuffer& buffer, const juce::MidiMessage& message, int position)
{
    const int size = message.getRawDataSize();
    if (size <= 0 || size > std::numeric_limits<juce::uint16>::max())
        return; // addEvent stores neither
    const auto start = (size_t) buffer.data.size();
    buffer.data.insertMultiple ((int) start, 0, (int) (sizeof (juce::int32) + sizeof (juce::uint16)) + size);
    auto* d = buffer.data.begin() + start;
    juce::writeUnaligned<juce::int32> (d, position);
    juce::writeUnaligned<juce::uint16> (d + sizeof (juce::int32), (juce::uint16) size);
    std::memcpy (d + sizeof (juce::int32) + sizeof (juce::uint16), message.getRawData(), (size_t) size);
}

Error createProcessor (const Options& options, std::unique_ptr<juce::AudioProcessor>& result)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());

    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add (options.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    if (! processor->setBusesLayout (layout))
        return "the processor does not accept " + juce::String (options.channels) + " output channel(s)";

    if (options.preset.isNotEmpty())
    {
        int program = -1;
        const int count = processor->getNumPrograms();
        if (options.preset.containsOnly ("0123456789"))
        {
            juce::int64 n = -1;
            if (parseInteger (options.preset, n) && n >= 0 && n < count)
                program = (int) n;
            else
                return "unknown preset number " + options.preset + " (0 to " + juce::String (count - 1) + ")";
        }
        else
        {
            for (int i = 0; i < count && program < 0; ++i)
                if (processor->getProgramName (i) == options.preset)
                    program = i;
            if (program < 0)
                return "unknown preset " + quoted (options.preset) + " (names are exact; see --list-presets)";
        }
        processor->setCurrentProgram (program);
    }

    if (options.statePath.isNotEmpty())
    {
        const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (options.statePath);
        juce::MemoryBlock data;
        if (auto error = readStateFile (file, data); error.isNotEmpty())
            return error;

        // The processor ignores a block it does not accept; refuse it here, with its reason, so
        // a wrong or damaged file is not silently rendered with the default sound.
        auto* sable = dynamic_cast<SableProcessor*> (processor.get());
        const auto why = sable != nullptr ? sable->restoreState (data.getData(), (int) data.getSize())
                                          : juce::String ("the processor cannot restore states");
        if (why.isNotEmpty())
            return quoted (file.getFullPathName()) + " is not a saved " + processor->getName() + " state it accepts: " + why;
    }

    for (const auto& [id, value] : options.sets)
    {
        auto* parameter = findParameter (*processor, id);
        if (parameter == nullptr)
            return "unknown parameter id " + quoted (id) + " (see --list-params)";

        const auto& range = parameter->getNormalisableRange();
        const float v = (float) value;
        if (v < range.start || v > range.end)
            return "value " + formatNumber (value) + " for " + id + " is outside its range " + formatNumber (range.start)
                   + " to " + formatNumber (range.end);
        if (range.interval > 0.0f && std::abs (range.snapToLegalValue (v) - v) > 1.0e-4f * range.interval)
            return "value " + formatNumber (value) + " for " + id + " must be a multiple of "
                   + formatNumber (range.interval);

        parameter->setValueNotifyingHost (parameter->convertTo0to1 (v));
    }

    result = std::move (processor);
    return {};
}

RenderEnd renderScore (juce::AudioProcessor& processor, const Score& score, const Options& options,
    const std::function<void (const juce::AudioBuffer<float>&)>& sink,
    const ProgressFunction& progress, const std::function<bool()>& stop)
{
    // With oversampling the processor runs at a multiple of the output rate with blocks of the
    // same duration, and every event lands on the sample it has at the output rate, so timing,
    // tempo and tail are those of a plain render.
    const int factor = options.oversample;
    const double rate = options.sampleRate * factor;
    const int blockSize = options.blockSize * factor;
    const int channels = options.channels;
    const juce::int64 frames = renderFrames (score, options);
    const juce::int64 total = frames * factor;

    std::unique_ptr<Downsampler> downsampler;
    if (factor > 1)
    {
        downsampler = std::make_unique<Downsampler> (factor, channels, options.sampleRate);
        if (downsampler->error().isNotEmpty())
            return RenderEnd::failed;
    }

    RenderPlayHead playHead;
    playHead.tempo = score.tempo.get();
    playHead.sampleRate = rate;

    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, blockSize);
    processor.setNonRealtime (true);
    processor.prepareToPlay (rate, blockSize);

    juce::AudioBuffer<float> buffer (channels, blockSize), reduced;
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    size_t next = 0;
    juce::int64 delivered = 0;
    RenderEnd end = RenderEnd::complete;

    // The resampler's output, held to exactly the plain render's length.
    auto deliverReduced = [&]
    {
        const auto n = (int) std::min<juce::int64> (reduced.getNumSamples(), frames - delivered);
        if (n <= 0)
            return;
        reduced.setSize (channels, n, true, false, true);
        clipAfterResampling (reduced);
        sink (reduced);
        delivered += n;
    };

    for (juce::int64 start = 0; start < total; start += blockSize)
    {
        if (stop && stop())
        {
            end = RenderEnd::stopped;
            break;
        }

        const int n = (int) std::min<juce::int64> (blockSize, total - start);
        const juce::int64 blockEnd = start + n;
        const bool lastBlock = blockEnd == total;

        // An event exactly at the end of the render (a zero tail) is applied after the last
        // block's audio, which the processor does for a position equal to the block length.
        midi.clear();
        while (next < score.events.size() && (score.events[next].sample * factor < blockEnd || lastBlock))
        {
            appendInTimeOrder (midi, score.events[next].message, (int) (score.events[next].sample * factor - start));
            ++next;
        }

        buffer.setSize (channels, n, false, false, true);
        playHead.position = start;
        processor.processBlock (buffer, midi);

        if (downsampler == nullptr)
            sink (buffer);
        else
        {
            downsampler->process (buffer, reduced);
            deliverReduced();
        }

        if (progress)
            progress ((double) blockEnd / (double) total, (double) blockEnd / rate);
    }

    if (downsampler != nullptr && end == RenderEnd::complete)
    {
        downsampler->finish (reduced);
        deliverReduced();
        if (delivered < frames)
        {
            reduced.setSize (channels, (int) (frames - delivered));
            reduced.clear();
            deliverReduced();
        }
    }

    processor.releaseResources();
    processor.setPlayHead (nullptr);
    return end;
}

Error renderToBuffer (const juce::MidiFile& file, const Options& options, juce::AudioBuffer<float>& result)
{
    std::unique_ptr<juce::AudioProcessor> processor;
    if (auto error = createProcessor (options, processor); error.isNotEmpty())
        return error;

    const auto score = makeScore (file, options.sampleRate, options.bpm);
    std::vector<std::vector<float>> channels ((size_t) options.channels);
    auto keepBlock = [&] (const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < options.channels; ++c)
            channels[(size_t) c].insert (channels[(size_t) c].end(), b.getReadPointer (c),
                b.getReadPointer (c) + b.getNumSamples());
    };
    if (renderScore (*processor, score, options, keepBlock, {}) == RenderEnd::failed)
        return "cannot create the resampler";

    result.setSize (options.channels, (int) channels[0].size());
    for (int c = 0; c < options.channels; ++c)
        result.copyFrom (c, 0, channels[(size_t) c].data(), result.getNumSamples());
    return {};
}

} // namespace tav::render
