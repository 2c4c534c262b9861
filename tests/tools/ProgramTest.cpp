/*
 * Runs the built render program as a child process with DISPLAY removed from its environment, then
 * checks its exit status, its combined output and the WAV it writes. A good render exits 0 and
 * prints nothing. Each bad input exits 2 with exactly one line and leaves no output file.
 * --list-presets prints 32 lines.
 */
#include "RenderTestUtils.h"

using namespace tavtest;
using juce::MidiMessage;

namespace
{
struct Ran
{
    // Stays -1 when the child could not be started, which no test expects.
    int status = -1;
    juce::String output; // stdout and stderr together
};

// Runs the built program without a display, as on a build server.
Ran runProgram (const juce::StringArray& args)
{
    // env -u DISPLAY drops DISPLAY from the environment before starting the program, so the render
    // runs with no display to connect to.
    juce::StringArray command = { "/usr/bin/env", "-u", "DISPLAY", TAVIK_RENDER_PROGRAM };
    command.addArray (args);
    juce::ChildProcess child;
    Ran r;
    // On a failed start, the status is -1 and the output is empty.
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return r;
    // Reads until the child closes both streams; only then does it wait up to 60 s and take the
    // exit code.
    r.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    r.status = (int) child.getExitCode();
    return r;
}
} // namespace

TEST (Program, RendersSilentlyWhenStderrIsNotATerminal)
{
    TempDir tmp;
    // One note 48 on channel 1, held from tick 0 to tick 480: one quarter at 480 ticks per
    // quarter.
    writeMidi (tmp / "in.mid",
        makeMidi (480, { { at (MidiMessage::noteOn (1, 48, (juce::uint8) 100), 0),
                           at (MidiMessage::noteOff (1, 48), 480) } }),
        0);
    const auto r = runProgram ({ "--preset", "Pocket Bass", "--tail", "1.5", "--format", "s16",
        (tmp / "in.mid").getFullPathName(), (tmp / "out.wav").getFullPathName() });
    EXPECT_EQ (r.status, 0);
    // Stderr reaches this test through a pipe rather than a terminal, so the program must write
    // nothing at all.
    EXPECT_EQ (r.output, "");
    const auto wav = readWav (tmp / "out.wav");
    EXPECT_EQ (wav.bits, 16);
    // The note ends at one quarter, which is 0.5 s at the default 120 bpm, or 24000 samples at 48
    // kHz. Adding the 1.5 s tail (72000 samples) gives 96000.
    EXPECT_EQ (wav.audio.getNumSamples(), 96000);
    // The first 24000 samples are the half second the note is held, so a peak above 0.05 there
    // shows it sounded.
    EXPECT_GT (wav.audio.getMagnitude (0, 24000), 0.05f);
}

TEST (Program, ExitsWithStatusTwoAndOneLineOnBadInput)
{
    TempDir tmp;
    writeMidi (tmp / "in.mid", makeMidi (480, { { at (MidiMessage::noteOn (1, 48, (juce::uint8) 100), 0) } }), 0);
    struct Case
    {
        juce::StringArray args;
        const char* start;
    };
    // Each text is the start of the single line expected; the rest of the line is not compared.
    const Case cases[] = {
        { { "--preset", "Nope", "in.mid", "out.wav" }, "tavik-render: unknown preset 'Nope'" },
        { { "--rate", "1000", "in.mid", "out.wav" }, "tavik-render: sample rate" },
        { { "missing.mid", "out.wav" }, "tavik-render: cannot read MIDI file" },
        { {}, "tavik-render: expected INPUT.mid and OUTPUT.wav" },
        { { "--oversample", "3", "in.mid", "out.wav" }, "tavik-render: oversampling must be 1, 2, 4 or 8" },
        { { "--max-length", "10", "--tail", "11", "in.mid", "out.wav" }, "tavik-render: 'in.mid' renders 0:11 of audio" },
    };
    for (const auto& c : cases)
    {
        auto args = c.args;
        // Only names ending in .mid or .wav become paths in the temporary folder, so "Nope",
        // "1000" and option names pass unchanged and missing.mid names a file that does not exist.
        for (auto& a : args)
            if (a.endsWith (".mid") || a.endsWith (".wav"))
                a = (tmp / a.toRawUTF8()).getFullPathName();
        const auto r = runProgram (args);
        SCOPED_TRACE (args.joinIntoString (" "));
        EXPECT_EQ (r.status, 2);
        EXPECT_TRUE (r.output.startsWith (c.start)) << r.output;
        // trimEnd drops the final newline, so a single message counts as one line, not two.
        EXPECT_EQ (juce::StringArray::fromLines (r.output.trimEnd()).size(), 1);
        EXPECT_FALSE ((tmp / "out.wav").exists());
    }
}

TEST (Program, ListsPresetsOnStandardOutput)
{
    const auto r = runProgram ({ "--list-presets" });
    EXPECT_EQ (r.status, 0);
    const auto lines = juce::StringArray::fromLines (r.output.trimEnd());
    ASSERT_EQ (lines.size(), 32);
    EXPECT_EQ (lines[1], "1\tBass\tPocket Bass");
}
