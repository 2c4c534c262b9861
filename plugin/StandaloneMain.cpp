// The standalone application's entry: the command line is answered, and the display
// looked for, before the framework starts. The framework's application creates the audio
// device and the window as soon as it runs, and on a machine without a display it fails
// deep inside the window's creation; so `--help` and `--version` must never reach it, and
// without a display the user gets one line that says so instead of a crash.
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Defined by the framework's standalone wrapper: makes its application object.
juce::JUCEApplicationBase* juce_CreateApplication();

namespace
{
constexpr const char* programName = "tavik";

void printUsage()
{
    std::printf ("usage: tavik [--help | --version]\n"
                 "Tavik, an eight-voice polyphonic synthesizer, in a window of its own: it plays\n"
                 "from MIDI inputs, its on-screen keyboard and the computer keyboard through JACK\n"
                 "or ALSA. The device setup, the sound and the window position are kept in\n"
                 "~/.config/Tavik.settings. Needs a display (X11, or XWayland on Wayland).\n"
                 "\n"
                 "  --help                this text\n"
                 "  --version             print the version and exit\n");
}

enum class Action
{
    start,
    help,
    version,
    refuse
};

// Every argument is read before anything is done, so a mistyped option is reported even
// beside --help.
Action readArguments (int argc, char* argv[])
{
    Action action = Action::start;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            action = Action::help;
        }
        else if (arg == "--version")
        {
            if (action != Action::help)
                action = Action::version;
        }
        else
        {
            const bool isOption = arg.size() > 1 && arg[0] == '-';
            std::fprintf (stderr, "%s: %s '%s' (see --help)\n", programName,
                isOption ? "unknown option" : "unexpected argument", arg.c_str());
            return Action::refuse;
        }
    }
    return action;
}
} // namespace

// After the framework's headers: Xlib's macros (None, Bool, Status ...) would clash with them.
#include <X11/Xlib.h>

namespace
{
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
    switch (readArguments (argc, argv))
    {
        case Action::help:
            printUsage();
            return 0;
        case Action::version:
            std::printf ("%s %s\n", JucePlugin_Name, JucePlugin_VersionString);
            return 0;
        case Action::refuse:
            return 2;
        case Action::start:
            break;
    }

    const std::string noDisplay = whyNoDisplay();
    if (! noDisplay.empty())
    {
        std::fprintf (stderr, "%s: no display: %s\n", programName, noDisplay.c_str());
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
