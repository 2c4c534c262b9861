#include "RenderTestUtils.h"

#include <cmath>

using namespace tavtest;
using juce::MidiMessage;

namespace
{
struct RenderToolTest : testing::Test
{
    TempDir tmp;
    juce::File input = tmp / "in.mid";
    juce::File output = tmp / "out.wav";

    void SetUp() override
    {
        // One second of middle C at 120 bpm (480 ticks per quarter note).
        writeMidi (input, makeMidi (480, { { at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0), at (MidiMessage::noteOff (1, 60), 960) } }), 1);
    }

    RunResult render (juce::StringArray options, const juce::File& out)
    {
        options.addArray ({ "--quiet", input.getFullPathName(), out.getFullPathName() });
        return runTool (options);
    }
};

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

TEST_F (RenderToolTest, RefusesBadInputWithOneLineAndStatusTwoAndLeavesNoFile)
{
    const auto notMidi = tmp / "notes.txt";
    notMidi.replaceWithText ("MThd but not really a MIDI file");
    const auto truncated = tmp / "cut.mid";
    {
        juce::MemoryBlock whole;
        input.loadFileAsData (whole);
        truncated.replaceWithData (whole.getData(), whole.getSize() - 5);
    }
    const auto notState = tmp / "bad.state";
    notState.replaceWithText ("<Tavik program=\"1\"/>");
    // Well-formed and in the stored form, but a block the processor turns down.
    const auto refusedState = tmp / "refused.state";
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<Tavik program=\"1\"><PARAM id=\"cutoff\" value=\"nan\"/></Tavik>"), block);
        refusedState.replaceWithData (block.getData(), block.getSize());
    }
    (tmp / "subdir").createDirectory();

    const auto in = input.getFullPathName();
    const auto out = output.getFullPathName();
    const auto path = [&] (const char* name)
    { return (tmp / name).getFullPathName(); };

    struct Case
    {
        juce::StringArray args;
        const char* mustMention;
    };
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
        { { "--rate" }, "--rate" },
        { { in }, "1 file name" },
        { { in, out, path ("third.wav") }, "3 file names" },
        { { in, path ("no-such-dir/out.wav") }, "no-such-dir" },
        { { in, path ("subdir") }, "subdir" },
        { { in, in }, "in.mid" },
        { { "--save-state", path ("no-such-dir/s.state"), in, out }, "no-such-dir" },
    };

    const auto before = tmp.names();
    for (const auto& c : cases)
    {
        auto args = c.args;
        args.insert (0, "--quiet");
        const auto r = runTool (args);
        SCOPED_TRACE (args.joinIntoString (" "));
        EXPECT_EQ (r.status, 2);
        ASSERT_EQ (r.err.size(), 1);
        EXPECT_TRUE (r.err[0].startsWith ("tavik-render: "));
        EXPECT_TRUE (r.err[0].contains (c.mustMention)) << r.err[0];
        EXPECT_TRUE (r.out.isEmpty());
        EXPECT_EQ (tmp.names(), before) << "a file was left behind";
    }
}

TEST_F (RenderToolTest, FailedRunKeepsAnExistingOutputAndSuccessReplacesIt)
{
    output.replaceWithText ("an older render");
    EXPECT_EQ (render ({ "--preset", "No Such Sound" }, output).status, 2);
    EXPECT_EQ (output.loadFileAsString(), "an older render");

    EXPECT_EQ (render ({ "--tail", "0.5" }, output).status, 0);
    EXPECT_EQ (readWav (output).audio.getNumSamples(), 72000);
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "out.wav" })) << "no temporary file stays";
}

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
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        ASSERT_EQ (render (c.args, output).status, 0);
        const auto wav = readWav (output);
        EXPECT_EQ (wav.sampleRate, c.rate);
        EXPECT_EQ (wav.audio.getNumSamples(), c.frames);
    }
}

TEST_F (RenderToolTest, WritesFloatAnd24And16BitAndMono)
{
    ASSERT_EQ (render ({ "--tail", "0.5" }, output).status, 0);
    const auto reference = readWav (output);
    ASSERT_EQ (reference.audio.getNumChannels(), 2);
    EXPECT_TRUE (reference.isFloat);
    EXPECT_EQ (reference.bits, 32);
    EXPECT_GT (reference.audio.getMagnitude (0, reference.audio.getNumSamples()), 0.05f);

    struct Case
    {
        const char* format;
        int bits;
        float tolerance; // one step of the integer format, plus rounding
    };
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
        const float expected = 0.5f * reference.audio.getSample (0, i) + 0.5f * reference.audio.getSample (1, i);
        worst = std::max (worst, std::abs (mono.audio.getSample (0, i) - expected));
    }
    EXPECT_LE (worst, 1.0e-6f);
}

TEST_F (RenderToolTest, SavedStateRestoresTheSameSound)
{
    const auto state = tmp / "sound.state";
    const auto first = tmp / "first.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--preset", "5", "--set", "cutoff=1234", "--set", "vel=0.5",
                           "--save-state", state.getFullPathName() },
                   first)
                   .status,
        0);

    // The framework's binary XML block: magic "VC2!", length, XML naming the program.
    juce::MemoryBlock block;
    ASSERT_TRUE (state.loadFileAsData (block));
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (block.getData()), 4), "VC2!");
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("program"), 5);

    const auto second = tmp / "second.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName() }, second).status, 0);
    const auto a = readWav (first), b = readWav (second);
    EXPECT_EQ (maxDifference (a.audio, b.audio), 0.0f) << "a restored state renders identically";

    // --set applies after the state, and the last of two settings of an id wins.
    const auto third = tmp / "third.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName(), "--set", "cutoff=300", "--set",
                           "cutoff=1234" },
                   third)
                   .status,
        0);
    EXPECT_EQ (maxDifference (a.audio, readWav (third).audio), 0.0f);

    // Settings apply after the program wherever they stand on the command line.
    const auto reordered = tmp / "reordered.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--set", "cutoff=1234", "--set", "vel=0.5", "--preset", "5" }, reordered).status, 0);
    EXPECT_EQ (maxDifference (a.audio, readWav (reordered).audio), 0.0f);

    const auto darker = tmp / "darker.wav";
    ASSERT_EQ (render ({ "--tail", "0.5", "--state", state.getFullPathName(), "--set", "cutoff=300" }, darker).status, 0);
    EXPECT_GT (maxDifference (a.audio, readWav (darker).audio), 1.0e-3f);
}

TEST_F (RenderToolTest, PresetsByNumberAndByNameAreTheSame)
{
    const auto byNumber = tmp / "n.wav", byName = tmp / "a.wav", init = tmp / "i.wav";
    ASSERT_EQ (render ({ "--tail", "0.3", "--preset", "1" }, byNumber).status, 0);
    ASSERT_EQ (render ({ "--tail", "0.3", "--preset", "Pocket Bass" }, byName).status, 0);
    ASSERT_EQ (render ({ "--tail", "0.3" }, init).status, 0);
    EXPECT_EQ (maxDifference (readWav (byNumber).audio, readWav (byName).audio), 0.0f);
    EXPECT_GT (maxDifference (readWav (byNumber).audio, readWav (init).audio), 1.0e-3f);
}

TEST_F (RenderToolTest, ListsProgramsAndParametersWithoutFiles)
{
    const auto presets = runTool ({ "--list-presets" });
    EXPECT_EQ (presets.status, 0);
    ASSERT_EQ (presets.out.size(), 32);
    for (int i = 0; i < 32; ++i)
    {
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
    ASSERT_EQ (params.out.size(), 38);
    for (const auto& line : params.out)
        EXPECT_EQ (juce::StringArray::fromTokens (line, "\t", "").size(), 5) << line;
    EXPECT_EQ (params.out[0], "lrate\t0.1\t20\t2.5\tLFO Rate");
    EXPECT_EQ (params.out[11], "cutoff\t20\t20000\t2500\tFILTER Freq");
    EXPECT_EQ (params.out[17], "ea\t0.001\t10\t0.005\tENV A");
    EXPECT_EQ (params.out[24], "volume\t-30\t12\t-6\tAMP Volume");
    EXPECT_EQ (params.out[37], "rdecay\t0.2\t10\t2\tEXTRA Size");
}

TEST_F (RenderToolTest, ProgressIsReportedUnlessQuiet)
{
    const auto loud = runTool ({ input.getFullPathName(), output.getFullPathName() });
    EXPECT_EQ (loud.status, 0);
    EXPECT_GT (loud.progressCalls, 100);
    EXPECT_DOUBLE_EQ (loud.lastProgress, 1.0);
    EXPECT_TRUE (loud.out.isEmpty() && loud.err.isEmpty());

    EXPECT_EQ (render ({}, output).progressCalls, 0);

    juce::String drawn;
    tav::render::ProgressBar bar ([&] (const juce::String& s)
        { drawn << s; },
        0.0);
    bar.update (0.5);
    bar.update (1.0);
    bar.finish();
    EXPECT_TRUE (drawn.contains ("100%"));
    EXPECT_TRUE (drawn.endsWith ("\n"));

    juce::String late;
    tav::render::ProgressBar patient ([&] (const juce::String& s)
        { late << s; },
        60.0);
    patient.update (1.0);
    patient.finish();
    EXPECT_TRUE (late.isEmpty()) << "a short render draws nothing";
}

TEST_F (RenderToolTest, HelpPrintsUsage)
{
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
    console.out = [] (const juce::String&) {};
    console.err = [&] (const juce::String& line)
    { errors.add (line); };
    console.interrupted = [&]
    { return ++polls > 20; };

    EXPECT_EQ (tav::render::run ({ "--quiet", input.getFullPathName(), output.getFullPathName() }, console), 130);
    EXPECT_EQ (polls, 21);
    ASSERT_EQ (errors.size(), 1);
    EXPECT_TRUE (errors[0].contains ("interrupted"));
    EXPECT_EQ (output.loadFileAsString(), "an older render");
    EXPECT_EQ (tmp.names(), juce::StringArray ({ "in.mid", "out.wav" }));
}
