#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The framework's parameter state and editors expect the message machinery to exist.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
