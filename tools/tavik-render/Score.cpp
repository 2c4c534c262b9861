// Reading the MIDI file and building the score: the file's events at their sample positions
// along its tempo map.
#include "Files.h"
#include "MidiFileReader.h"
#include "RenderTool.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::render
{

TempoMap::TempoMap (const MidiFile& file, double bpmOverride)
{
    const short format = file.timeFormat;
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
        // Gathered track by track and sorted once. A tempo event holds three bytes; one with
        // fewer would be read past its end.
        for (const auto& track : file.tracks)
            for (const auto& m : track)
            {
                std::size_t length = 0;
                const auto* d = m.metaData (0x51, length);
                if (d == nullptr || length != 3)
                    continue;
                const double secondsPerQuarter = (double) ((int) d[0] << 16 | (int) d[1] << 8 | (int) d[2]) / 1000000.0;
                if (secondsPerQuarter > 0.0)
                    changes.push_back ({ m.tick, 60.0 / secondsPerQuarter });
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

const std::uint8_t* MidiMessage::metaData (std::uint8_t type, std::size_t& length) const
{
    if (bytes.size() < 3 || bytes[0] != 0xff || bytes[1] != type)
        return nullptr;
    // The length is a variable-length quantity of at most four bytes.
    std::size_t p = 2, value = 0;
    for (int i = 0; i < 4 && p < bytes.size(); ++i)
    {
        const auto b = bytes[p++];
        value = value << 7 | (b & 0x7fu);
        if ((b & 0x80) == 0)
            break;
    }
    if (value > bytes.size() - p)
        return nullptr;
    length = value;
    return bytes.data() + p;
}

Score makeScore (const MidiFile& file, double sampleRate, double bpmOverride)
{
    Score score;
    score.tempo = std::make_unique<TempoMap> (file, bpmOverride);

    struct Entry
    {
        double tick;
        std::int64_t sample;
        const MidiMessage* message;
    };
    std::vector<Entry> entries;

    // Tracks in file order, events in track order: the stable sort keeps that order for
    // events that share a tick.
    for (const auto& track : file.tracks)
        for (const auto& m : track)
        {
            if (m.isMeta() || m.bytes.empty())
                continue;
            const double tick = m.tick;
            const double seconds = score.tempo->secondsAtTick (tick);
            score.lastEventSeconds = std::max (score.lastEventSeconds, seconds);
            entries.push_back ({ tick, (std::int64_t) std::llround (std::min (seconds * sampleRate, maxSamples)), &m });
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

Error loadMidiFile (const std::string& path, MidiFile& result, std::vector<std::string>* warnings)
{
    const auto fullPath = absolutePath (path);
    const auto name = quoted (fullPath);
    struct stat info
    {
    };
    if (fullPath.empty() || ::stat (fullPath.c_str(), &info) != 0)
        return "cannot read MIDI file " + name + ": no such file";
    if (S_ISDIR (info.st_mode))
        return "cannot read MIDI file " + name + ": it is a directory";

    const int fd = ::open (fullPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read MIDI file " + name + ": " + std::strerror (errno);

    // A MIDI file is small: nothing beyond 200 MB is read.
    constexpr std::int64_t maxFileBytes = 200 * 1024 * 1024;
    struct stat opened
    {
    };
    if (::fstat (fd, &opened) == 0 && (std::int64_t) opened.st_size > maxFileBytes)
    {
        ::close (fd);
        return name + " is not a standard MIDI file: it is larger than 200 MB";
    }
    std::vector<std::uint8_t> bytes;
    int error = 0;
    readWhole (fd, bytes, (std::size_t) maxFileBytes, error);
    ::close (fd);
    if (error != 0)
        return "cannot read MIDI file " + name + ": " + std::strerror (error);
    if ((std::int64_t) bytes.size() > maxFileBytes)
        return name + " is not a standard MIDI file: it is larger than 200 MB";

    // The note events are delivered as the file has them: no note-offs are invented.
    const auto reading = readMidiFile (bytes.data(), bytes.size(), result);
    if (! reading.error.empty())
        return name + " is not a standard MIDI file: " + reading.error;

    // Damage that leaves nothing to play would render a file of silence.
    if (reading.damaged && ! hasNotes (result))
        return name + " has no notes left to play: " + reading.warnings[0];
    if (warnings != nullptr)
        warnings->insert (warnings->end(), reading.warnings.begin(), reading.warnings.end());

    // A time division of 0 gives no length to a tick.
    const short division = result.timeFormat;
    if (division == 0)
        return name + " has a time division of 0 ticks per quarter note";
    if (division < 0 && (division & 0xff) == 0)
        return name + " has a time division of 0 ticks per frame";
    return {};
}

} // namespace tav::render
