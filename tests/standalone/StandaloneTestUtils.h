#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace juce
{
// The framework's own step of its message loop (Linux), which it does not declare in a header.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace tavtest
{
// Delivers every message waiting (asynchronous updates, value listeners, change messages).
inline void runMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// The processor the standalone plays, made as the application makes it.
inline std::unique_ptr<juce::AudioProcessor> makeProcessor()
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

// Sets parameter `id` to a plain value, as a host would.
inline void setPlain (juce::AudioProcessor& processor, const juce::String& id, float plain)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            if (ranged->getParameterID() == id)
            {
                ranged->setValueNotifyingHost (ranged->convertTo0to1 (plain));
                return;
            }
    ADD_FAILURE() << "no parameter " << id;
}

inline float getPlain (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            if (ranged->getParameterID() == id)
                return ranged->convertFrom0to1 (ranged->getValue());
    ADD_FAILURE() << "no parameter " << id;
    return 0.0f;
}
} // namespace tavtest
