#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// tavik-render: renders a MIDI file through the plug-in processor, driving it only
// through the calls a host makes, so the result is what a host would hear.
//
//   Arguments.cpp       the options (read by CLI11), their checks and the --help text
//   MidiFileReader.cpp  the bytes of a MIDI file, checked as they are read
//   Score.cpp           loading the MIDI file; its tempo map and events at sample positions
//   Render.cpp          the processor set up from the options and played block by block
//   Downsampler.cpp     the oversampled render brought down to the output rate
//   Wav.cpp             the WAV: its length, its size, the limits it must keep, its writer
//   Files.cpp           which files are one, the state files, the WAV streamed to a pipe
//   RenderTool.cpp      the program: the steps above in order, and the progress bar
//   Text.cpp            numbers, durations and sizes as the messages write them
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
    int oversample = 1;               // the processor runs at this multiple of sampleRate
    double maxLengthSeconds = 3600.0; // longest render accepted; 0: no limit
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

// Event positions and lengths are held in 64-bit sample counts; a file timed beyond this many
// samples (some 8000 years at 384 kHz) is held at it, and refused by the size checks.
constexpr double maxSamples = 1.0e17;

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
    double lastEventSeconds = 0.0;
    std::unique_ptr<TempoMap> tempo;
};

Score makeScore (const juce::MidiFile& file, double sampleRate, double bpmOverride);

// Adds an event at a position no earlier than any the buffer holds, in constant time: the
// buffer's own addEvent looks for its place from the first event on. The result is the one
// addEvent gives (a test holds the two together, since this writes the buffer's layout).
void appendInTimeOrder (juce::MidiBuffer& buffer, const juce::MidiMessage& message, int position);

// Reads a standard MIDI file. A file whose structure cannot be read, that cannot be timed (a
// time division of 0), or in which damage leaves no note to play, is refused with what is
// wrong and where. Damage that costs part of a track, and the patterns of a type-2 file after
// the first, which are not played, give one warning line each (track and byte offset first).
Error loadMidiFile (const juce::File& file, juce::MidiFile& result, juce::StringArray* warnings = nullptr);

// The render's length in seconds: the last event plus the tail.
double renderSeconds (const Score& score, const Options& options);

// The render's length in frames at the output rate: what a render of the score writes.
juce::int64 renderFrames (const Score& score, const Options& options);

// Bits per sample of the WAV's sample format.
int bitsOf (SampleFormat format);

// Bytes of audio in the WAV's data chunk, without its pad byte.
juce::int64 wavDataBytes (juce::int64 frames, const Options& options);

// Bytes of the WAV file the render writes, its header included.
juce::int64 wavFileBytes (juce::int64 frames, const Options& options);

// Refuses, before anything is rendered, a render longer than --max-length, one that does not
// fit the free space of the output's folder (freeBytes < 0: unknown, not checked), and one whose
// WAV would come out with a wrapped size. Files beyond 4 GB are written as RF64.
Error checkRenderSize (const juce::String& inputName, const Score& score, const Options& options,
    juce::int64 freeBytes, const juce::String& outputFolder);

// Creates the plug-in processor, sets its output layout and applies --preset, --state and
// --set in that order. The processor is not prepared yet.
Error createProcessor (const Options& options, std::unique_ptr<juce::AudioProcessor>& result);

// Called per block with the fraction done and the seconds of audio rendered so far.
using ProgressFunction = std::function<void (double fraction, double seconds)>;

enum class RenderEnd
{
    complete,
    stopped, // the stop function asked for it
    failed   // the resampler could not be created
};

// Prepares the processor and plays the score through it block by block, at the output rate or,
// with oversampling, at that multiple of it and then brought down to the output rate. The sink
// receives the rendered audio at the output rate in blocks; progress is reported per block; a
// stop function that returns true ends the render early. Both may be empty.
RenderEnd renderScore (juce::AudioProcessor& processor, const Score& score, const Options& options,
    const std::function<void (const juce::AudioBuffer<float>&)>& sink,
    const ProgressFunction& progress, const std::function<bool()>& stop = {});

// The WAV writer for --rate, --channels and --format; it takes the stream over when it is made.
// It writes a plain RIFF WAV while the audio stays under 4 GB and switches the header to RF64
// (64-bit sizes in a ds64 chunk, in the space it keeps for it) when it goes beyond.
std::unique_ptr<juce::AudioFormatWriter> createWavWriter (std::unique_ptr<juce::OutputStream>& stream, const Options& options);

// The whole renderer path for one MIDI file already in memory, into a buffer.
Error renderToBuffer (const juce::MidiFile& file, const Options& options, juce::AudioBuffer<float>& result);

struct Console
{
    std::function<void (const juce::String&)> out, err; // one line each, without the newline
    ProgressFunction progress;                          // called per block unless --quiet
    std::function<bool()> interrupted;                  // polled per block; true stops the render
    // Told true while the run holds a temporary file that an interruption must not leave
    // behind, and false once it is gone; at any other time an interruption may end the
    // program at once.
    std::function<void (bool)> holdingTemporaryFiles;
    // Free bytes in a folder, or -1 when unknown; empty: asks the file system.
    std::function<juce::int64 (const juce::File& folder)> freeSpace;
};

// The program: returns the exit status: 0 done, 2 refused or failed, 130 interrupted; after
// anything but 0 no output file is left (what went to a pipe or standard output stays sent).
int run (const juce::StringArray& args, const Console& console);

// Draws a progress bar on a terminal once a render has run for longer than the delay.
class ProgressBar
{
public:
    ProgressBar (std::function<void (const juce::String&)> write, double delaySeconds = 1.0);
    // Shows the percentage, the audio time rendered and an estimate of the time left.
    void update (double fraction, double audioSeconds);
    void finish();

private:
    std::function<void (const juce::String&)> write;
    double delaySeconds;
    double startTime, lastDraw = -1.0;
    int lastWidth = 0;
    bool shown = false;
};

} // namespace tav::render
