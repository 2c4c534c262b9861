#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

// Components, fonts and the parameter state need the framework's message machinery.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // The headless display runs no window manager, so the window-manager atoms the framework
    // names when it opens a window (a combo box's menu) do not exist there; the requests
    // naming them fail harmlessly, and must not end the test program.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
