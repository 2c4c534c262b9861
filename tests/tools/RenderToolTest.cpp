/*
 * End-to-end tests of the render tool's command line and of its block loop. Most tests use a
 * fixture that writes one second of middle C into a fresh scratch folder, run the tool through
 * runTool with a console that captures each line, then check the exit status, the single error
 * line and the WAV that was or was not written. Status 0 means success, 2 a refused run and 130 an
 * interrupted one. Snapshots from tmp.names() taken before and after a run show that no file was
 * created or left behind. The oversampling test skips the command line: it drives renderScore with
 * HostLog in place of the instrument and compares block timing between the plain and the
 * oversampled render.
 */
#include "RenderTestUtils.h"

#include <cmath>

using namespace tavtest;
using juce::MidiMessage;

namespace
{
// Each test gets its own TempDir, and its destructor deletes every file written during the test.
struct RenderToolTest : testing::Test
{
    TempDir tmp;
    // Members are built in declaration order, so tmp has its directory before these paths are
    // taken from it.
    juce::File input = tmp / "in.mid";
    juce::File output = tmp / "out.wav";

    // 960 ticks at 480 per quarter note is two quarters, one second at 120 bpm because the file
    // sets no tempo. The file is written as type 1.
    void SetUp() override
    {
        // One second of middle C at 120 bpm (480 ticks per quarter note).
        writeMidi (input, makeMidi (480, { { at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0), at (MidiMessage::noteOff (1, 60), 960) } }), 1);
    }

    // The caller's options come first, then --quiet and the two file names. Taking the array by
    // value keeps the caller's list unchanged, and --quiet means no progress calls are made.
    RunResult render (juce::StringArray options, const juce::File& out)
    {
        options.addArray ({ "--quiet", input.getFullPathName(), out.getFullPathName() });
        return runTool (options);
    }
};

// A one-note file with the given header time division, written byte by byte: the MIDI writer
// will not write a division of 0.
void writeMidiWithDivision (const juce::File& target, juce::uint8 high, juce::uint8 low)
{
    // The header gives length 6, format 0, one track, then the division bytes. The 12-byte track
    // holds a note-on at delta 0, a note-off 0x60 = 96 ticks later and the end-of-track meta
    // event. With high 0x01 and low 0xe0 the division is 480.
    const juce::uint8 bytes[] = { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, high, low,
        'M', 'T', 'r', 'k', 0, 0, 0, 12,
        0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xff, 0x2f, 0x00 };
    // Overwrites any earlier file of that name.
    target.replaceWithData (bytes, sizeof (bytes));
}

// Returns the largest absolute difference between matching samples. It returns INFINITY when the
// channel or sample counts differ, so every tolerance check and every exact-zero check fails on
// buffers of different shape.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return INFINITY;
    float d = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            d = std::max (d, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return d;
}
} // namespace

// Each case is one bad command line. The run must return 2, print exactly one line on err that
// starts with the tool's name and contains the offending text, print nothing on out and leave the
// folder's file list unchanged.
TEST_F (RenderToolTest, RefusesBadInputWithOneLineAndStatusTwoAndLeavesNoFile)
{
    // Starts with the header magic but is otherwise text, so only the first four bytes look like
    // MIDI.
    const auto notMidi = tmp / "notes.txt";
    notMidi.replaceWithText ("MThd but not really a MIDI file");
    const auto truncated = tmp / "cut.mid";
    {
        juce::MemoryBlock whole;
        input.loadFileAsData (whole);
        // Dropping the last 5 bytes leaves the final track shorter than its chunk length says.
        truncated.replaceWithData (whole.getData(), whole.getSize() - 5);
    }
    // Plain XML rather than the binary block form, so it is refused before the processor sees it.
    const auto notState = tmp / "bad.state";
    notState.replaceWithText ("<Tavik program=\"1\"/>");
    // Well-formed and in the stored form, but a block the processor turns down.
    const auto refusedState = tmp / "refused.state";
    {
        juce::MemoryBlock block;
        // The wrapping is valid and only the "nan" cutoff is refused, which is why that case must
        // mention "cutoff".
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<Tavik program=\"1\"><PARAM id=\"cutoff\" value=\"nan\"/></Tavik>"), block);
        refusedState.replaceWithData (block.getData(), block.getSize());
    }
    (tmp / "subdir").createDirectory();
    writeMidiWithDivision (tmp / "division0.mid", 0, 0);
    // The high byte 0xe7 read as a signed byte is -25, which selects SMPTE timing.
    writeMidiWithDivision (tmp / "frames0.mid", 0xe7, 0); // 25 frames per second, 0 ticks per frame
    {
        // The same bytes with 480 ticks per quarter note are a good file.
        const auto good = tmp / "good.mid";
        // Writes the same bytes with a nonzero division and checks that they load as a 480-tick
        // file, so the two files above fail only because of their division. The file is then
        // deleted so the folder holds only the inputs the cases use.
        writeMidiWithDivision (good, 0x01, 0xe0);
        juce::MidiFile file;
        ASSERT_EQ (tavtest::loadMidiFile (good, file), "");
        ASSERT_EQ (file.getTimeFormat(), 480);
        good.deleteFile();
    }

    const auto in = input.getFullPathName();
    const auto out = output.getFullPathName();
    // Builds a path inside tmp without creating the file.
    const auto path = [&] (const char* name)
    { return (tmp / name).getFullPathName(); };

    struct Case
    {
        juce::StringArray args;
        // Text the single error line must contain.
        const char* mustMention;
    };
    // These limits can be read off the cases together with the accepted runs in other tests. A
    // rate of 8000 is accepted and 7999 is not; 384000 is accepted and 384001 is not. Blocks may
    // be 1 to 65536 samples. The factors 1, 2, 4 and 8 are accepted. The rate limit applies to
    // rate times factor: 96000 × 8 gives 768000 and 192001 × 2 gives 384002. Cutoff must lie
    // within 20 to 20000, the range that --list-params prints.
    const Case cases[] = {
        { { path ("missing.mid"), out }, "missing.mid" },
        { { notMidi.getFullPathName(), out }, "not a standard MIDI file" },
        { { truncated.getFullPathName(), out }, "not a standard MIDI file" },
        { { path ("subdir"), out }, "subdir" },
        { { "--preset", "32", in, out }, "32" },
        { { "--preset", "-1", in, out }, "-1" },
        { { "--preset", "pocket bass", in, out }, "pocket bass" },
        { { "--set", "nosuch=1", in, out }, "nosuch" },
        { { "--set", "cutoff=30000", in, out }, "30000" },
        { { "--set", "cutoff=19.9", in, out }, "19.9" },
        { { "--set", "cutoff=bright", in, out }, "bright" },
        { { "--set", "cutoff=", in, out }, "cutoff" },
        { { "--set", "cutoff", in, out }, "cutoff" },
        { { "--set", "chorus=1.5", in, out }, "1.5" },
        { { "--set", "bend=2.5", in, out }, "2.5" },
        { { "--rate", "7999", in, out }, "7999" },
        { { "--rate", "384001", in, out }, "384001" },
        { { "--rate", "48k", in, out }, "48k" },
        { { "--block", "0", in, out }, "0" },
        { { "--block", "65537", in, out }, "65537" },
        { { "--block", "many", in, out }, "many" },
        { { "--bpm", "400", in, out }, "400" },
        { { "--tail", "-1", in, out }, "-1" },
        { { "--channels", "3", in, out }, "3" },
        { { "--format", "s8", in, out }, "s8" },
        { { "--state", path ("missing.state"), in, out }, "missing.state" },
        { { "--state", notState.getFullPathName(), in, out }, "bad.state" },
        { { "--state", refusedState.getFullPathName(), in, out }, "cutoff" },
        { { "--loud", in, out }, "--loud" },
        { { "--loud=3", in, out }, "unknown option '--loud' (" },
        { { "-q", in, out }, "unknown option '-q' (" },
        { { "--quiet=1", in, out }, "option --quiet takes no value" },
        { { "--list-presets=", in, out }, "option --list-presets takes no value" },
        { { "--preset=", in, out }, "unknown preset ''" },
        { { "--state=", in, out }, "option --state needs a file name" },
        { { "--save-state=", in, out }, "option --save-state needs a file name" },
        { { "--set=cutoff", in, out }, "got 'cutoff'" },
        { { "--tail", "-x", in, out }, "got '-x'" },
        { { "--rate" }, "--rate" },
        { { in }, "1 file name" },
        { { in, out, path ("third.wav") }, "3 file names" },
        { { in, path ("no-such-dir/out.wav") }, "no-such-dir" },
        { { in, path ("subdir") }, "subdir" },
        { { in, in }, "in.mid" },
        { { "--save-state", path ("no-such-dir/s.state"), in, out }, "no-such-dir" },
        { { "--oversample", "3", in, out }, "'3'" },
        { { "--oversample", "16", in, out }, "'16'" },
        { { "--oversample", "two", in, out }, "'two'" },
        { { "--oversample=", in, out }, "''" },
        { { "--oversample" }, "--oversample" },
        { { "--rate", "96000", "--oversample", "8", in, out }, "768000" },
        { { "--oversample", "2", "--rate", "192001", in, out }, "384002" },
        { { "--max-length", "-1", in, out }, "'-1'" },
        { { "--max-length", "an hour", in, out }, "'an hour'" },
        { { "--max-length", "inf", in, out }, "'inf'" },
        { { path ("division0.mid"), out }, "0 ticks per quarter note" },
        { { path ("frames0.mid"), out }, "0 ticks per frame" },
    };

    // Taken after every input file exists, so any file a run creates or deletes changes the list.
    const auto before = tmp.names();
    for (const auto& c : cases)
    {
        auto args = c.args;
        // --quiet goes in front, so it is read as an option and never as a file name.
        args.insert (0, "--quiet");
        const auto r = runTool (args);
        SCOPED_TRACE (args.joinIntoString (" "));
        EXPECT_EQ (r.status, 2);
        // ASSERT rather than EXPECT, so err[0] is never read when nothing was printed; it also
        // ends the test at the first such case.
        ASSERT_EQ (r.err.size(), 1);
        EXPECT_TRUE (r.err[0].startsWith ("tavik-render: "));
        EXPECT_TRUE (r.err[0].contains (c.mustMention)) << r.err[0];
        EXPECT_TRUE (r.out.isEmpty());
        EXPECT_EQ (tmp.names(), before) << "a file was left behind";
    }
}

// A refused run leaves the existing file untouched. A successful run replaces it, and the final
// file list shows that nothing the tool writes while rendering remains next to the result.
TEST_F (RenderToolTest, FailedRunKeepsAnExistingOutputAndSuccessReplacesIt)
{
    output.replaceWithText ("an older render");
    EXPECT_EQ (render ({ "--preset", "No Such Sound" }, output).status, 2);
    EXPECT_EQ (output.loadFileAsString(), "an older render");

    EXPECT_EQ (render ({ "--tail", "0.5" }, output).status, 0);
    // One second of notes plus a 0.5 s tail at the default 48000 Hz gives 1.5 × 48000 = 72000
    // frames.
    EXPECT_EQ (readWav (output).audio.getNumSamples(), 72000);
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "out.wav" })) << "no temporary file stays";
}

// The length is the time of the last event plus the tail, in frames at the output rate. The
// default tail is 4 s, so the default length is 5 × 48000. With --tail 0.25 at 44100 Hz the length
// is 1.25 × 44100 = 55125. With --bpm 60 the two quarters last 2 s, and a 0.5 s tail gives 120000.
TEST_F (RenderToolTest, LengthIsLastEventPlusTailAtTheChosenRate)
{
    struct Case
    {
        juce::StringArray args;
        double rate;
        int frames;
    };
    const Case cases[] = {
        { {}, 48000.0, 5 * 48000 },
        { { "--tail", "0" }, 48000.0, 48000 },
        { { "--tail", "0.25", "--rate", "44100" }, 44100.0, 55125 },
        { { "--tail", "0.1", "--rate", "8000", "--block", "1" }, 8000.0, 8800 },
        { { "--tail", "0.01", "--rate", "384000", "--block", "65536" }, 384000.0, 384000 + 3840 },
        { { "--tail", "0.5", "--bpm", "60" }, 48000.0, 2 * 48000 + 24000 },
        // Oversampled renders come out at --rate with the same length to the sample.
        { { "--oversample", "2" }, 48000.0, 5 * 48000 },
        { { "--tail", "0.25", "--rate", "44100", "--oversample", "8" }, 44100.0, 55125 },
        { { "--tail", "0.1", "--rate", "8000", "--block", "1", "--oversample", "4" }, 8000.0, 8800 },
        { { "--tail", "0.01", "--rate", "48000", "--block", "65536", "--oversample", "8" }, 48000.0, 48480 },
        { { "--tail", "0", "--rate", "96000", "--block", "7", "--oversample", "4" }, 96000.0, 96000 },
        // Values written after an equals sign, and the last of a repeated option wins.
        { { "--tail", "3", "--rate=44100", "--tail=0.25" }, 44100.0, 55125 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        // ASSERT stops the test before reading a WAV that a failed run did not write.
        ASSERT_EQ (render (c.args, output).status, 0);
        const auto wav = readWav (output);
        EXPECT_EQ (wav.sampleRate, c.rate);
        EXPECT_EQ (wav.audio.getNumSamples(), c.frames);
    }
}

TEST_F (RenderToolTest, FileNamesFollowDoubleDash)
{
    // The options before "--" still apply: the 0.5 s tail gives 72000 frames.
    const auto r = runTool ({ "--tail=0.5", "--quiet", "--", input.getFullPathName(), output.getFullPathName() });
    EXPECT_EQ (r.status, 0) << r.err.joinIntoString ("\n");
    EXPECT_EQ (readWav (output).audio.getNumSamples(), 72000);

    // After "--" an option is a file name: here a third one.
    const auto late = runTool ({ "--", input.getFullPathName(), output.getFullPathName(), "--quiet" });
    // "--quiet" after the double dash counts as a third file name, so the run is refused.
    EXPECT_EQ (late.status, 2);
    ASSERT_EQ (late.err.size(), 1);
    EXPECT_TRUE (late.err[0].contains ("got 3 file names")) << late.err[0];
}

// The default output is stereo 32-bit float. The integer formats must match it within about one
// quantisation step, and mono must be the average of the two channels.
TEST_F (RenderToolTest, WritesFloatAnd24And16BitAndMono)
{
    ASSERT_EQ (render ({ "--tail", "0.5" }, output).status, 0);
    const auto reference = readWav (output);
    ASSERT_EQ (reference.audio.getNumChannels(), 2);
    EXPECT_TRUE (reference.isFloat);
    EXPECT_EQ (reference.bits, 32);
    // Makes sure the reference is not silent; otherwise the comparisons below would pass on
    // silence.
    EXPECT_GT (reference.audio.getMagnitude (0, reference.audio.getNumSamples()), 0.05f);

    struct Case
    {
        const char* format;
        int bits;
        float tolerance; // one step of the integer format, plus rounding
    };
    // 8388608 = 2^23 and 32768 = 2^15, so each tolerance is 1.5 steps of a 24-bit or 16-bit sample
    // on the ±1 float scale.
    for (const auto& c : { Case { "s24", 24, 1.5f / 8388608.0f }, Case { "s16", 16, 1.5f / 32768.0f } })
    {
        const auto file = tmp / (juce::String (c.format) + ".wav").toRawUTF8();
        ASSERT_EQ (render ({ "--tail", "0.5", "--format", c.format }, file).status, 0);
        const auto wav = readWav (file);
        EXPECT_FALSE (wav.isFloat);
        EXPECT_EQ (wav.bits, c.bits);
        EXPECT_LE (maxDifference (wav.audio, reference.audio), c.tolerance) << c.format;
    }

    // One channel: the processor's mono rule, half of each side.
    const auto monoFile = tmp / "mono.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--channels", "1" }, monoFile).status, 0);
    const auto mono = readWav (monoFile);
    ASSERT_EQ (mono.audio.getNumChannels(), 1);
    ASSERT_EQ (mono.audio.getNumSamples(), reference.audio.getNumSamples());
    float worst = 0.0f;
    for (int i = 0; i < mono.audio.getNumSamples(); ++i)
    {
        // Average of the two channels of the stereo render, the value the mono file is compared
        // with.
        const float expected = 0.5f * reference.audio.getSample (0, i) + 0.5f * reference.audio.getSample (1, i);
        worst = std::max (worst, std::abs (mono.audio.getSample (0, i) - expected));
    }
    EXPECT_LE (worst, 1.0e-6f);
}

TEST_F (RenderToolTest, SavedStateRestoresTheSameSound)
{
    const auto state = tmp / "sound.state";
    const auto first = tmp / "first.wav";
    // Writes both a render and the state that produced it, so later renders can be compared with
    // this one.
    ASSERT_EQ (render ({ "--tail", "0.5", "--preset", "5", "--set", "cutoff=1234", "--set", "vel=0.5",
                           "--save-state", state.getFullPathName() },
                   first)
                   .status,
        0);

    // The framework's binary XML block: magic "VC2!", length, XML naming the program.
    juce::MemoryBlock block;
    ASSERT_TRUE (state.loadFileAsData (block));
    // More than the four magic bytes plus a length field, so a block holding XML is present.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (block.getData()), 4), "VC2!");
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("program"), 5);

    const auto second = tmp / "second.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName() }, second).status, 0);
    const auto a = readWav (first), b = readWav (second);
    // Exactly zero: the state alone reproduces preset 5 with both settings.
    EXPECT_EQ (maxDifference (a.audio, b.audio), 0.0f) << "a restored state renders identically";

    // --set applies after the state, and the last of two settings of an id wins.
    const auto third = tmp / "third.wav";
    // The later cutoff=1234 overrides cutoff=300, so the result must equal the first render.
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName(), "--set", "cutoff=300", "--set",
                           "cutoff=1234" },
                   third)
                   .status,
        0);
    EXPECT_EQ (maxDifference (a.audio, readWav (third).audio), 0.0f);

    // Settings apply after the program wherever they stand on the command line.
    const auto reordered = tmp / "reordered.wav";
    // --preset comes last here, yet the settings still apply after the program is loaded.
    ASSERT_EQ (render ({ "--tail", "0.5", "--set", "cutoff=1234", "--set", "vel=0.5", "--preset", "5" }, reordered).status, 0);
    EXPECT_EQ (maxDifference (a.audio, readWav (reordered).audio), 0.0f);

    const auto darker = tmp / "darker.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName(), "--set", "cutoff=300" }, darker).status, 0);
    // A real change of cutoff must be audible, which shows that the exact-match checks above are
    // not comparing silence.
    EXPECT_GT (maxDifference (a.audio, readWav (darker).audio), 1.0e-3f);
}

TEST_F (RenderToolTest, PresetsByNumberAndByNameAreTheSame)
{
    const auto byNumber = tmp / "n.wav", byName = tmp / "a.wav", init = tmp / "i.wav";
    ASSERT_EQ (render ({ "--tail", "0.3", "--preset", "1" }, byNumber).status, 0);
    // Exact case matters: the refused-input test shows that "pocket bass" is not accepted.
    ASSERT_EQ (render ({ "--tail", "0.3", "--preset", "Pocket Bass" }, byName).status, 0);
    ASSERT_EQ (render ({ "--tail", "0.3" }, init).status, 0);
    EXPECT_EQ (maxDifference (readWav (byNumber).audio, readWav (byName).audio), 0.0f);
    // Shows that the preset changes the sound, so the exact match above is not trivial.
    EXPECT_GT (maxDifference (readWav (byNumber).audio, readWav (init).audio), 1.0e-3f);
}

// The list options need no file names and return 0 with one line per entry on out.
TEST_F (RenderToolTest, ListsProgramsAndParametersWithoutFiles)
{
    const auto presets = runTool ({ "--list-presets" });
    EXPECT_EQ (presets.status, 0);
    ASSERT_EQ (presets.out.size(), 32);
    for (int i = 0; i < 32; ++i)
    {
        // Each preset line has three tab-separated fields, the first being the preset's index.
        const auto fields = juce::StringArray::fromTokens (presets.out[i], "\t", "");
        ASSERT_EQ (fields.size(), 3) << presets.out[i];
        EXPECT_EQ (fields[0], juce::String (i));
        EXPECT_TRUE (fields[1].isNotEmpty());
        EXPECT_TRUE (fields[2].isNotEmpty());
    }
    EXPECT_EQ (presets.out[0], "0\tInit\tInit");
    EXPECT_EQ (presets.out[1], "1\tBass\tPocket Bass");

    const auto params = runTool ({ "--list-params" });
    EXPECT_EQ (params.status, 0);
    // Each of the 38 lines has five tab-separated fields. For cutoff the second and third fields
    // are 20 and 20000, the bounds that the refused values 19.9 and 30000 fall outside.
    ASSERT_EQ (params.out.size(), 38);
    for (const auto& line : params.out)
        EXPECT_EQ (juce::StringArray::fromTokens (line, "\t", "").size(), 5) << line;
    EXPECT_EQ (params.out[0], "lrate\t0.1\t20\t2.5\tLFO Rate");
    EXPECT_EQ (params.out[11], "cutoff\t20\t20000\t2500\tFILTER Freq");
    EXPECT_EQ (params.out[17], "ea\t0.001\t10\t0.005\tENV A");
    EXPECT_EQ (params.out[24], "volume\t-30\t12\t-6\tAMP Volume");
    EXPECT_EQ (params.out[37], "rdecay\t0.2\t10\t2\tEXTRA Size");
}

// Without --quiet the progress callback runs many times, and its final call reports the whole 5 s
// render.
TEST_F (RenderToolTest, ProgressIsReportedUnlessQuiet)
{
    const auto loud = runTool ({ input.getFullPathName(), output.getFullPathName() });
    EXPECT_EQ (loud.status, 0);
    EXPECT_GT (loud.progressCalls, 100);
    EXPECT_DOUBLE_EQ (loud.lastProgress, 1.0);
    EXPECT_DOUBLE_EQ (loud.lastSeconds, 5.0) << "one second of notes and the 4 s tail";
    EXPECT_TRUE (loud.out.isEmpty() && loud.err.isEmpty());

    // render adds --quiet, so progress is never reported.
    EXPECT_EQ (render ({}, output).progressCalls, 0);

    juce::String drawn;
    tav::render::ProgressBar bar ([&] (const std::string& s)
        { drawn << juce::String (s); },
        0.0);
    // A fraction of 0.25 at 75 s gives a total of 75 / 0.25 = 300 s, printed as 1:15 of 5:00.
    bar.update (0.25, 75.0);
    EXPECT_TRUE (drawn.contains ("25%  1:15 of 5:00 rendered, about ")) << drawn;
    EXPECT_TRUE (drawn.contains (" left")) << drawn;
    bar.update (1.0, 300.0);
    bar.finish();
    EXPECT_TRUE (drawn.contains ("100%  5:00 of 5:00 rendered")) << drawn;
    // finish ends the drawn line with a newline.
    EXPECT_TRUE (drawn.endsWith ("\n"));

    juce::String late;
    tav::render::ProgressBar patient ([&] (const std::string& s)
        { late << juce::String (s); },
        60.0);
    // With 60.0 as the constructor's second argument, a render that completes after one second
    // draws nothing.
    patient.update (1.0, 1.0);
    patient.finish();
    EXPECT_TRUE (late.isEmpty()) << "a short render draws nothing";
}

TEST_F (RenderToolTest, HelpPrintsUsage)
{
    // Help also returns 0 without any file names.
    const auto r = runTool ({ "--help" });
    EXPECT_EQ (r.status, 0);
    EXPECT_TRUE (r.out.joinIntoString ("\n").contains ("--list-params"));
}

TEST_F (RenderToolTest, AnInterruptedRenderLeavesNoFileAndKeepsTheOldOne)
{
    output.replaceWithText ("an older render");
    int polls = 0;
    juce::StringArray errors;
    tav::render::Console console;
    console.out = [] (const std::string&) {};
    console.err = [&] (const std::string& line)
    { errors.add (line); };
    // Returns true on the 21st poll.
    console.interrupted = [&]
    { return ++polls > 20; };

    // 130 is the status for an interrupted render.
    EXPECT_EQ (tav::render::run (toStrings ({ "--quiet", input.getFullPathName(), output.getFullPathName() }), console), 130);
    // Exactly 21 polls: the tool stops polling once it sees true.
    EXPECT_EQ (polls, 21);
    ASSERT_EQ (errors.size(), 1);
    EXPECT_TRUE (errors[0].contains ("interrupted"));
    EXPECT_EQ (output.loadFileAsString(), "an older render");
    // Neither a partial WAV nor any temporary file is left behind.
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "out.wav" }));
}

// A factor of 1 must produce byte-identical files, header included.
TEST_F (RenderToolTest, OversamplingOneIsThePlainRender)
{
    const auto plain = tmp / "plain.wav", once = tmp / "once.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--preset", "5" }, plain).status, 0);
    ASSERT_EQ (render ({ "--tail", "0.5", "--preset", "5", "--oversample", "1" }, once).status, 0);
    juce::MemoryBlock a, b;
    ASSERT_TRUE (plain.loadFileAsData (a) && once.loadFileAsData (b));
    EXPECT_TRUE (a == b) << "the files differ";
}

// Stands in for the instrument and notes what a host hands it: the rate, and per block its
// position, length and tempo and the events with their offsets.
struct HostLog : tav::render::BlockSource
{
    // What one process call received: its start position and length in processor samples, its
    // tempo and each event's offset in the block.
    struct Block
    {
        juce::int64 position;
        int length;
        double bpm;
        std::vector<int> events;
    };
    double rate = 0.0;
    int maxBlock = 0;
    std::vector<Block> blocks;

    // Records the rate and the largest block the processor is prepared for.
    void prepare (double r, int block) override
    {
        rate = r;
        maxBlock = block;
    }
    void process (tav::render::AudioBlock& out, const tav::render::BlockEvent* events, size_t numEvents,
        std::int64_t position, double bpm) override
    {
        Block b { position, out.getNumSamples(), bpm, {} };
        for (size_t e = 0; e < numEvents; ++e)
            b.events.push_back (events[e].position);
        blocks.push_back (b);
        // Writes silence, so the output frames are defined even though no sound is made.
        out.clear();
    }
};

// With oversampling the processor runs at the multiple of the rate with blocks of the same
// duration, and every event, tempo change and the end of the tail fall at the same moments as
// in the plain render.
TEST (Oversampling, KeepsTheTimingOfThePlainRender)
{
    using M = MidiMessage;
    // One tick at 150 bpm and 480 per quarter is 1/1200 s, so the note-off at tick 300 falls at
    // 0.25 s, which is sample 11025 at 44100 Hz. The tempo changes at tick 1300, while notes are
    // still playing. Key 69 has a note-off but no note-on.
    const auto file = makeMidi (480, { { tempo (150, 0), tempo (97, 1300), at (M::noteOn (1, 57, (juce::uint8) 100), 0),
                                         at (M::noteOff (1, 57), 300), at (M::noteOn (1, 64, (juce::uint8) 90), 701),
                                         at (M::noteOff (1, 64), 1900), at (M::noteOff (1, 69), 1901) } });
    tav::render::Options options;
    options.sampleRate = 44100.0;
    options.blockSize = 300;
    options.tailSeconds = 0.37;
    const auto score = tavtest::makeScore (file, options.sampleRate, 0.0);
    // The expected output length, computed from the score and options without rendering.
    const juce::int64 frames = tav::render::renderFrames (score, options);

    HostLog plain;
    juce::int64 plainFrames = 0;
    // The sink adds up the frames it receives. The empty last argument means no progress callback.
    ASSERT_EQ (tav::render::renderScore (plain, score, options, [&] (const tav::render::AudioBlock& b)
                   { plainFrames += b.getNumSamples(); },
                   {}),
        tav::render::RenderEnd::complete);
    EXPECT_EQ (plainFrames, frames);

    for (const int factor : { 2, 4, 8 })
    {
        SCOPED_TRACE (factor);
        options.oversample = factor;
        HostLog over;
        juce::int64 overFrames = 0;
        double lastSeconds = 0.0;
        // The progress callback keeps the last seconds value, which must be given in output time
        // (frames / 44100) and not at the oversampled rate.
        ASSERT_EQ (tav::render::renderScore (over, score, options, [&] (const tav::render::AudioBlock& b)
                       { overFrames += b.getNumSamples(); },
                       [&] (double, double seconds)
                       { lastSeconds = seconds; }),
            tav::render::RenderEnd::complete);

        EXPECT_EQ (over.rate, 44100.0 * factor);
        EXPECT_EQ (over.maxBlock, 300 * factor);
        EXPECT_EQ (overFrames, frames) << "the same length to the sample";
        EXPECT_DOUBLE_EQ (lastSeconds, (double) frames / 44100.0);
        // Same block count, so blocks can be compared pair by pair. ASSERT prevents indexing past
        // the shorter list.
        ASSERT_EQ (over.blocks.size(), plain.blocks.size());
        for (size_t i = 0; i < plain.blocks.size(); ++i)
        {
            const auto &p = plain.blocks[i], &o = over.blocks[i];
            SCOPED_TRACE ("block " + std::to_string (i));
            // Position, length and every event offset scale by the factor, and the tempo stays the
            // same: each event falls at the same moment as in the plain render.
            EXPECT_EQ (o.position, p.position * factor);
            EXPECT_EQ (o.length, p.length * factor);
            EXPECT_EQ (o.bpm, p.bpm);
            ASSERT_EQ (o.events.size(), p.events.size());
            for (size_t e = 0; e < p.events.size(); ++e)
                EXPECT_EQ (o.events[e], p.events[e] * factor);
        }
    }
}

// The length check happens before any rendering. The error states the length and names
// --max-length, and no output file is created.
TEST_F (RenderToolTest, ALongRenderIsRefusedAtOnceWithItsLengthAndTheOption)
{
    using M = MidiMessage;
    // One tick per quarter note at 120 bpm: half a second per tick; the note ends three days on.
    const auto days = tmp / "days.mid";
    // 3 × 172800 ticks at 0.5 s each is 259200 s, three days. The 4 s default tail makes it "3
    // days 0:00:04".
    writeMidi (days, makeMidi (1, { { at (M::noteOn (1, 60, (juce::uint8) 100), 0), at (M::noteOff (1, 60), 3 * 172800) } }), 1);

    const double started = juce::Time::getMillisecondCounterHiRes();
    const auto r = runTool ({ days.getFullPathName(), output.getFullPathName() });
    // Finishing within 2 s shows the tool refused the run instead of rendering three days of
    // audio.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 2000.0) << "refused before rendering";
    EXPECT_EQ (r.status, 2);
    ASSERT_EQ (r.err.size(), 1);
    EXPECT_TRUE (r.err[0].contains ("'days.mid' renders 3 days 0:00:04 of audio")) << r.err[0];
    EXPECT_TRUE (r.err[0].contains ("--max-length")) << r.err[0];
    EXPECT_EQ (r.progressCalls, 0);
    EXPECT_FALSE (output.exists());

    struct Case
    {
        juce::StringArray args;
        bool accepted;
    };
    // The fixture's render lasts exactly 5 s, so a limit of 5 is accepted and 4.99 is not. A 3.9 s
    // tail brings it to 4.9 s, under 4.99. A limit of 0 is accepted, as the years test relies on
    // when it turns the limit off.
    const Case cases[] = {
        { { "--max-length", "5" }, true }, // one second of notes and the 4 s tail
        { { "--max-length", "4.99" }, false },
        { { "--max-length", "4.99", "--tail", "3.9" }, true },
        { { "--max-length", "0" }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        const auto result = render (c.args, output);
        EXPECT_EQ (result.status, c.accepted ? 0 : 2);
        EXPECT_EQ (output.existsAsFile(), c.accepted);
        if (! c.accepted)
        {
            ASSERT_EQ (result.err.size(), 1);
            EXPECT_TRUE (result.err[0].contains ("more than the limit of 4.99 s")) << result.err[0];
        }
        // Removed so the next case's existence check reflects only that case.
        output.deleteFile();
    }
}

TEST_F (RenderToolTest, ARenderThatWouldFillTheDiskIsRefusedBeforeItStarts)
{
    using M = MidiMessage;
    // With no length limit, 30 years of audio: hundreds of terabytes, more than this disk holds.
    const auto years = tmp / "years.mid";
    // At 3.6 bpm one quarter, here one tick, lasts 60 / 3.6 ≈ 16.7 s. Dividing 30 × 365 days of
    // seconds by that places the note-off 10950 days in.
    writeMidi (years, makeMidi (1, { { tempo (3.6, 0), at (M::noteOn (1, 60, (juce::uint8) 100), 0),
                                       at (M::noteOff (1, 60), 30.0 * 365 * 86400 / (60.0 / 3.6)) } }),
        1);
    const auto huge = runTool ({ "--max-length", "0", years.getFullPathName(), output.getFullPathName() });
    EXPECT_EQ (huge.status, 2);
    ASSERT_EQ (huge.err.size(), 1);
    EXPECT_TRUE (huge.err[0].contains ("TB for 10950 days")) << huge.err[0];
    // The error names the output's folder and the space it reports.
    EXPECT_TRUE (huge.err[0].contains (tmp.dir.getFullPathName() + "' has ")) << huge.err[0];
    EXPECT_EQ (huge.progressCalls, 0);
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "years.mid" }));

    // The limit is the size of the file the render writes, against the space the folder has.
    ASSERT_EQ (render ({}, output).status, 0);
    const auto size = output.getSize();
    output.deleteFile();

    // One byte less than the output size must be refused before rendering; twice the size must be
    // accepted.
    for (const auto& [space, accepted] : { std::pair<juce::int64, bool> { size - 1, false }, { 2 * size, true } })
    {
        SCOPED_TRACE (space);
        tav::render::Console console;
        juce::StringArray errors;
        int progress = 0;
        console.out = [] (const std::string&) {};
        console.err = [&] (const std::string& line)
        { errors.add (line); };
        console.progress = [&] (double, double)
        { ++progress; };
        juce::File asked;
        // Replaces the disk query; it records which folder was asked about and reports the chosen
        // amount of space.
        console.freeSpace = [&] (const std::string& folder)
        {
            asked = juce::File (folder);
            return (std::int64_t) space;
        };
        EXPECT_EQ (tav::render::run (toStrings ({ input.getFullPathName(), output.getFullPathName() }), console), accepted ? 0 : 2);
        // The folder queried is the one that contains the output file.
        EXPECT_EQ (asked, tmp.dir);
        EXPECT_EQ (output.existsAsFile(), accepted);
        if (! accepted)
        {
            ASSERT_EQ (errors.size(), 1);
            // 5 s × 48000 Hz × 2 channels × 4 bytes is 1,920,000 bytes, shown as 1.92 MB.
            EXPECT_TRUE (errors[0].contains ("the output needs 1.92 MB for 0:05 of audio")) << errors[0];
            EXPECT_EQ (progress, 0);
        }
        output.deleteFile();
    }
}
