#include "RenderTool.h"

#include "Downsampler.h"
#include "Files.h"
#include "MidiFileReader.h"
#include "engine/Filters.h"
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <sys/statvfs.h>

namespace tav::render
{
namespace
{
constexpr double minRate = 8000.0, maxRate = 384000.0;
constexpr int maxBlock = 65536;
constexpr double maxTailSeconds = 3600.0;

// Event positions and lengths are held in 64-bit sample counts; a file timed beyond this many
// samples (some 8000 years at 384 kHz) is held at it, and refused by the size checks.
constexpr double maxSamples = 1.0e17;

// The WAV writer switches to RF64 once its data reaches 4 GB; just below that, the RIFF size
// field (data plus this much of header) would wrap.
constexpr juce::int64 riffOverhead = 96;
constexpr juce::int64 fourGigabytes = juce::int64 (1) << 32;
constexpr juce::int64 wavHeaderBytes = 128; // at most, in either form

juce::String quoted (const juce::String& s)
{
    return "'" + s + "'";
}

// Strict number parsing: the whole text must be one finite number.
bool parseNumber (const juce::String& text, double& result)
{
    const auto s = text.trim().toStdString();
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod (s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || ! std::isfinite (v))
        return false;
    result = v;
    return true;
}

bool parseInteger (const juce::String& text, juce::int64& result)
{
    const auto s = text.trim().toStdString();
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll (s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE)
        return false;
    result = v;
    return true;
}

// Six significant digits: the table's values read as they were written (0.005, not 0.0049999999).
juce::String formatNumber (double v)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.6g", v);
    return text;
}

// "2:05", "1:02:05", "3 days 4:00:00".
juce::String formatDuration (double seconds)
{
    const auto whole = (juce::int64) std::floor (std::max (0.0, seconds));
    const auto days = whole / 86400, h = whole / 3600 % 24, m = whole / 60 % 60, s = whole % 60;
    const auto two = [] (juce::int64 v)
    { return juce::String (v).paddedLeft ('0', 2); };
    if (days > 0)
        return juce::String (days) + (days == 1 ? " day " : " days ") + juce::String (h) + ":" + two (m) + ":" + two (s);
    if (h > 0)
        return juce::String (h) + ":" + two (m) + ":" + two (s);
    return juce::String (m) + ":" + two (s);
}

// "512 KB", "4.29 GB": decimal units, as the file managers show them.
juce::String formatBytes (juce::int64 bytes)
{
    const char* units[] = { "bytes", "KB", "MB", "GB", "TB", "PB" };
    double v = (double) bytes;
    int unit = 0;
    while (v >= 1000.0 && unit < 5)
    {
        v /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return juce::String (bytes) + " bytes";
    const int decimals = v < 10.0 ? 2 : (v < 100.0 ? 1 : 0);
    return juce::String (v, decimals) + " " + units[unit];
}

// Free bytes for an unprivileged writer in the folder, or -1 when the file system cannot say.
juce::int64 freeBytesIn (const juce::File& folder)
{
    struct statvfs info
    {
    };
    if (statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    return (juce::int64) info.f_bavail * (juce::int64) info.f_frsize;
}

int bitsOf (SampleFormat format)
{
    if (format == SampleFormat::s24)
        return 24;
    if (format == SampleFormat::s16)
        return 16;
    return 32;
}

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


Error checkWritableTarget (const juce::File& target, const juce::String& what)
{
    if (target.isDirectory())
        return what + " " + quoted (target.getFullPathName()) + " is a directory";
    if (! target.getParentDirectory().isDirectory())
        return "cannot write " + what + " " + quoted (target.getFullPathName()) + ": no such directory";
    return {};
}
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

juce::String usage()
{
    return "usage: tavik-render [options] INPUT.mid OUTPUT.wav\n"
           "  OUTPUT.wav may be - for standard output, a pipe or a character device: the WAV is\n"
           "  written straight through, header first; a file is replaced only by a complete render\n"
           "  --preset N|NAME       factory program by number (0-31) or exact name\n"
           "  --state FILE          restore a state saved by the standalone's \"Save current state...\"\n"
           "                        (at most 1 MB)\n"
           "  --set ID=VALUE        set parameter ID to a plain value, in its own units (repeatable;\n"
           "                        applied after --preset and --state, in the order given)\n"
           "  --rate HZ             sample rate (default 48000)\n"
           "  --block N             block size (default 512)\n"
           "  --bpm BPM             tempo of the whole render, for the notes and the host tempo\n"
           "                        (default: the file's tempo map, else 120)\n"
           "  --tail SECONDS        render this long after the last event (default 4)\n"
           "  --oversample 1|2|4|8  run the processor at this multiple of --rate and resample the\n"
           "                        result to --rate: less aliasing, more time (default 1)\n"
           "  --max-length SECONDS  refuse a render longer than this (default 3600; 0 for no limit)\n"
           "  --channels 1|2        output channels (default 2; 1 uses the processor's mono rule)\n"
           "  --format f32|s24|s16  WAV sample format (default f32)\n"
           "  --save-state FILE     once the render is complete, write the state it started from\n"
           "                        (after --preset/--state/--set)\n"
           "  --list-presets        print \"number<TAB>category<TAB>name\" for the 32 programs and exit\n"
           "  --list-params         print \"id<TAB>min<TAB>max<TAB>default<TAB>host name\" for the 38 parameters and exit\n"
           "  --quiet               no progress output\n"
           "  --help                this text";
}

Error parseArguments (const juce::StringArray& args, Options& o)
{
    juce::StringArray positional;

    for (int i = 0; i < args.size(); ++i)
    {
        juce::String arg = args[i], value;
        const bool isOption = arg.startsWith ("--");
        bool hasInlineValue = false;

        if (isOption && arg.containsChar ('='))
        {
            value = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        auto flag = [&] (bool& target) -> Error
        {
            if (hasInlineValue)
                return "option " + arg + " takes no value";
            target = true;
            return {};
        };

        auto takeValue = [&]() -> bool
        {
            if (hasInlineValue)
                return true;
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
            return true;
        };

        if (! isOption || arg == "--")
        {
            if (arg == "--")
            {
                while (++i < args.size())
                    positional.add (args[i]);
                break;
            }
            positional.add (arg);
            continue;
        }

        Error error;
        if (arg == "--quiet")
            error = flag (o.quiet);
        else if (arg == "--list-presets")
            error = flag (o.listPresets);
        else if (arg == "--list-params")
            error = flag (o.listParams);
        else if (arg == "--help")
            error = flag (o.help);
        else if (arg == "--preset" || arg == "--state" || arg == "--set" || arg == "--rate" || arg == "--block"
                 || arg == "--bpm" || arg == "--tail" || arg == "--channels" || arg == "--format"
                 || arg == "--save-state" || arg == "--oversample" || arg == "--max-length")
        {
            if (! takeValue())
                return "option " + arg + " needs a value";

            if (arg == "--preset")
            {
                if (value.isEmpty())
                    return "unknown preset ''";
                o.preset = value;
            }
            else if ((arg == "--state" || arg == "--save-state") && value.isEmpty())
                return "option " + arg + " needs a file name";
            else if (arg == "--state")
                o.statePath = value;
            else if (arg == "--save-state")
                o.saveStatePath = value;
            else if (arg == "--set")
            {
                const auto id = value.upToFirstOccurrenceOf ("=", false, false);
                const auto text = value.fromFirstOccurrenceOf ("=", false, false);
                double v = 0.0;
                if (! value.containsChar ('=') || id.isEmpty())
                    return "--set needs ID=VALUE, got " + quoted (value);
                if (! parseNumber (text, v))
                    return "value for " + id + " is not a number: " + quoted (text);
                o.sets.emplace_back (id, v);
            }
            else if (arg == "--rate")
            {
                juce::int64 v = 0;
                if (! parseInteger (value, v) || v < (juce::int64) minRate || v > (juce::int64) maxRate)
                    return "sample rate must be a whole number of Hz from 8000 to 384000, got " + quoted (value);
                o.sampleRate = (double) v;
            }
            else if (arg == "--block")
            {
                juce::int64 v = 0;
                if (! parseInteger (value, v) || v < 1 || v > maxBlock)
                    return "block size must be a whole number from 1 to 65536, got " + quoted (value);
                o.blockSize = (int) v;
            }
            else if (arg == "--bpm")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v <= 20.0 || v >= 400.0)
                    return "tempo must be a number strictly between 20 and 400 bpm, got " + quoted (value);
                o.bpm = v;
            }
            else if (arg == "--tail")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v < 0.0 || v > maxTailSeconds)
                    return "tail must be a number of seconds from 0 to 3600, got " + quoted (value);
                o.tailSeconds = v;
            }
            else if (arg == "--oversample")
            {
                if (value != "1" && value != "2" && value != "4" && value != "8")
                    return "oversampling must be 1, 2, 4 or 8, got " + quoted (value);
                o.oversample = value.getIntValue();
            }
            else if (arg == "--max-length")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v < 0.0)
                    return "maximum length must be a number of seconds, 0 for no limit, got " + quoted (value);
                o.maxLengthSeconds = v;
            }
            else if (arg == "--channels")
            {
                if (value != "1" && value != "2")
                    return "channels must be 1 or 2, got " + quoted (value);
                o.channels = value.getIntValue();
            }
            else if (arg == "--format")
            {
                if (value == "f32")
                    o.format = SampleFormat::f32;
                else if (value == "s24")
                    o.format = SampleFormat::s24;
                else if (value == "s16")
                    o.format = SampleFormat::s16;
                else
                    return "format must be f32, s24 or s16, got " + quoted (value);
            }
        }
        else
            return "unknown option " + quoted (arg) + " (see --help)";

        if (error.isNotEmpty())
            return error;
    }

    if (o.help || o.listPresets || o.listParams)
        return {};

    if (o.sampleRate * o.oversample > maxRate)
        return "--rate " + juce::String ((int) o.sampleRate) + " with --oversample " + juce::String (o.oversample)
               + " runs the processor at " + juce::String ((juce::int64) o.sampleRate * o.oversample)
               + " Hz, above its limit of 384000 Hz";

    if (positional.size() != 2)
        return "expected INPUT.mid and OUTPUT.wav, got " + juce::String (positional.size()) + " file name"
               + (positional.size() == 1 ? "" : "s") + " (see --help)";

    o.inputPath = positional[0];
    o.outputPath = positional[1];
    return {};
}

//==============================================================================
TempoMap::TempoMap (const juce::MidiFile& file, double bpmOverride)
{
    const short format = file.getTimeFormat();
    timeCode = format <= 0;

    if (timeCode)
    {
        // The high byte holds minus the frames per second, the low byte the ticks per frame.
        const int fps = -(format >> 8);
        const int ticksPerFrame = format & 0xff;
        const double framesPerSecond = fps == 29 ? 30000.0 / 1001.0 : (double) fps;
        timeCodeTicksPerSecond = std::max (1.0, framesPerSecond * std::max (1, ticksPerFrame));
    }
    else
        ticksPerQuarter = (double) format;

    struct Change
    {
        double tick, bpm;
    };
    std::vector<Change> changes;

    if (bpmOverride > 0.0)
        changes.push_back ({ 0.0, bpmOverride });
    else
    {
        // Gathered track by track and sorted once: the framework's own gathering inserts them
        // one by one into a sorted list, which takes seconds for a file of many tempo events.
        // A tempo event holds three bytes; one with fewer would be read past its end.
        for (int t = 0; t < file.getNumTracks(); ++t)
            for (const auto* holder : *file.getTrack (t))
            {
                const auto& m = holder->message;
                if (! m.isTempoMetaEvent() || m.getMetaEventLength() != 3)
                    continue;
                const double secondsPerQuarter = m.getTempoSecondsPerQuarterNote();
                if (secondsPerQuarter > 0.0)
                    changes.push_back ({ m.getTimeStamp(), 60.0 / secondsPerQuarter });
            }
        std::stable_sort (changes.begin(), changes.end(), [] (const Change& a, const Change& b)
            { return a.tick < b.tick; });
    }

    segments.push_back ({ 0.0, 0.0, 0.0, 120.0 });

    for (const auto& c : changes)
    {
        auto& last = segments.back();
        if (c.tick <= last.startTick)
        {
            last.bpm = c.bpm; // a later change at the same tick wins
            continue;
        }
        const double seconds = secondsAtTick (c.tick);
        segments.push_back ({ c.tick, seconds, ppqAtSeconds (seconds), c.bpm });
    }
}

double TempoMap::secondsAtTick (double tick) const
{
    if (timeCode)
        return tick / timeCodeTicksPerSecond;

    auto it = std::upper_bound (segments.begin(), segments.end(), tick,
        [] (double t, const Segment& s)
        { return t < s.startTick; });
    const auto& s = *(it == segments.begin() ? it : it - 1);
    return s.startSeconds + (tick - s.startTick) / ticksPerQuarter * 60.0 / s.bpm;
}

double TempoMap::bpmAtSeconds (double seconds) const
{
    auto it = std::upper_bound (segments.begin(), segments.end(), seconds,
        [] (double t, const Segment& s)
        { return t < s.startSeconds; });
    return (it == segments.begin() ? *it : *(it - 1)).bpm;
}

double TempoMap::ppqAtSeconds (double seconds) const
{
    auto it = std::upper_bound (segments.begin(), segments.end(), seconds,
        [] (double t, const Segment& s)
        { return t < s.startSeconds; });
    const auto& s = *(it == segments.begin() ? it : it - 1);
    return s.startPpq + (seconds - s.startSeconds) * s.bpm / 60.0;
}

//==============================================================================
Score makeScore (const juce::MidiFile& file, double sampleRate, double bpmOverride)
{
    Score score;
    score.tempo = std::make_unique<TempoMap> (file, bpmOverride);

    struct Entry
    {
        double tick;
        juce::int64 sample;
        const juce::MidiMessage* message;
    };
    std::vector<Entry> entries;

    // Tracks in file order, events in track order: the stable sort keeps that order for
    // events that share a tick.
    for (int t = 0; t < file.getNumTracks(); ++t)
        for (const auto* holder : *file.getTrack (t))
        {
            const auto& m = holder->message;
            if (m.isMetaEvent() || m.getRawDataSize() == 0)
                continue;
            const double tick = m.getTimeStamp();
            const double seconds = score.tempo->secondsAtTick (tick);
            score.lastEventSeconds = std::max (score.lastEventSeconds, seconds);
            entries.push_back ({ tick, (juce::int64) std::llround (std::min (seconds * sampleRate, maxSamples)), &m });
        }

    std::stable_sort (entries.begin(), entries.end(),
        [] (const Entry& a, const Entry& b)
        { return a.tick < b.tick; });

    score.events.reserve (entries.size());
    for (const auto& e : entries)
    {
        score.events.push_back ({ e.sample, *e.message });
        score.lastEventSample = std::max (score.lastEventSample, e.sample);
    }
    return score;
}

Error loadMidiFile (const juce::File& file, juce::MidiFile& result, juce::StringArray* warnings)
{
    const auto name = quoted (file.getFullPathName());
    if (! file.exists())
        return "cannot read MIDI file " + name + ": no such file";
    if (file.isDirectory())
        return "cannot read MIDI file " + name + ": it is a directory";

    juce::FileInputStream stream (file);
    if (stream.failedToOpen())
        return "cannot read MIDI file " + name + ": " + stream.getStatus().getErrorMessage();

    // As the framework's reader allows, and no further: a MIDI file is small.
    constexpr int maxFileBytes = 200 * 1024 * 1024;
    if (stream.getTotalLength() > maxFileBytes)
        return name + " is not a standard MIDI file: it is larger than 200 MB";
    juce::MemoryBlock bytes;
    stream.readIntoMemoryBlock (bytes);

    // The note events are delivered as the file has them: no note-offs are invented.
    const auto reading = readMidiFile (bytes.getData(), bytes.getSize(), result);
    if (reading.error.isNotEmpty())
        return name + " is not a standard MIDI file: " + reading.error;

    // Damage that leaves nothing to play would render a file of silence.
    if (reading.damaged && ! hasNotes (result))
        return name + " has no notes left to play: " + reading.warnings[0];
    if (warnings != nullptr)
        warnings->addArray (reading.warnings);

    // A time division of 0 gives no length to a tick.
    const short division = result.getTimeFormat();
    if (division == 0)
        return name + " has a time division of 0 ticks per quarter note";
    if (division < 0 && (division & 0xff) == 0)
        return name + " has a time division of 0 ticks per frame";
    return {};
}

double renderSeconds (const Score& score, const Options& options)
{
    return score.lastEventSeconds + options.tailSeconds;
}

juce::int64 renderFrames (const Score& score, const Options& options)
{
    return score.lastEventSample + (juce::int64) std::llround (options.tailSeconds * options.sampleRate);
}

namespace
{
juce::int64 wavDataBytes (juce::int64 frames, const Options& options)
{
    return frames * options.channels * (bitsOf (options.format) / 8);
}
} // namespace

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

//==============================================================================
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

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (std::unique_ptr<juce::OutputStream>& stream, const Options& options)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), options.sampleRate,
        (unsigned int) options.channels, bitsOf (options.format), {}, 0));
    if (writer != nullptr)
        stream.release(); // the writer owns the stream now
    return writer;
}

//==============================================================================
int run (const juce::StringArray& args, const Console& console)
{
    auto fail = [&] (const Error& message)
    {
        console.err ("tavik-render: " + message);
        return 2;
    };

    Options options;
    if (auto error = parseArguments (args, options); error.isNotEmpty())
        return fail (error);

    if (options.help)
    {
        for (const auto& line : juce::StringArray::fromLines (usage()))
            console.out (line);
        return 0;
    }

    if (options.listPresets || options.listParams)
    {
        std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
        if (options.listPresets)
        {
            const auto& bank = tav::presets();
            for (int i = 0; i < processor->getNumPrograms(); ++i)
                console.out (juce::String (i) + "\t" + (i < (int) bank.size() ? bank[(size_t) i].category : "") + "\t"
                             + processor->getProgramName (i));
        }
        if (options.listParams)
            for (auto* p : processor->getParameters())
                if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                {
                    const auto& range = ranged->getNormalisableRange();
                    console.out (ranged->getParameterID() + "\t" + formatNumber (range.start) + "\t"
                                 + formatNumber (range.end) + "\t"
                                 + formatNumber (ranged->convertFrom0to1 (ranged->getDefaultValue())) + "\t"
                                 + ranged->getName (1024));
                }
        return 0;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const juce::File input = cwd.getChildFile (options.inputPath);
    const juce::File output = cwd.getChildFile (options.outputPath);
    const juce::File stateOut = options.saveStatePath.isNotEmpty() ? cwd.getChildFile (options.saveStatePath) : juce::File();

    if (auto error = checkDistinctFiles (options); error.isNotEmpty())
        return fail (error);
    bool streamed = false;
    if (auto error = outputIsStream (options.outputPath, streamed); error.isNotEmpty())
        return fail (error);
    const auto outputName = options.outputPath == "-" ? juce::String ("standard output") : quoted (output.getFullPathName());

    juce::MidiFile midiFile;
    juce::StringArray warnings;
    if (auto error = loadMidiFile (input, midiFile, &warnings); error.isNotEmpty())
        return fail (error);

    std::unique_ptr<juce::AudioProcessor> processor;
    if (auto error = createProcessor (options, processor); error.isNotEmpty())
        return fail (error);

    if (! streamed)
        if (auto error = checkWritableTarget (output, "output"); error.isNotEmpty())
            return fail (error);
    if (stateOut != juce::File())
        if (auto error = checkWritableTarget (stateOut, "state file"); error.isNotEmpty())
            return fail (error);

    // The whole length is known before anything is rendered: a file whose events lie days
    // apart, or a render the disk cannot hold, is refused here rather than found out hours later.
    const auto score = makeScore (midiFile, options.sampleRate, options.bpm);
    const auto folder = output.getParentDirectory();
    const juce::int64 freeBytes = streamed ? -1 : (console.freeSpace ? console.freeSpace (folder) : freeBytesIn (folder));
    if (auto error = checkRenderSize (input.getFileName(), score, options, freeBytes, folder.getFullPathName());
        error.isNotEmpty())
        return fail (error);

    // What damage in the MIDI file cost, once nothing else stops the render: a refusal stays one line.
    for (const auto& warning : warnings)
        console.err ("tavik-render: warning: " + quoted (input.getFullPathName()) + ", " + warning);

    // The state saved is the one the render starts from; it is written only once the audio is complete.
    juce::MemoryBlock state;
    if (stateOut != juce::File())
        processor->getStateInformation (state);

    // A file goes to a temporary file beside the output; only a complete render replaces the
    // output, and the temporary file is removed on every other way out. While it exists, an
    // interruption stops the render between blocks rather than ending the program at once.
    struct HoldingFiles
    {
        const Console& console;
        explicit HoldingFiles (const Console& c)
            : console (c)
        {
            if (console.holdingTemporaryFiles)
                console.holdingTemporaryFiles (true);
        }
        ~HoldingFiles()
        {
            if (console.holdingTemporaryFiles)
                console.holdingTemporaryFiles (false);
        }
    };
    std::optional<HoldingFiles> holding;
    std::optional<juce::TemporaryFile> temp;
    juce::FileOutputStream* fileStream = nullptr;
    StreamOutput* streamOut = nullptr;
    std::unique_ptr<juce::OutputStream> stream;
    const juce::int64 expectedFrames = renderFrames (score, options);
    const auto header = wavHeader (expectedFrames, options);

    if (streamed)
    {
        // A pipe, a device or standard output: written straight through, header first, since
        // the length is known; nothing can be taken back there, so nothing is held.
        std::unique_ptr<StreamOutput> opened;
        if (auto error = StreamOutput::open (options.outputPath, header, opened); error.isNotEmpty())
            return fail (error);
        streamOut = opened.get();
        stream = std::move (opened);
    }
    else
    {
        holding.emplace (console);
        temp.emplace (output);
        fileStream = new juce::FileOutputStream (temp->getFile());
        stream.reset (fileStream);
        if (fileStream->failedToOpen())
            return fail ("cannot write output " + outputName + ": " + fileStream->getStatus().getErrorMessage());
    }

    auto writer = createWavWriter (stream, options);
    if (writer == nullptr)
        return fail ("cannot create a WAV writer for " + outputName);

    bool written = true;
    juce::int64 frames = 0;
    auto writeBlock = [&] (const juce::AudioBuffer<float>& b)
    {
        written = written && writer->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
        frames += b.getNumSamples();
    };
    const auto end = renderScore (*processor, score, options, writeBlock,
        options.quiet ? ProgressFunction() : console.progress, console.interrupted);
    if (end == RenderEnd::failed)
        return fail ("cannot create the resampler for --oversample " + juce::String (options.oversample));
    if (end == RenderEnd::stopped)
    {
        console.err ("tavik-render: interrupted; " + outputName + (streamed ? " has an incomplete WAV" : " was not written"));
        return 130;
    }

    written = written && writer->flush();
    const juce::int64 dataBytes = wavDataBytes (frames, options);
    if (streamed)
    {
        written = written && ! streamOut->failed() && frames == expectedFrames
                  && streamOut->bytesSent() == (juce::int64) header.getSize() + dataBytes + (dataBytes & 1);
        writer.reset();
        if (! written)
            return fail ("cannot write output " + outputName);
    }
    else
    {
        written = written && ! fileStream->getStatus().failed();
        writer.reset(); // completes the WAV header
        if (! written || temp->getFile().getSize() < dataBytes)
            return fail ("cannot write output " + outputName + " (disk full?)");
    }

    if (! streamed && console.interrupted && console.interrupted())
    {
        console.err ("tavik-render: interrupted; " + outputName + " was not written");
        return 130;
    }
    if (stateOut != juce::File())
        if (auto error = writeStateFile (stateOut, state); error.isNotEmpty())
            return fail (error);

    if (temp && ! temp->overwriteTargetFileWithTemporary())
        return fail ("cannot replace " + outputName);
    return 0;
}

//==============================================================================
ProgressBar::ProgressBar (std::function<void (const juce::String&)> w, double delay)
    : write (std::move (w))
    , delaySeconds (delay)
    , startTime (juce::Time::getMillisecondCounterHiRes() * 0.001)
{
}

void ProgressBar::update (double fraction, double audioSeconds)
{
    const double now = juce::Time::getMillisecondCounterHiRes() * 0.001;
    if (now - startTime < delaySeconds || (now - lastDraw < 0.1 && fraction < 1.0))
        return;
    lastDraw = now;
    shown = true;

    constexpr int width = 30;
    const int filled = juce::jlimit (0, width, (int) (fraction * width));
    juce::String line = "\r[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (" ", width - filled)
                        + "] " + juce::String (juce::jlimit (0, 100, (int) (fraction * 100.0))) + "%  "
                        + formatDuration (audioSeconds);
    if (fraction > 0.0)
        line << " of " << formatDuration (audioSeconds / fraction) << " rendered";
    if (fraction > 0.0 && fraction < 1.0)
    {
        const double elapsed = now - startTime;
        line << ", about " << formatDuration (std::ceil (elapsed * (1.0 - fraction) / fraction)) << " left";
    }

    // A shorter line than the last one clears what the last one left behind.
    const int length = line.length();
    line << juce::String::repeatedString (" ", std::max (0, lastWidth - length));
    lastWidth = length;
    write (line);
}

void ProgressBar::finish()
{
    if (shown)
        write ("\n");
    shown = false;
}

} // namespace tav::render
