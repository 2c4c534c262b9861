#pragma once
// What the application is started with, settled before a window or a device exists: the
// command line fills it in before the framework starts, and a session manager may too.
#include <string>

namespace tav
{
struct StartOptions
{
    std::string settingsFile;   // empty: the user's own settings file
    std::string stateFile;      // empty: the sound is kept in the settings file
    std::string jackName;       // empty: the application's name
    bool openAudio = true;      // false: no audio device until one is chosen in Options
    std::string executableName; // the name the program was started with (argv[0])
};

// The one the application starts with.
StartOptions& startOptions();
} // namespace tav
