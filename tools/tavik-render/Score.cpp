// Reading the MIDI file and building the score: the file's events at their sample positions
// along its tempo map.
#include "MidiFileReader.h"
#include "RenderTool.h"
#include "Text.h"

#include <algorithm>
#include <cmath>

namespace tav::render
{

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

} // namespace tav::render
