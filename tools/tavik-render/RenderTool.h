#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// tavik-render: renders a MIDI file through the instrument, driving it block by block exactly
// as the plug-in's processor does for a host, so the result is what a host would hear.
//
//   Arguments.cpp       the options (read by CLI11), their checks and the --help text
//   MidiFileReader.cpp  the bytes of a MIDI file, checked as they are read
//   Score.cpp           loading the MIDI file; its tempo map and events at sample positions
//   Player.cpp          the instrument as the processor plays it: its values, its state, a block
//   Render.cpp          the instrument set up from the options and played block by block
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
    std::string inputPath, outputPath;
    std::string preset; // number or exact name; empty: none
    std::string statePath, saveStatePath;
    std::vector<std::pair<std::string, double>> sets; // (parameter id, plain value), in order
    double sampleRate = 48000.0;
    int blockSize = 512;
    double bpm = 0.0; // 0: the file's tempo map, else 120
    double tailSeconds = 4.0;
    int oversample = 1;               // the instrument runs at this multiple of sampleRate
    double maxLengthSeconds = 3600.0; // longest render accepted; 0: no limit
    int channels = 2;
    SampleFormat format = SampleFormat::f32;
    bool listPresets = false, listParams = false, quiet = false, help = false;
};

// Every failure carries one line for stderr; an empty message means success.
using Error = std::string;

std::string usage();

// Parses the arguments that follow the program name. Checks syntax and numeric limits;
// names of presets and parameters are checked against the instrument later.
Error parseArguments (const std::vector<std::string>& args, Options& options);

// Audio in separate channels of equal length.
class AudioBlock
{
public:
    AudioBlock() = default;
    AudioBlock (int channels, int numFrames) { setSize (channels, numFrames); }

    // Keeps what fits of the samples there were; new samples are zero.
    void setSize (int channels, int frames);
    void clear();

    int getNumChannels() const { return (int) data.size(); }
    int getNumSamples() const { return frames; }
    const float* getReadPointer (int channel) const { return data[(size_t) channel].data(); }
    float* getWritePointer (int channel) { return data[(size_t) channel].data(); }
    float getSample (int channel, int index) const { return data[(size_t) channel][(size_t) index]; }
    const float* const* getArrayOfReadPointers() const { return pointers.data(); }

private:
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
    int frames = 0;
};

// One message of a MIDI file at its tick: a channel message, a system-exclusive message (F0,
// the data and F7) or a meta event (FF, its type, its length and its data).
struct MidiMessage
{
    double tick = 0.0;
    std::vector<std::uint8_t> bytes;

    bool isMeta() const { return ! bytes.empty() && bytes[0] == 0xff; }
    bool isNoteOn() const { return bytes.size() >= 3 && (bytes[0] & 0xf0) == 0x90 && bytes[2] != 0; }
    // A note-on of velocity 0 is a note-off too.
    bool isNoteOff() const
    {
        return bytes.size() >= 3 && ((bytes[0] & 0xf0) == 0x80 || ((bytes[0] & 0xf0) == 0x90 && bytes[2] == 0));
    }
    // A tempo event's data and its length (the length field's value), or nullptr.
    const std::uint8_t* metaData (std::uint8_t type, std::size_t& length) const;
};

// A standard MIDI file's tracks. The time format is the header's division: ticks per quarter
// note when positive; negative, minus the frames per second in the high byte and the ticks
// per frame in the low one.
struct MidiFile
{
    short timeFormat = 960;
    std::vector<std::vector<MidiMessage>> tracks;
};

// Seconds, tempo and quarter-note position along a MIDI file's tempo map.
class TempoMap
{
public:
    // A file with ticks per quarter note follows its tempo events (120 bpm until the first);
    // a time-code file counts ticks in real time. A positive bpm replaces the file's tempo.
    TempoMap (const MidiFile& file, double bpmOverride);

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
    std::int64_t sample;
    MidiMessage message;
};

// The file's channel and system-exclusive events from every track, in time order,
// at their sample positions; meta events carry the tempo map and are not delivered.
struct Score
{
    std::vector<TimedEvent> events;
    std::int64_t lastEventSample = 0;
    double lastEventSeconds = 0.0;
    std::unique_ptr<TempoMap> tempo;
};

Score makeScore (const MidiFile& file, double sampleRate, double bpmOverride);

// Reads a standard MIDI file. A file whose structure cannot be read, that cannot be timed (a
// time division of 0), or in which damage leaves no note to play, is refused with what is
// wrong and where. Damage that costs part of a track, and the patterns of a type-2 file after
// the first, which are not played, give one warning line each (track and byte offset first).
// A relative path is taken from the working folder.
Error loadMidiFile (const std::string& path, MidiFile& result, std::vector<std::string>* warnings = nullptr);

// The render's length in seconds: the last event plus the tail.
double renderSeconds (const Score& score, const Options& options);

// The render's length in frames at the output rate: what a render of the score writes.
std::int64_t renderFrames (const Score& score, const Options& options);

// Bits per sample of the WAV's sample format.
int bitsOf (SampleFormat format);

// Bytes of audio in the WAV's data chunk, without its pad byte.
std::int64_t wavDataBytes (std::int64_t frames, const Options& options);

// Bytes of the WAV file the render writes, its header included.
std::int64_t wavFileBytes (std::int64_t frames, const Options& options);

// Refuses, before anything is rendered, a render longer than --max-length, one that does not
// fit the free space of the output's folder (freeBytes < 0: unknown, not checked), and one whose
// WAV would come out with a wrapped size. Files beyond 4 GB are written as RF64.
Error checkRenderSize (const std::string& inputName, const Score& score, const Options& options,
    std::int64_t freeBytes, const std::string& outputFolder);

// An event at its place in a block: from 0 to the block's length (one at the length is applied
// after the block's audio).
struct BlockEvent
{
    int position;
    const MidiMessage* message;
};

// What a render plays block by block: the instrument's player (Player.h), or a stand-in.
class BlockSource
{
public:
    virtual ~BlockSource() = default;
    // Ready for blocks of up to blockSize frames at this rate; every voice and tail afresh.
    virtual void prepare (double sampleRate, int blockSize) = 0;
    // Renders `out` (its channels, its length), the block that starts `position` frames into
    // the render, with the events in order and the tempo at its start.
    virtual void process (AudioBlock& out, const BlockEvent* events, std::size_t numEvents, std::int64_t position,
        double bpm) = 0;
};

class Player;

// Creates the instrument's player and applies --preset, --state and --set in that order. It is
// not prepared yet.
Error createPlayer (const Options& options, std::unique_ptr<Player>& result);

// Called per block with the fraction done and the seconds of audio rendered so far.
using ProgressFunction = std::function<void (double fraction, double seconds)>;

enum class RenderEnd
{
    complete,
    stopped, // the stop function asked for it
    failed   // the resampler could not be created
};

// Prepares the instrument and plays the score through it block by block, at the output rate or,
// with oversampling, at that multiple of it and then brought down to the output rate. The sink
// receives the rendered audio at the output rate in blocks; progress is reported per block; a
// stop function that returns true ends the render early. Both may be empty.
RenderEnd renderScore (BlockSource& source, const Score& score, const Options& options,
    const std::function<void (const AudioBlock&)>& sink,
    const ProgressFunction& progress, const std::function<bool()>& stop = {});

// The WAV writer for --rate, --channels and --format. The sink writes bytes at a position of
// the file; the writer writes its header at the start, the audio after it, and on finishing the
// pad byte and the header again with the final sizes. It writes a plain RIFF WAV while the
// audio stays under 4 GB and an RF64 header (64-bit sizes in a ds64 chunk, in the space the
// plain header keeps for it) beyond.
class WavWriter
{
public:
    using Sink = std::function<bool (std::int64_t position, const void* data, std::size_t numBytes)>;

    WavWriter (const Options& options, Sink sink);

    // Frames from each channel's samples; false once a write failed.
    bool write (const float* const* channels, int numFrames);
    bool write (const AudioBlock& block) { return write (block.getArrayOfReadPointers(), block.getNumSamples()); }
    // The pad byte of an odd length and the final header.
    bool finish();

    std::int64_t framesWritten() const { return frames; }

private:
    Options options;
    Sink sink;
    std::vector<std::uint8_t> scratch;
    std::int64_t frames = 0;
    bool failed = false;
};

// The first bytes of the WAV file for this many frames: RIFF or, beyond 4 GB of audio, RF64.
std::vector<std::uint8_t> wavHeader (std::int64_t frames, const Options& options);

// The whole renderer path for one MIDI file already read, into a block.
Error renderToBuffer (const MidiFile& file, const Options& options, AudioBlock& result);

struct Console
{
    std::function<void (const std::string&)> out, err; // one line each, without the newline
    ProgressFunction progress;                         // called per block unless --quiet
    std::function<bool()> interrupted;                 // polled per block; true stops the render
    // Told true while the run holds a temporary file that an interruption must not leave
    // behind, and false once it is gone; at any other time an interruption may end the
    // program at once.
    std::function<void (bool)> holdingTemporaryFiles;
    // Free bytes in a folder, or -1 when unknown; empty: asks the file system.
    std::function<std::int64_t (const std::string& folder)> freeSpace;
};

// The program: returns the exit status: 0 done, 2 refused or failed, 130 interrupted; after
// anything but 0 no output file is left (what went to a pipe or standard output stays sent).
int run (const std::vector<std::string>& args, const Console& console);

// Draws a progress bar on a terminal once a render has run for longer than the delay.
class ProgressBar
{
public:
    ProgressBar (std::function<void (const std::string&)> write, double delaySeconds = 1.0);
    // Shows the percentage, the audio time rendered and an estimate of the time left.
    void update (double fraction, double audioSeconds);
    void finish();

private:
    std::function<void (const std::string&)> write;
    double delaySeconds;
    double startTime, lastDraw = -1.0;
    int lastWidth = 0;
    bool shown = false;
};

} // namespace tav::render
