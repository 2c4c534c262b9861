#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// One framework parameter per row of the parameter table, in table order.
juce::AudioProcessorValueTreeState::ParameterLayout makeLayout();
