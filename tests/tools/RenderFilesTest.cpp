// The renderer's files: one never replaces another however they are named, pipes and standard
// output get the same WAV a file does, --state is read only up to its limit, the saved state
// appears only after a complete render, and a signal ends the program wherever it waits.
#include "Files.h"
#include "RenderTestUtils.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace tavtest;
using juce::MidiMessage;

namespace
{
struct RenderFilesTest : testing::Test
{
    TempDir tmp;
    juce::File input = tmp / "in.mid";

    void SetUp() override
    {
        // One second of middle C at 120 bpm.
        writeMidi (input, makeMidi (480, { { at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0), at (MidiMessage::noteOff (1, 60), 960) } }), 1);
    }

    juce::String path (const char* name) const { return (tmp / name).getFullPathName(); }

    // Every file's bytes by name, links followed, to show that nothing was touched.
    std::map<juce::String, juce::MemoryBlock> contents() const
    {
        std::map<juce::String, juce::MemoryBlock> result;
        for (const auto& f : tmp.dir.findChildFiles (juce::File::findFiles, false))
            f.loadFileAsData (result[f.getFileName()]);
        return result;
    }

    juce::MemoryBlock bytesOf (const char* name) const
    {
        juce::MemoryBlock b;
        (tmp / name).loadFileAsData (b);
        return b;
    }
};

bool isFifo (const juce::File& f)
{
    struct stat info
    {
    };
    return stat (f.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode);
}

// Reads a pipe to its end on a thread of its own, as the program at the other end of a pipe would.
class PipeReader
{
public:
    juce::MemoryBlock received;

    // The reader holds the pipe open for reading and writing as well, so neither end waits for
    // the other to open and the pipe lives until join(), whatever the run does to its name.
    explicit PipeReader (const juce::File& fifo)
        : keeper (::open (fifo.getFullPathName().toRawUTF8(), O_RDWR))
    {
        thread = std::thread ([this, name = fifo.getFullPathName().toStdString()]
            {
                const int fd = ::open (name.c_str(), O_RDONLY);
                if (fd < 0)
                    return;
                char buffer[65536];
                for (;;)
                {
                    const auto n = ::read (fd, buffer, sizeof (buffer));
                    if (n <= 0)
                        break;
                    received.append (buffer, (size_t) n);
                }
                ::close (fd); });
    }
    ~PipeReader() { join(); }

    // Once the run has closed its end, closing ours lets the reader see the end of the data.
    void join()
    {
        if (keeper >= 0)
            ::close (keeper);
        keeper = -1;
        if (thread.joinable())
            thread.join();
    }

private:
    int keeper;
    std::thread thread;
};

// The built program, started with its standard output and error going to files.
struct Started
{
    pid_t pid = -1;
    int status = -1; // the exit status, or -1 while running or when it had to be killed

    // Waits up to the limit; a program still running then is killed.
    bool finishWithin (double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
        int raw = 0;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (waitpid (pid, &raw, WNOHANG) == pid)
            {
                status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
                return true;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        kill (pid, SIGKILL);
        waitpid (pid, &raw, 0);
        return false;
    }
};

Started startProgram (const juce::StringArray& args, const juce::File& out, const juce::File& err)
{
    juce::StringArray command = { "/usr/bin/env", "-u", "DISPLAY", TAVIK_RENDER_PROGRAM };
    command.addArray (args);
    std::vector<std::string> text;
    for (const auto& a : command)
        text.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& t : text)
        argv.push_back (t.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, out.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, err.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Started started;
    if (posix_spawn (&started.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return started;
}
} // namespace

TEST_F (RenderFilesTest, AWrittenFileIsNeverOneReadHoweverItIsNamed)
{
    ASSERT_TRUE (tmp.dir.createSymbolicLink (tmp / "here", false));
    ASSERT_TRUE (input.createSymbolicLink (tmp / "alias.mid", false));
    ASSERT_EQ (::link (input.getFullPathName().toRawUTF8(), path ("hard.mid").toRawUTF8()), 0);
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0", "--save-state", path ("s.state"), path ("in.mid"), path ("first.wav") }).status, 0);

    struct Case
    {
        juce::StringArray args;
        const char* mustMention;
    };
    const Case cases[] = {
        { { path ("in.mid"), path ("here/in.mid") }, "the output '" },
        { { path ("alias.mid"), path ("in.mid") }, "alias.mid" },
        { { path ("hard.mid"), path ("in.mid") }, "hard.mid" },
        { { path ("in.mid"), path ("alias.mid") }, "alias.mid" },
        { { path ("here/../in.mid"), path ("here/in.mid") }, "in.mid" },
        { { "--state", path ("s.state"), path ("in.mid"), path ("here/s.state") }, "--state" },
        { { "--save-state", path ("here/alias.mid"), path ("in.mid"), path ("out.wav") }, "--save-state" },
        { { "--save-state", path ("here/out.wav"), path ("in.mid"), path ("out.wav") }, "out.wav" },
        { { "--save-state", path ("first.wav"), path ("in.mid"), path ("here/first.wav") }, "first.wav" },
    };

    const auto before = contents();
    const auto names = tmp.names();
    for (const auto& c : cases)
    {
        auto args = c.args;
        args.insert (0, "--quiet");
        SCOPED_TRACE (args.joinIntoString (" "));
        const auto r = runTool (args);
        EXPECT_EQ (r.status, 2);
        ASSERT_EQ (r.err.size(), 1);
        EXPECT_TRUE (r.err[0].contains (" is the same file as ")) << r.err[0];
        EXPECT_TRUE (r.err[0].contains (c.mustMention)) << r.err[0];
        EXPECT_EQ (tmp.names(), names);
        EXPECT_TRUE (contents() == before) << "a file was changed";
    }

    // A state read and saved back under another name of the same file is updated in place:
    // it is read whole before anything is written.
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0", "--state", path ("s.state"), "--set", "cutoff=300", "--save-state",
                            path ("here/s.state"), path ("in.mid"), path ("second.wav") })
                   .status,
        0);
    const auto block = bytesOf ("s.state");
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->toString().contains ("\"cutoff\" value=\"300")) << xml->toString();
}

TEST_F (RenderFilesTest, APipeGetsTheSameBytesAFileDoesAndStaysAPipe)
{
    const auto fifo = tmp / "pipe";
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // Float stereo; 24-bit mono of an odd length, which ends in a pad byte; 16-bit.
    const juce::StringArray cases[] = {
        { "--tail", "0.5" },
        { "--tail", "0.25002", "--format", "s24", "--channels", "1" },
        { "--tail", "0.3", "--format", "s16", "--rate", "44100" },
    };
    for (const auto& options : cases)
    {
        SCOPED_TRACE (options.joinIntoString (" "));
        auto args = options;
        args.addArray ({ "--quiet", input.getFullPathName(), path ("file.wav") });
        ASSERT_EQ (runTool (args).status, 0);

        PipeReader reader (fifo);
        args.set (args.size() - 1, fifo.getFullPathName());
        const auto r = runTool (args);
        reader.join();
        EXPECT_EQ (r.status, 0) << r.err.joinIntoString ("\n");
        EXPECT_GT (reader.received.getSize(), 20000u);
        EXPECT_TRUE (reader.received == bytesOf ("file.wav")) << reader.received.getSize() << " bytes through the pipe";
        EXPECT_TRUE (isFifo (fifo)) << "the pipe was replaced";
    }
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "file.wav", "in.mid", "pipe" }));
}

TEST_F (RenderFilesTest, StandardOutputGetsTheWavAndNothingElse)
{
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0.4", "--format", "s24", input.getFullPathName(), path ("file.wav") }).status, 0);

    auto program = startProgram ({ "--tail", "0.4", "--format", "s24", input.getFullPathName(), "-" }, tmp / "stdout", tmp / "stderr");
    ASSERT_TRUE (program.finishWithin (60.0));
    EXPECT_EQ (program.status, 0);
    EXPECT_EQ ((tmp / "stderr").loadFileAsString(), "");
    EXPECT_TRUE (bytesOf ("stdout") == bytesOf ("file.wav"));
    EXPECT_EQ (readWav (tmp / "stdout").audio.getNumSamples(), 48000 + 19200);
}

// Another output that can neither be renamed over nor written in order is refused.
TEST_F (RenderFilesTest, ASocketIsNotAnOutput)
{
    const auto socketFile = tmp / "socket";
    const int fd = socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto name = socketFile.getFullPathName().toStdString();
    ASSERT_LT (name.size(), sizeof (address.sun_path));
    std::copy (name.begin(), name.end(), address.sun_path);
    ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

    const auto r = runTool ({ "--quiet", input.getFullPathName(), socketFile.getFullPathName() });
    ::close (fd);
    EXPECT_EQ (r.status, 2);
    ASSERT_EQ (r.err.size(), 1);
    EXPECT_TRUE (r.err[0].contains ("is neither a file, a pipe nor a character device")) << r.err[0];
}

TEST_F (RenderFilesTest, AStateFileIsReadOnlyUpToItsLimit)
{
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0.2", "--preset", "5", "--save-state", path ("s.state"), input.getFullPathName(), path ("plain.wav") }).status, 0);
    const auto state = bytesOf ("s.state");

    // The state's own length field marks its end; what follows it is not read as state.
    for (const auto& [size, accepted] : { std::pair<juce::int64, bool> { tav::render::maxStateBytes, true }, { tav::render::maxStateBytes + 1, false } })
    {
        SCOPED_TRACE (size);
        juce::MemoryBlock padded (state);
        padded.setSize ((size_t) size, true);
        ASSERT_TRUE ((tmp / "padded.state").replaceWithData (padded.getData(), padded.getSize()));
        const auto r = runTool ({ "--quiet", "--tail", "0.2", "--state", path ("padded.state"), input.getFullPathName(), path ("out.wav") });
        EXPECT_EQ (r.status, accepted ? 0 : 2);
        if (accepted)
        {
            EXPECT_TRUE (bytesOf ("out.wav") == bytesOf ("plain.wav"));
        }
        else
        {
            ASSERT_EQ (r.err.size(), 1);
            EXPECT_TRUE (r.err[0].contains ("padded.state' is larger than 1 MB; a state is a few kilobytes")) << r.err[0];
            EXPECT_FALSE ((tmp / "out.wav").exists());
        }
        (tmp / "out.wav").deleteFile();
    }

    // A device that never ends is refused as soon as the limit is passed.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto r = runTool ({ "--quiet", "--state", "/dev/zero", input.getFullPathName(), path ("out.wav") });
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 2000.0);
    EXPECT_EQ (r.status, 2);
    ASSERT_EQ (r.err.size(), 1);
    EXPECT_TRUE (r.err[0].contains ("'/dev/zero' is larger than 1 MB")) << r.err[0];
}

TEST_F (RenderFilesTest, TheStateIsSavedOnlyOnceTheAudioIsComplete)
{
    int polls = 0;
    juce::StringArray errors;
    tav::render::Console console;
    console.out = [] (const std::string&) {};
    console.err = [&] (const std::string& line)
    { errors.add (line); };
    console.interrupted = [&]
    { return ++polls > 20; };
    EXPECT_EQ (tav::render::run (toStrings ({ "--quiet", "--save-state", path ("s.state"), input.getFullPathName(), path ("out.wav") }), console), 130);
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid" })) << "an interrupted render leaves no state";

    // An empty name is refused rather than ignored.
    for (const auto* option : { "--save-state", "--state" })
    {
        const auto r = runTool ({ "--quiet", option, "", input.getFullPathName(), path ("out.wav") });
        EXPECT_EQ (r.status, 2) << option;
        ASSERT_EQ (r.err.size(), 1);
        EXPECT_EQ (r.err[0], "tavik-render: option " + juce::String (option) + " needs a file name");
    }
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid" }));
}

// A signal ends the program at once with status 128 plus its number wherever it waits: on an
// input or a state file that never gets data, on an output pipe nobody reads, or in the render,
// whose temporary file it removes.
TEST_F (RenderFilesTest, ASignalEndsTheProgramAtOnceWhereverItWaits)
{
    const auto fifo = tmp / "pipe";
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto out = path ("out.wav"), in = input.getFullPathName(), pipe = fifo.getFullPathName();
    const TempDir logDir;
    const auto logs = logDir.dir;

    struct Case
    {
        juce::StringArray args;
        int signal;
        bool waitForTemporaryFile; // signal only once the render has started
    };
    const Case cases[] = {
        { { pipe, out }, SIGTERM, false },
        { { pipe, out }, SIGINT, false },
        { { "--state", pipe, in, out }, SIGTERM, false },
        { { in, pipe }, SIGTERM, false },
        { { "--tail", "3000", "--max-length", "0", "--oversample", "8", "--channels", "1", "--format", "s16", in, out }, SIGTERM, true },
        { { "--tail", "3000", "--max-length", "0", "--oversample", "8", "--channels", "1", "--format", "s16", in, out }, SIGINT, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" ") + " signal " + juce::String (c.signal));
        auto program = startProgram (c.args, logs.getChildFile ("stdout"), logs.getChildFile ("stderr"));
        ASSERT_GT (program.pid, 0);
        if (c.waitForTemporaryFile)
        {
            for (int i = 0; i < 3000 && tmp.names().size() < 3; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            ASSERT_EQ (tmp.names().size(), 3u) << "the render did not start";
        }
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (300));

        kill (program.pid, c.signal);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE (program.finishWithin (5.0)) << "still running 5 s after the signal";
        EXPECT_LT (std::chrono::duration<double> (std::chrono::steady_clock::now() - sent).count(), 1.0);
        EXPECT_EQ (program.status, 128 + c.signal);
        EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "pipe" })) << "a file was left behind";
        EXPECT_TRUE (isFifo (fifo));
        const auto said = logs.getChildFile ("stderr").loadFileAsString();
        EXPECT_EQ (said.contains ("interrupted;"), c.waitForTemporaryFile) << said;
    }
}

// The renderer's own WAV writer writes byte for byte what the framework's writer writes for
// the same samples, header, sample conversion (rounding, full scale and beyond) and pad byte,
// RF64 included; and the header sent ahead of the audio to a pipe is the one it leaves.
TEST (WavHeader, IsTheWritersOwnForEveryLengthAndFormat)
{
    // Keeps the first bytes at their positions and counts the rest, so 4 GB need no memory.
    struct Capture
    {
        juce::MemoryBlock head { 1 << 20, true };
        juce::int64 size = 0;
        void write (juce::int64 position, const void* data, size_t n)
        {
            for (size_t i = 0; i < n && position + (juce::int64) i < (juce::int64) head.getSize(); ++i)
                head[(size_t) position + i] = static_cast<const char*> (data)[i];
            size = std::max (size, position + (juce::int64) n);
        }
    };
    struct FrameworkStream : juce::OutputStream
    {
        Capture& capture;
        juce::int64 position = 0;
        explicit FrameworkStream (Capture& c)
            : capture (c)
        {
        }
        void flush() override {}
        bool setPosition (juce::int64 p) override
        {
            position = p;
            return true;
        }
        juce::int64 getPosition() override { return position; }
        bool write (const void* data, size_t n) override
        {
            capture.write (position, data, n);
            position += (juce::int64) n;
            return true;
        }
    };

    struct Case
    {
        tav::render::SampleFormat format;
        int channels;
        double rate;
        juce::int64 frames;
    };
    using F = tav::render::SampleFormat;
    const Case cases[] = {
        { F::f32, 2, 48000.0, 0 },
        { F::s24, 1, 44100.0, 12345 },
        { F::s16, 2, 384000.0, 7 },
        { F::s16, 1, 48000.0, 4099 },
        { F::s24, 2, 8000.0, 100001 },
        { F::f32, 2, 48000.0, (juce::int64 (1) << 29) + 1 }, // 4 GB and 8 bytes: RF64
    };

    // A slow ramp from beyond full scale downwards to beyond it upwards, with every half step
    // of 16 and 24 bits among its values near zero.
    constexpr int block = 65536;
    std::vector<float> ramp ((size_t) block);
    for (int i = 0; i < block; ++i)
        ramp[(size_t) i] = i < 64 ? (float) (i - 32) * 0.5f / 32768.0f : -1.5f + 3.0f * (float) i / (float) block;
    std::vector<float> other (ramp.rbegin(), ramp.rend());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, " + juce::String (c.frames) + " frames");
        tav::render::Options options;
        options.format = c.format;
        options.channels = c.channels;
        options.sampleRate = c.rate;
        const float* channels[] = { ramp.data(), other.data(), nullptr };

        Capture theirs, ours;
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new FrameworkStream (theirs), c.rate,
                (unsigned int) c.channels, tav::render::bitsOf (c.format), {}, 0));
            ASSERT_NE (writer, nullptr);
            tav::render::WavWriter own (options, [&] (std::int64_t position, const void* data, size_t n)
                { ours.write (position, data, n); return true; });
            for (juce::int64 done = 0; done < c.frames;)
            {
                const auto n = (int) std::min<juce::int64> (block, c.frames - done);
                ASSERT_TRUE (writer->writeFromFloatArrays (channels, c.channels, n));
                ASSERT_TRUE (own.write (channels, n));
                done += n;
            }
            ASSERT_TRUE (own.finish());
            EXPECT_EQ (own.framesWritten(), c.frames);
        } // the framework's writer completes its file here

        EXPECT_EQ (ours.size, theirs.size);
        EXPECT_TRUE (ours.head == theirs.head) << "the first megabyte differs";

        const auto header = tav::render::wavHeader (c.frames, options);
        ASSERT_EQ (header.size(), 104u);
        EXPECT_EQ (std::memcmp (header.data(), theirs.head.getData(), header.size()), 0)
            << "the writer's " << juce::String::toHexString (theirs.head.getData(), 104)
            << "\nsent first   " << juce::String::toHexString (header.data(), 104);
    }
}
