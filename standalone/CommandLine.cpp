/*
 * Turns the standalone's argument list into a CommandLine. The first bad argument ends the reading
 * with a refuse action and a one-line reason. Otherwise every flag and value is recorded, and the
 * action stays start unless help or version is asked for. valueOf maps the three value-taking
 * options to their fields, so the loop handles all of them in one branch. refused builds the
 * failing result, and commandLineUsage returns the fixed help text.
 */
#include "CommandLine.h"

namespace tav
{
namespace
{
// The options that take a value, and where each one's value goes.
std::string* valueOf (CommandLine& line, const std::string& option)
{
    // Returns a pointer into line itself. Null means the option takes no value or is unknown.
    if (option == "--settings")
        return &line.settingsFile;
    if (option == "--state")
        return &line.stateFile;
    if (option == "--jack-name")
        return &line.jackName;
    return nullptr;
}

CommandLine refused (std::string why)
{
    CommandLine line;
    line.action = CommandLine::Action::refuse;
    line.error = std::move (why);
    return line;
}
} // namespace

CommandLine readCommandLine (const std::vector<std::string>& arguments)
{
    CommandLine line;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& arg = arguments[i];
        const auto equals = arg.find ('=');
        // Only arguments that begin with "--" are split at '='. "--state=s.xml" gives option
        // "--state", while "-h=x" or "a=b" stay whole and fall to the unknown branch.
        const std::string option = arg.rfind ("--", 0) == 0 && equals != std::string::npos ? arg.substr (0, equals) : arg;

        if (option == "--help" || option == "-h")
        {
            // option differs from arg only when an '=' part was split off, as in "--help=yes".
            if (option != arg)
                return refused ("option '" + option + "' takes no value");
            line.action = CommandLine::Action::help;
        }
        else if (option == "--version" || option == "--no-audio")
        {
            if (option != arg)
                return refused ("option '" + option + "' takes no value");
            // --help wins over --version in either order. version is set only while help is not,
            // and a later --help overwrites version.
            if (option == "--no-audio")
                line.noAudio = true;
            else if (line.action != CommandLine::Action::help)
                line.action = CommandLine::Action::version;
        }
        else if (std::string* value = valueOf (line, option))
        {
            // A next argument starting with "--" is never taken as the value, but "-x" is.
            if (option != arg)
                *value = arg.substr (equals + 1);
            else if (i + 1 < arguments.size() && arguments[i + 1].rfind ("--", 0) != 0)
                *value = arguments[++i];
            else
                return refused ("option '" + option + "' needs a value");
            // Catches both "--jack-name=" and an empty next argument "".
            if (value->empty())
                return refused ("option '" + option + "' needs a value");
        }
        else
        {
            // A lone "-" counts as an unexpected argument, not an option.
            const bool isOption = arg.size() > 1 && arg[0] == '-';
            return refused ((isOption ? "unknown option '" : "unexpected argument '") + arg + "'");
        }
    }
    // A value option given twice keeps its last value.
    return line;
}

const char* commandLineUsage()
{
    return "usage: tavik [--settings FILE] [--state FILE] [--no-audio] [--jack-name NAME]\n"
           "       tavik --help | --version\n"
           "Tavik, an eight-voice polyphonic synthesizer, in a window of its own: it plays\n"
           "from MIDI inputs (ALSA, and JACK MIDI when JACK is the audio device), its\n"
           "on-screen keyboard and the computer keyboard through JACK or ALSA. The device\n"
           "setup, the tempo, the sound and the window position are kept in\n"
           "~/.config/Tavik.settings. Needs a display (X11, or XWayland on Wayland).\n"
           "\n"
           "  --settings FILE       keep the settings in FILE instead (made when missing)\n"
           "  --state FILE          read the sound from FILE at start and keep it there\n"
           "  --no-audio            open no audio device (choose one in Options)\n"
           "  --jack-name NAME      the JACK client's name (default: Tavik)\n"
           "  --help                this text\n"
           "  --version             print the version and exit\n";
}
} // namespace tav
