#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The framework's parameter state expects the message machinery to exist; the thread that
// runs the tests is the message thread.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
