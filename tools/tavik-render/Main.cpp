#include "RenderTool.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{
std::atomic<bool> interrupted { false };

// Ctrl-C ends the render between blocks, so the temporary file is removed on the way out.
void onSignal (int)
{
    interrupted.store (true);
}
} // namespace

int main (int argc, char** argv)
{
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    // The processor's parameter state runs a timer, which needs the message machinery;
    // no window is ever opened, so no display is needed.
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    auto writeErr = [] (const juce::String& text)
    {
        std::fputs (text.toRawUTF8(), stderr);
        std::fflush (stderr);
    };

    tav::render::ProgressBar bar (writeErr);
    tav::render::Console console;
    console.out = [] (const juce::String& line)
    { std::printf ("%s\n", line.toRawUTF8()); };
    console.err = [&] (const juce::String& line)
    {
        bar.finish();
        writeErr (line + "\n");
    };
    console.interrupted = []
    { return interrupted.load(); };
    if (isatty (STDERR_FILENO) != 0)
        console.progress = [&] (double fraction, double seconds)
        { bar.update (fraction, seconds); };

    const int status = tav::render::run (args, console);
    bar.finish();
    std::fflush (stdout);
    return status;
}
