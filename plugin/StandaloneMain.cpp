// The standalone application's entry: the command line is answered, and the display
// looked for, before the framework starts. The application opens the audio device and
// the window as soon as it runs, and on a machine without a display it fails
// deep inside the window's creation; so `--help` and `--version` must never reach it, and
// without a display the user gets one line that says so instead of a crash.
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "StartOptions.h"

// Defined by the standalone application (standalone/): makes its application object.
juce::JUCEApplicationBase* juce_CreateApplication();

// After the framework's headers: Xlib's macros (None, Bool, Status ...) would clash with them.
#include <X11/Xlib.h>

namespace
{
constexpr const char* programName = "tavik";

// The window is an X11 window (on Wayland through XWayland). The framework would try
// ":0.0" when DISPLAY is unset; a program started with no DISPLAY (over ssh, from a service)
// should not appear on whichever screen happens to be the first, so an unset DISPLAY is no
// display. Returns an empty text when the display opens, else why not.
std::string whyNoDisplay()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return std::getenv ("WAYLAND_DISPLAY") != nullptr
                   ? "DISPLAY is not set (the window needs X11; is XWayland running?)"
                   : "DISPLAY is not set";

    Display* display = XOpenDisplay (name);
    if (display == nullptr)
        return std::string ("cannot open display '") + name + "'";
    XCloseDisplay (display);
    return {};
}
} // namespace

int main (int argc, char* argv[])
{
    const tav::CommandLine line = tav::readCommandLine (std::vector<std::string> (argv + 1, argv + argc));
    switch (line.action)
    {
        case tav::CommandLine::Action::help:
            std::fputs (tav::commandLineUsage(), stdout);
            return 0;
        case tav::CommandLine::Action::version:
            std::printf ("%s %s\n", JucePlugin_Name, JucePlugin_VersionString);
            return 0;
        case tav::CommandLine::Action::refuse:
            std::fprintf (stderr, "%s: %s (see --help)\n", programName, line.error.c_str());
            return 2;
        case tav::CommandLine::Action::start:
            break;
    }

    const std::string noDisplay = whyNoDisplay();
    if (! noDisplay.empty())
    {
        std::fprintf (stderr, "%s: no display: %s\n", programName, noDisplay.c_str());
        return 1;
    }

    tav::StartOptions& options = tav::startOptions();
    options.settingsFile = line.settingsFile;
    options.stateFile = line.stateFile;
    options.jackName = line.jackName;
    options.openAudio = ! line.noAudio;
    options.executableName = argv[0] != nullptr ? argv[0] : programName;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
