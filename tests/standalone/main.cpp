#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

// Components, fonts, the parameter state and the device manager need the framework's
// message machinery.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    // The headless display runs no window manager: requests naming its atoms fail
    // harmlessly and must not end the test program.
    XSetErrorHandler ([] (Display*, XErrorEvent*)
        { return 0; });
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
