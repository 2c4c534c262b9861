#pragma once
// The standalone's command line, read before the framework starts: whatever it asks for
// (another settings file, a state file, no audio device, the JACK client's name) is
// settled before a window or a device exists. Free of the framework, so a mistyped option
// is answered without a display.
#include <string>
#include <vector>

namespace tav
{
struct CommandLine
{
    enum class Action
    {
        start,
        help,
        version,
        refuse
    };

    Action action = Action::start;
    std::string settingsFile; // empty: the user's own settings file
    std::string stateFile;    // empty: the sound is kept in the settings file
    std::string jackName;     // empty: the application's name
    bool noAudio = false;
    std::string error; // with Action::refuse: the one line that says why
};

// Every argument is read before anything is done, so a mistyped option is reported even
// beside --help. An option's value follows it as the next argument or after '='; a next
// argument that is itself an option is no value (a file named so goes after '=').
CommandLine readCommandLine (const std::vector<std::string>& arguments);

// The text --help prints.
const char* commandLineUsage();
} // namespace tav
