// The renderer's own parts without the framework, so they are also built and run in the
// sanitizer and arm64 trees: names as paths, the command line, MIDI files read from their
// bytes, the score's timing, the WAV's samples and a whole run into a folder of its own.
#include "Files.h"
#include "MidiFileReader.h"
#include "RenderTool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// A folder of its own for a test, the working folder while it lives, removed afterwards.
struct ScratchFolder
{
    // The scratch folder's path, which mkdtemp gives a unique suffix.
    std::string path;
    // The working folder to return to, or "/" when it could not be read.
    std::string previous;

    ScratchFolder()
    {
        // mkdtemp fills in the X's in place, so the pattern must be a writable array, not a
        // literal.
        char name[] = "/tmp/tavik-render-core-XXXXXX";
        path = mkdtemp (name);
        char here[4096];
        previous = getcwd (here, sizeof here) != nullptr ? here : "/";
        EXPECT_EQ (chdir (path.c_str()), 0);
    }
    ~ScratchFolder()
    {
        // Moves back out before deleting, so the folder is not the working folder while it is
        // removed; the error_code overload reports failure instead of throwing.
        EXPECT_EQ (chdir (previous.c_str()), 0);
        std::error_code error;
        std::filesystem::remove_all (path, error);
        EXPECT_FALSE (error) << error.message();
    }
};

void writeFile (const std::string& path, const Bytes& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

Bytes readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Writes the low n bytes of v, most significant first, as a MIDI file stores them: be (480, 2)
// gives 0x01 0xe0 and be (6, 4) gives 0 0 0 6.
Bytes be (std::uint32_t v, int n)
{
    Bytes b;
    for (int i = n - 1; i >= 0; --i)
        b.push_back ((std::uint8_t) (v >> (8 * i)));
    return b;
}

// Taking a by value lets chains such as headerChunk (...) + trackChunk (...) append without
// changing either operand.
Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Bytes headerChunk (int type, int tracks, int division)
{
    // The header's length field is always 6. The division is masked to 16 bits, so a time-code
    // value such as 0xe728 passes through as its own two bytes.
    return Bytes { 'M', 'T', 'h', 'd' } + be (6, 4) + be ((std::uint32_t) type, 2) + be ((std::uint32_t) tracks, 2)
           + be ((std::uint32_t) division & 0xffff, 2);
}

Bytes trackChunk (const Bytes& events)
{
    // The chunk's length field is the byte count of the events, written in four bytes.
    return Bytes { 'M', 'T', 'r', 'k' } + be ((std::uint32_t) events.size(), 4) + events;
}

// Delta time 0, then meta event FF 2F with length 0, which ends a track.
const Bytes endOfTrack { 0x00, 0xff, 0x2f, 0x00 };

struct Run
{
    int status = -1;
    std::vector<std::string> out, err;
};

// Runs the tool in this process, collecting each line sent to out or err so tests can count lines
// and search them.
Run runTool (const std::vector<std::string>& args)
{
    Run r;
    tav::render::Console console;
    console.out = [&] (const std::string& line)
    { r.out.push_back (line); };
    console.err = [&] (const std::string& line)
    { r.err.push_back (line); };
    r.status = tav::render::run (args, console);
    return r;
}

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}
} // namespace

TEST (RenderCore, NamesBecomeAbsolutePathsFromTheWorkingFolder)
{
    ScratchFolder scratch;
    char here[4096];
    ASSERT_NE (getcwd (here, sizeof here), nullptr);
    const std::string cwd = here;
    // Everything before the last slash: for a scratch folder /tmp/tavik-render-core-abc123 this is
    // /tmp.
    const std::string parent = cwd.substr (0, cwd.rfind ('/'));
    const char* home = std::getenv ("HOME");
    ASSERT_NE (home, nullptr);

    // "." and empty segments are dropped and ".." removes the segment before it. A leading "~/"
    // becomes HOME, and a trailing slash is dropped. Names that merely start with dots, such as
    // ".hidden" and "..name", are kept as they are.
    const std::pair<std::string, std::string> cases[] = {
        { "a.mid", cwd + "/a.mid" },
        { "./a.mid", cwd + "/a.mid" },
        { ".//a.mid", cwd + "/a.mid" },
        { "../a.mid", parent + "/a.mid" },
        { "x/../a.mid", cwd + "/a.mid" },
        { "x/./y//a.mid", cwd + "/x/y/a.mid" },
        { "dir/", cwd + "/dir" },
        { "/tmp//a/./b/../c.wav", "/tmp/a/c.wav" },
        { "/", "/" },
        { "~/a.mid", std::string (home) + "/a.mid" },
        { ".hidden", cwd + "/.hidden" },
        { "..name", cwd + "/..name" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ (tav::render::absolutePath (name), expected) << name;

    EXPECT_EQ (tav::render::parentFolder ("/tmp/a.wav"), "/tmp");
    // A file directly under the root has "/" as its folder, not an empty string.
    EXPECT_EQ (tav::render::parentFolder ("/a.wav"), "/");
    EXPECT_EQ (tav::render::fileName ("/tmp/a.wav"), "a.wav");
}

TEST (RenderCore, TheCommandLineIsReadAndCheckedInOrder)
{
    struct Case
    {
        std::vector<std::string> args;
        // Null stands for the empty string that parseArguments returns when it accepts the
        // arguments.
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        { { "in.mid", "out.wav" }, nullptr },
        { { "--rate=44100", "--block", "64", "--set", "cutoff=300", "--set=reso=0.5", "--", "-in.mid", "out.wav" }, nullptr },
        { { "in.mid" }, "expected INPUT.mid and OUTPUT.wav, got 1 file name (see --help)" },
        { { "a", "b", "c" }, "expected INPUT.mid and OUTPUT.wav, got 3 file names (see --help)" },
        { { "--rate", "1000", "a", "b" }, "sample rate must be a whole number of Hz from 8000 to 384000, got '1000'" },
        { { "--block", "1.5", "a", "b" }, "block size must be a whole number from 1 to 65536, got '1.5'" },
        { { "--bpm", "400", "a", "b" }, "tempo must be a number strictly between 20 and 400 bpm, got '400'" },
        { { "--tail", "-1", "a", "b" }, "tail must be a number of seconds from 0 to 3600, got '-1'" },
        { { "--oversample", "3", "a", "b" }, "oversampling must be 1, 2, 4 or 8, got '3'" },
        { { "--format", "s8", "a", "b" }, "format must be f32, s24 or s16, got 's8'" },
        { { "--set", "cutoff", "a", "b" }, "--set needs ID=VALUE, got 'cutoff'" },
        { { "--set", "cutoff=x", "a", "b" }, "value for cutoff is not a number: 'x'" },
        { { "--quiet=yes", "a", "b" }, "option --quiet takes no value" },
        { { "--state=", "a", "b" }, "option --state needs a file name" },
        { { "--bogus", "a", "b" }, "unknown option '--bogus' (see --help)" },
        { { "a", "b", "--tail" }, "option --tail needs a value" },
        { { "--rate", "96000", "--oversample", "8", "a", "b" },
            "--rate 96000 with --oversample 8 runs the processor at 768000 Hz, above its limit of 384000 Hz" },
        // The first wrong value given is the one reported.
        { { "--tail", "x", "--rate", "1", "a", "b" }, "tail must be a number of seconds from 0 to 3600, got 'x'" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.empty() ? std::string() : c.args[0] + " ...");
        tav::render::Options options;
        const auto error = tav::render::parseArguments (c.args, options);
        // The error is the exact message text, so any wording change shows here.
        EXPECT_EQ (error, c.error != nullptr ? c.error : "");
    }

    tav::render::Options o;
    // "--" ends the options, so "-in.mid" is taken as the input name. --set may be repeated, and
    // its pairs are kept in the order given; "--set=reso=0.5" splits once after the option name
    // and again at the id.
    ASSERT_EQ (tav::render::parseArguments ({ "--rate=44100", "--channels", "1", "--format", "s24", "--set", "cutoff=300",
                                                "--set=reso=0.5", "--preset", "Brass", "--", "-in.mid", "out.wav" },
                   o),
        "");
    EXPECT_EQ (o.sampleRate, 44100.0);
    EXPECT_EQ (o.channels, 1);
    EXPECT_EQ (o.format, tav::render::SampleFormat::s24);
    EXPECT_EQ (o.preset, "Brass");
    ASSERT_EQ (o.sets.size(), 2u);
    EXPECT_EQ (o.sets[1].first, "reso");
    EXPECT_EQ (o.sets[1].second, 0.5);
    EXPECT_EQ (o.inputPath, "-in.mid");
    EXPECT_EQ (o.outputPath, "out.wav");
}

// Files read from their bytes: what each track holds and what is refused or warned about.
TEST (RenderCore, MidiFilesAreReadFromTheirBytes)
{
    struct Case
    {
        const char* what;
        Bytes file;
        // Only compared for refusals, where the other expected fields are never checked.
        const char* error; // part of the refusal, or nullptr
        size_t warnings;   // lines of warning
        // For the song these are note-on, tempo, running-status note-on, sysex, two note-offs and
        // end of track: 7.
        size_t events;     // messages over all tracks, meta events included
        short timeFormat;
    };
    // Running status carried over a meta event; a sysex message; a tempo event.
    const Bytes song = Bytes { 0x00, 0x90, 60, 100, 0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20, 0x60, 64, 90, 0x00, 0xf0, 0x03,
        0x7e, 0x01, 0xf7, 0x83, 0x60, 0x80, 60, 0, 0x00, 64, 0 }
                       + endOfTrack;
    const Case cases[] = {
        { "type 0", headerChunk (0, 1, 480) + trackChunk (song), nullptr, 0, 7, 480 },
        { "time code", headerChunk (1, 1, 0xe728) + trackChunk (song), nullptr, 0, 7, (short) 0xe728 },
        { "two patterns", headerChunk (2, 2, 96) + trackChunk (song) + trackChunk (song), nullptr, 1, 7, 96 },
        { "a foreign chunk", headerChunk (1, 2, 96) + Bytes { 'X', 'Y', 'Z', 'W', 0, 0, 0, 1, 9 } + trackChunk (song), nullptr, 1, 7, 96 },
        { "a data byte first", headerChunk (0, 1, 96) + trackChunk (Bytes { 0x00, 0x40, 0x40 } + endOfTrack), nullptr, 1, 0, 96 },
        { "a short tempo", headerChunk (0, 1, 96) + trackChunk (Bytes { 0x00, 0xff, 0x51, 0x02, 0x07, 0xa1, 0x00, 0x90, 60, 1 } + endOfTrack),
            nullptr, 1, 2, 96 },
        { "not a MIDI file", Bytes { 'R', 'I', 'F', 'F', 0, 0, 0, 0 }, "it does not start with \"MThd\"", 0, 0, 960 },
        { "a type 3", headerChunk (3, 1, 96) + trackChunk (endOfTrack), "its header gives type 3 (0, 1 or 2 expected)", 0, 0, 960 },
        { "a missing track", headerChunk (1, 2, 96) + trackChunk (song), "its header announces 2 tracks but the file ends after 1", 0, 0, 960 },
        { "a cut track", headerChunk (0, 1, 96) + Bytes { 'M', 'T', 'r', 'k', 0, 0, 0, 9, 0 }, "is cut short", 0, 0, 960 },
        { "bytes after", headerChunk (0, 1, 96) + trackChunk (endOfTrack) + Bytes { 1, 2 }, "2 bytes follow the last of the 1 chunks", 0, 0, 960 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        tav::render::MidiFile file;
        const auto reading = tav::render::readMidiFile (c.file.data(), c.file.size(), file);
        if (c.error != nullptr)
        {
            EXPECT_TRUE (contains (reading.error, c.error)) << reading.error;
            // A refused file leaves no partly read tracks behind.
            EXPECT_TRUE (file.tracks.empty());
            continue;
        }
        EXPECT_EQ (reading.error, "");
        EXPECT_EQ (reading.warnings.size(), c.warnings);
        size_t events = 0;
        for (const auto& track : file.tracks)
            events += track.size();
        EXPECT_EQ (events, c.events);
        EXPECT_EQ (file.timeFormat, c.timeFormat);
    }

    // What the song's track holds, in order: running status kept over the tempo event, the
    // system-exclusive message with its F0, the note-off by running status after the note-off.
    tav::render::MidiFile file;
    const auto bytes = headerChunk (0, 1, 480) + trackChunk (song);
    ASSERT_EQ (tav::render::readMidiFile (bytes.data(), bytes.size(), file).error, "");
    const auto& t = file.tracks.at (0);
    ASSERT_EQ (t.size(), 7u);
    EXPECT_EQ (t[2].bytes, (Bytes { 0x90, 64, 90 }));
    // The delta 0x60 before the second note is 96 ticks, and the tempo event before it added
    // nothing.
    EXPECT_EQ (t[2].tick, 96.0);
    EXPECT_EQ (t[3].bytes, (Bytes { 0xf0, 0x7e, 0x01, 0xf7 }));
    EXPECT_EQ (t[4].bytes, (Bytes { 0x80, 60, 0 }));
    // The delta bytes 0x83 0x60 are a variable-length number: 3 × 128 + 0x60 = 480 ticks after
    // tick 96.
    EXPECT_EQ (t[4].tick, 96.0 + 480.0);
    // A running-status note-on with velocity 0 is not simply kept as read: the test expects it as
    // a note-off with status 0x80.
    EXPECT_EQ (t[5].bytes, (Bytes { 0x80, 64, 0 }));
}

// Events land at the sample their tick has along the tempo map, meta events are not played.
TEST (RenderCore, TheScoreFollowsTheTempoMap)
{
    // 480 ticks a quarter; 120 bpm, then 60 bpm from tick 960; notes at 0, 480, 960 and 1440.
    const Bytes track = Bytes { 0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x83, 0x60, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40,
        0x00, 0x90, 62, 100, 0x83, 0x60, 0x80, 62, 0 }
                        + endOfTrack;
    tav::render::MidiFile file;
    const auto bytes = headerChunk (0, 1, 480) + trackChunk (track);
    ASSERT_EQ (tav::render::readMidiFile (bytes.data(), bytes.size(), file).error, "");

    // The last argument 0.0 leaves the file's tempo map in charge; the next check passes 240 to
    // replace it.
    const auto score = tav::render::makeScore (file, 48000.0, 0.0);
    std::vector<std::int64_t> samples;
    for (const auto& e : score.events)
        samples.push_back (e.sample);
    // Ticks 0 and 480 fall at 0 and 0.5 s at 120 bpm. Tick 960 is 1 s (48000 samples). Tick 1440
    // comes 480 ticks at 60 bpm later, another 1 s, so it lands at 96000. The tempo meta event and
    // end of track are not in the list.
    EXPECT_EQ (samples, (std::vector<std::int64_t> { 0, 24000, 48000, 96000 }));
    EXPECT_EQ (score.lastEventSample, 96000);
    EXPECT_DOUBLE_EQ (score.tempo->bpmAtSeconds (0.5), 120.0);
    EXPECT_DOUBLE_EQ (score.tempo->bpmAtSeconds (1.5), 60.0);
    // Two quarters pass in the first second at 120 bpm and one more in the next second at 60 bpm,
    // so 2.0 s is quarter 3.
    EXPECT_DOUBLE_EQ (score.tempo->ppqAtSeconds (2.0), 3.0);

    // A fixed tempo replaces the map: at 240 bpm tick 1440 is at 0.75 s.
    EXPECT_EQ (tav::render::makeScore (file, 48000.0, 240.0).lastEventSample, 36000);
}

// Integer samples: full scale and beyond held at the ends, the rest rounded to the nearest step.
TEST (RenderCore, TheWavWriterConvertsEachSample)
{
    struct Case
    {
        float sample;
        std::int32_t s16, s24;
    };
    // 0.5 becomes 16384 and 4194304, half of 2^15 and 2^23. 1/65536 is half a 16-bit step and 128
    // steps at 24 bits; half a step rounds to 0 going up but to -1 going down. A quarter of a
    // 24-bit step gives 0.
    const Case cases[] = {
        { 0.0f, 0, 0 },
        { 1.0f, 32767, 8388607 },
        { 1.5f, 32767, 8388607 },
        { -1.0f, -32768, -8388608 },
        { -7.0f, -32768, -8388608 },
        { 0.5f, 16384, 4194304 },
        { -0.5f, -16384, -4194304 },
        { 1.0f / 65536.0f, 0, 128 },
        { -1.0f / 65536.0f, -1, -128 },
        { 0.25f / 8388608.0f, 0, 0 },
        { 3.0f / 8388608.0f, 0, 3 },
    };
    for (const auto format : { tav::render::SampleFormat::s16, tav::render::SampleFormat::s24, tav::render::SampleFormat::f32 })
    {
        tav::render::Options options;
        options.format = format;
        options.channels = 1;
        std::vector<float> samples;
        for (const auto& c : cases)
            samples.push_back (c.sample);
        Bytes file;
        // The writer hands over bytes with their file position; the buffer grows to fit, so a
        // header written or rewritten at position 0 after the samples lands in place.
        tav::render::WavWriter writer (options, [&] (std::int64_t position, const void* data, size_t n)
            {
                if (file.size() < (size_t) position + n)
                    file.resize ((size_t) position + n);
                std::memcpy (file.data() + position, data, n);
                return true; });
        const float* channels[] = { samples.data() };
        ASSERT_TRUE (writer.write (channels, (int) samples.size()));
        ASSERT_TRUE (writer.finish());

        // 2 bytes per sample for s16, 3 for s24 and 4 for f32.
        const int bytes = tav::render::bitsOf (format) / 8;
        const auto data = (size_t) bytes * samples.size();
        // A 104-byte header, then the samples, plus one pad byte when their length is odd: 11
        // samples at 3 bytes is 33 bytes, so s24 alone gets a pad.
        ASSERT_EQ (file.size(), 104 + data + (data & 1));
        // The "data" chunk id sits at byte 96 and its 4-byte length at 100, so samples start at
        // 104.
        EXPECT_EQ (std::memcmp (file.data() + 96, "data", 4), 0);
        for (size_t i = 0; i < samples.size(); ++i)
        {
            std::uint32_t raw = 0;
            for (int b = 0; b < bytes; ++b)
                raw |= (std::uint32_t) file[104 + i * (size_t) bytes + (size_t) b] << (8 * b);
            if (format == tav::render::SampleFormat::f32)
            {
                float f;
                std::memcpy (&f, &raw, 4);
                EXPECT_EQ (f, cases[i].sample) << i;
                continue;
            }
            // Shifting left then arithmetically right sign-extends the value: a 24-bit sample
            // moves up by 8 bits and back down.
            const auto value = (std::int32_t) (raw << (32 - 8 * bytes)) >> (32 - 8 * bytes);
            EXPECT_EQ (value, format == tav::render::SampleFormat::s16 ? cases[i].s16 : cases[i].s24)
                << "sample " << cases[i].sample << " at " << bytes * 8 << " bits";
        }
    }
}

// The whole program into a folder: a WAV of the score's length, the same bytes again, a
// refusal leaves nothing, and the state saved reads back as the sound it was saved from.
TEST (RenderCore, ARunWritesTheWavAndTheState)
{
    ScratchFolder scratch;
    const Bytes track = Bytes { 0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0 } + endOfTrack;
    // One note held for 480 ticks: half a second at the default 120 bpm.
    writeFile ("in.mid", headerChunk (0, 1, 480) + trackChunk (track));

    // The preset is given by number here; the cutoff override has to end up in the saved state for
    // the later runs to match.
    const auto first = runTool ({ "--quiet", "--tail", "0.25", "--format", "s16", "--preset", "3", "--set", "cutoff=900",
        "--save-state", "s.state", "in.mid", "a.wav" });
    ASSERT_EQ (first.status, 0) << (first.err.empty() ? "" : first.err[0]);
    EXPECT_TRUE (first.out.empty());
    const auto a = readFile ("a.wav");
    const size_t frames = 24000 + 12000; // the last event at 0.5 s, then the tail
    // The 36000 frames of 16-bit stereo take 4 bytes each, after the 104-byte header; the even
    // total needs no pad.
    ASSERT_EQ (a.size(), 104 + frames * 4);
    EXPECT_EQ (std::memcmp (a.data(), "RIFF", 4), 0);
    bool sound = false;
    // Any nonzero byte after the header shows the note sounded.
    for (size_t i = 104; i < a.size(); ++i)
        sound = sound || a[i] != 0;
    EXPECT_TRUE (sound);

    // The same sound from the saved state, and the same bytes again.
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0.25", "--format", "s16", "--state", "s.state", "in.mid", "b.wav" }).status, 0);
    // The state alone, with no preset or --set, must reproduce the first run's preset and cutoff
    // exactly.
    EXPECT_TRUE (readFile ("b.wav") == a);
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0.25", "--format", "s16", "--state", "s.state", "--save-state", "t.state",
                            "in.mid", "c.wav" })
                   .status,
        0);
    // Loading a state and saving it again must give the same bytes.
    EXPECT_TRUE (readFile ("t.state") == readFile ("s.state"));

    // Refusals: one line, status 2, no file left behind.
    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    };
    // The --state case passes the MIDI file as the state. The "in.mid in.mid" case names the input
    // as output. The last case limits the length to 0.1 s while the render is 0.75 s.
    const Case refusals[] = {
        { { "--preset", "99", "in.mid", "x.wav" }, "unknown preset number 99 (0 to 31)" },
        { { "--set", "nope=1", "in.mid", "x.wav" }, "unknown parameter id 'nope' (see --list-params)" },
        { { "--set", "cutoff=1", "in.mid", "x.wav" }, "is outside its range" },
        { { "--state", "in.mid", "in.mid", "x.wav" }, "is not a saved Tavik state it accepts" },
        { { "missing.mid", "x.wav" }, "missing.mid': no such file" },
        { { "in.mid", "in.mid" }, "the output '" },
        { { "in.mid", "no/x.wav" }, "no such directory" },
        { { "--max-length", "0.1", "in.mid", "x.wav" }, "more than the limit of 0.1 s" },
    };
    for (const auto& c : refusals)
    {
        SCOPED_TRACE (c.says);
        const auto r = runTool (c.args);
        EXPECT_EQ (r.status, 2);
        ASSERT_EQ (r.err.size(), 1u);
        EXPECT_TRUE (contains (r.err[0], c.says)) << r.err[0];
        // No refusal may create x.wav, not even partly.
        EXPECT_EQ (access ("x.wav", F_OK), -1);
    }
    // Even the refusal that named in.mid as the output left its bytes unchanged.
    EXPECT_TRUE (readFile ("in.mid") == headerChunk (0, 1, 480) + trackChunk (track));
}
