#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Components, fonts and the parameter state need the framework's message machinery.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // The headless display runs no window manager, so the window-manager atoms the framework
    // names when it opens a window (a combo box's menu) do not exist there; the requests
    // naming them fail harmlessly, and must not end the test program.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    // The player's presets go to a data folder of the tests' own, never the user's.
    std::string data = (std::filesystem::temp_directory_path() / "tavik-editor-tests-XXXXXX").string();
    if (::mkdtemp (data.data()) == nullptr)
        return 1;
    ::setenv ("XDG_DATA_HOME", data.c_str(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    std::error_code ignored;
    std::filesystem::remove_all (data, ignored);
    return result;
}
