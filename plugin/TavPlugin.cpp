// The plug-in's entry points: the processor the framework creates, and its editor.
#include "plugin/SableProcessor.h"

juce::AudioProcessorEditor* SableProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SableProcessor();
}
