#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <thread>

// The device tells the device manager of a server that has gone through the message loop,
// and restarts its callback there after a change of block size: the main thread runs that
// loop while the tests run on a thread of their own.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    int result = 1;
    std::thread tests ([&result] {
        result = RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    tests.join();
    return result;
}
