// The plug-in's entry points: the processor the framework creates, and its editor.
#include "editor/SableEditor.h"
#include "plugin/SableProcessor.h"

juce::AudioProcessorEditor* SableProcessor::createEditor()
{
    return new SableEditor (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SableProcessor();
}
