#include "RenderTool.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{
std::atomic<int> interruptedBy { 0 };
std::atomic<bool> holdingFiles { false };
static_assert (std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Ctrl-C or SIGTERM ends the program at once, wherever it waits (reading a file, a pipe that
// never gets data, a reader that does not read), with status 128 plus the signal. Only while a
// temporary file is held does the render stop between blocks instead, so the file is removed
// on the way out.
void onSignal (int signal)
{
    interruptedBy.store (signal);
    if (! holdingFiles.load())
        _exit (128 + signal);
}

void catchSignal (int signal)
{
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (signal, &action, nullptr);
}
} // namespace

int main (int argc, char** argv)
{
    catchSignal (SIGINT);
    catchSignal (SIGTERM);

    std::vector<std::string> args (argv + std::min (argc, 1), argv + argc);

    auto writeErr = [] (const std::string& text)
    {
        std::fputs (text.c_str(), stderr);
        std::fflush (stderr);
    };

    tav::render::ProgressBar bar (writeErr);
    tav::render::Console console;
    console.out = [] (const std::string& line)
    { std::printf ("%s\n", line.c_str()); };
    console.err = [&] (const std::string& line)
    {
        bar.finish();
        writeErr (line + "\n");
    };
    console.interrupted = []
    { return interruptedBy.load() != 0; };
    console.holdingTemporaryFiles = [] (bool holding)
    { holdingFiles.store (holding); };
    if (isatty (STDERR_FILENO) != 0)
        console.progress = [&] (double fraction, double seconds)
        { bar.update (fraction, seconds); };

    const int status = tav::render::run (args, console);
    bar.finish();
    std::fflush (stdout);
    return status == 130 && interruptedBy.load() != 0 ? 128 + interruptedBy.load() : status;
}
