// The instrument, set up as the options say and played through the score block by block.
#include "Downsampler.h"
#include "Files.h"
#include "Player.h"
#include "RenderTool.h"
#include "Text.h"
#include "engine/Filters.h"

#include <algorithm>
#include <cmath>

namespace tav::render
{
namespace
{
// The resampler rebuilds the band-limited wave from the soft-clipped one, and near full scale
// its peaks can rise well past it (to 1.5 for a loud preset at +12 dB). Above three quarters
// of full scale the output stage's own curve, scaled into the room that is left, brings them
// back: it leaves everything below the knee as it is, joins it without a corner and holds 1.5
// and beyond at full scale, as the output stage holds 3.0.
void clipAfterResampling (AudioBlock& buffer)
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

bool isWholeNumber (const std::string& s)
{
    return ! s.empty() && s.find_first_not_of ("0123456789") == std::string::npos;
}
} // namespace

//==============================================================================
void AudioBlock::setSize (int channels, int newFrames)
{
    data.resize ((size_t) std::max (0, channels));
    for (auto& samples : data)
        samples.resize ((size_t) std::max (0, newFrames), 0.0f);
    frames = std::max (0, newFrames);
    pointers.resize (data.size());
    for (size_t c = 0; c < data.size(); ++c)
        pointers[c] = data[c].data();
}

void AudioBlock::clear()
{
    for (auto& samples : data)
        std::fill (samples.begin(), samples.end(), 0.0f);
}

//==============================================================================
Error createPlayer (const Options& options, std::unique_ptr<Player>& result)
{
    auto player = std::make_unique<Player>();

    if (! options.preset.empty())
    {
        int program = -1;
        const int count = Instrument::numPrograms();
        if (isWholeNumber (options.preset))
        {
            std::int64_t n = -1;
            if (parseInteger (options.preset, n) && n >= 0 && n < count)
                program = (int) n;
            else
                return "unknown preset number " + options.preset + " (0 to " + std::to_string (count - 1) + ")";
        }
        else
        {
            for (int i = 0; i < count && program < 0; ++i)
                if (options.preset == Instrument::programName (i))
                    program = i;
            if (program < 0)
                return "unknown preset " + quoted (options.preset) + " (names are exact; see --list-presets)";
        }
        player->selectProgram (program);
    }

    if (! options.statePath.empty())
    {
        const auto path = absolutePath (options.statePath);
        std::vector<std::uint8_t> data;
        if (auto error = readStateFile (path, data); ! error.empty())
            return error;

        // A block the instrument does not accept is refused here, with its reason, so a wrong
        // or damaged file is not silently rendered with the default sound.
        if (const auto why = player->restoreState (data.data(), data.size()); ! why.empty())
            return quoted (path) + " is not a saved Tavik state it accepts: " + why;
    }

    for (const auto& [id, value] : options.sets)
    {
        const int index = paramIndex (id.c_str());
        if (index < 0)
            return "unknown parameter id " + quoted (id) + " (see --list-params)";

        const auto range = HostRange::of (paramTable()[index]);
        const float v = (float) value;
        if (v < range.start || v > range.end)
            return "value " + formatNumber (value) + " for " + id + " is outside its range " + formatNumber (range.start)
                   + " to " + formatNumber (range.end);
        if (range.interval > 0.0f && std::abs (range.snap (v) - v) > 1.0e-4f * range.interval)
            return "value " + formatNumber (value) + " for " + id + " must be a multiple of "
                   + formatNumber (range.interval);

        player->values.setPlain (index, v);
    }

    result = std::move (player);
    return {};
}

RenderEnd renderScore (BlockSource& player, const Score& score, const Options& options,
    const std::function<void (const AudioBlock&)>& sink,
    const ProgressFunction& progress, const std::function<bool()>& stop)
{
    // With oversampling the instrument runs at a multiple of the output rate with blocks of the
    // same duration, and every event lands on the sample it has at the output rate, so timing,
    // tempo and tail are those of a plain render.
    const int factor = options.oversample;
    const double rate = options.sampleRate * factor;
    const int blockSize = options.blockSize * factor;
    const int channels = options.channels;
    const std::int64_t frames = renderFrames (score, options);
    const std::int64_t total = frames * factor;

    std::unique_ptr<Downsampler> downsampler;
    if (factor > 1)
    {
        downsampler = std::make_unique<Downsampler> (factor, channels, options.sampleRate);
        if (! downsampler->error().empty())
            return RenderEnd::failed;
    }

    player.prepare (rate, blockSize);

    AudioBlock buffer (channels, blockSize), reduced;
    std::vector<BlockEvent> events;
    events.reserve (4096);
    size_t next = 0;
    std::int64_t delivered = 0;
    RenderEnd end = RenderEnd::complete;

    // The resampler's output, held to exactly the plain render's length.
    auto deliverReduced = [&]
    {
        const auto n = (int) std::min<std::int64_t> (reduced.getNumSamples(), frames - delivered);
        if (n <= 0)
            return;
        reduced.setSize (channels, n);
        clipAfterResampling (reduced);
        sink (reduced);
        delivered += n;
    };

    for (std::int64_t start = 0; start < total; start += blockSize)
    {
        if (stop && stop())
        {
            end = RenderEnd::stopped;
            break;
        }

        const int n = (int) std::min<std::int64_t> (blockSize, total - start);
        const std::int64_t blockEnd = start + n;
        const bool lastBlock = blockEnd == total;

        // An event exactly at the end of the render (a zero tail) is applied after the last
        // block's audio, as one at a position equal to the block's length is.
        events.clear();
        while (next < score.events.size() && (score.events[next].sample * factor < blockEnd || lastBlock))
        {
            events.push_back ({ (int) (score.events[next].sample * factor - start), &score.events[next].message });
            ++next;
        }

        if (buffer.getNumSamples() != n)
            buffer.setSize (channels, n);

        // The tempo of the file's tempo map (or --bpm) at the start of the block.
        player.process (buffer, events.data(), events.size(), start, score.tempo->bpmAtSeconds ((double) start / rate));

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

    return end;
}

Error renderToBuffer (const MidiFile& file, const Options& options, AudioBlock& result)
{
    std::unique_ptr<Player> player;
    if (auto error = createPlayer (options, player); ! error.empty())
        return error;

    const auto score = makeScore (file, options.sampleRate, options.bpm);
    std::vector<std::vector<float>> channels ((size_t) options.channels);
    auto keepBlock = [&] (const AudioBlock& b)
    {
        for (int c = 0; c < options.channels; ++c)
            channels[(size_t) c].insert (channels[(size_t) c].end(), b.getReadPointer (c),
                b.getReadPointer (c) + b.getNumSamples());
    };
    if (renderScore (*player, score, options, keepBlock, {}) == RenderEnd::failed)
        return "cannot create the resampler";

    result.setSize (options.channels, (int) channels[0].size());
    for (int c = 0; c < options.channels; ++c)
        std::copy (channels[(size_t) c].begin(), channels[(size_t) c].end(), result.getWritePointer (c));
    return {};
}

} // namespace tav::render
