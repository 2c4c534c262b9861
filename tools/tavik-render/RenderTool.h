#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// tavik-render: renders a MIDI file through the plug-in processor, driving it only
// through the calls a host makes, so the result is what a host would hear.
namespace tav::render
{

enum class SampleFormat
{
    f32,
    s24,
    s16
};

struct Options
{
    juce::String inputPath, outputPath;
    juce::String preset; // number or exact name; empty: none
    juce::String statePath, saveStatePath;
    std::vector<std::pair<juce::String, double>> sets; // (parameter id, plain value), in order
    double sampleRate = 48000.0;
    int blockSize = 512;
    double bpm = 0.0; // 0: the file's tempo map, else 120
    double tailSeconds = 4.0;
    int channels = 2;
    SampleFormat format = SampleFormat::f32;
    bool listPresets = false, listParams = false, quiet = false, help = false;
};

// Every failure carries one line for stderr; an empty message means success.
using Error = juce::String;

juce::String usage();

// Parses the arguments that follow the program name. Checks syntax and numeric limits;
// names of presets and parameters are checked against the processor later.
Error parseArguments (const juce::StringArray& args, Options& options);

// Seconds, tempo and quarter-note position along a MIDI file's tempo map.
class TempoMap
{
public:
    // A file with ticks per quarter note follows its tempo events (120 bpm until the first);
    // a time-code file counts ticks in real time. A positive bpm replaces the file's tempo.
    TempoMap (const juce::MidiFile& file, double bpmOverride);

    double secondsAtTick (double tick) const;
    double bpmAtSeconds (double seconds) const;
    double ppqAtSeconds (double seconds) const;

private:
    struct Segment
    {
        double startTick, startSeconds, startPpq, bpm;
    };

    std::vector<Segment> segments; // sorted by start, never empty
    bool timeCode = false;
    double timeCodeTicksPerSecond = 0.0;
    double ticksPerQuarter = 960.0;
};

struct TimedEvent
{
    juce::int64 sample;
    juce::MidiMessage message;
};

// The file's channel and system-exclusive events from every track, in time order,
// at their sample positions; meta events carry the tempo map and are not delivered.
struct Score
{
    std::vector<TimedEvent> events;
    juce::int64 lastEventSample = 0;
    std::unique_ptr<TempoMap> tempo;
};

Score makeScore (const juce::MidiFile& file, double sampleRate, double bpmOverride);
Error loadMidiFile (const juce::File& file, juce::MidiFile& result);

// Creates the plug-in processor, sets its output layout and applies --preset, --state and
// --set in that order. The processor is not prepared yet.
Error createProcessor (const Options& options, std::unique_ptr<juce::AudioProcessor>& result);

// Prepares the processor and plays the score through it block by block. The sink receives
// each rendered block; progress receives the fraction done; a stop function that returns
// true ends the render early, and then the result is false. Both may be empty.
bool renderScore (juce::AudioProcessor& processor, const Score& score, const Options& options,
    const std::function<void (const juce::AudioBuffer<float>&)>& sink,
    const std::function<void (double)>& progress, const std::function<bool()>& stop = {});

// The whole renderer path for one MIDI file already in memory, into a buffer.
Error renderToBuffer (const juce::MidiFile& file, const Options& options, juce::AudioBuffer<float>& result);

struct Console
{
    std::function<void (const juce::String&)> out, err; // one line each, without the newline
    std::function<void (double)> progress;              // called per block unless --quiet
    std::function<bool()> interrupted;                  // polled per block; true stops the render
};

// The program: returns the exit status: 0 done, 2 refused or failed, 130 interrupted; after
// anything but 0 no output file is left.
int run (const juce::StringArray& args, const Console& console);

// Draws a progress bar on a terminal once a render has run for longer than the delay.
class ProgressBar
{
public:
    ProgressBar (std::function<void (const juce::String&)> write, double delaySeconds = 1.0);
    void update (double fraction);
    void finish();

private:
    std::function<void (const juce::String&)> write;
    double delaySeconds;
    double startTime, lastDraw = -1.0;
    bool shown = false;
};

} // namespace tav::render
