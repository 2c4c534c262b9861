// The factory presets as the host's programs, and the stored state.
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <cstring>

int SableProcessor::getNumPrograms()
{
    return (int) tav::presets().size();
}

int SableProcessor::getCurrentProgram()
{
    return currentProgram.load();
}

void SableProcessor::setCurrentProgram (int index)
{
    const auto& bank = tav::presets();
    if ((unsigned int) index >= (unsigned int) bank.size())
        return;

    currentProgram.store (index);
    const auto& preset = bank[(size_t) index];
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        float value = table[i].defaultValue;
        for (const auto& [id, v] : preset.params)
            if (std::strcmp (id, table[i].id) == 0)
                value = v;

        if (auto* param = parameters.getParameter (table[i].id))
            param->setValueNotifyingHost (param->convertTo0to1 (value));
    }
}

const juce::String SableProcessor::getProgramName (int index)
{
    const auto& bank = tav::presets();
    if ((unsigned int) index >= (unsigned int) bank.size())
        return {};
    return bank[(size_t) index].name;
}

void SableProcessor::changeProgramName (int, const juce::String&) {}

void SableProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();
    state.setProperty ("program", (int) currentProgram.load(), nullptr);
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void SableProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (parameters.state.getType().toString()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    currentProgram.store ((int) tree.getProperty ("program", 0));
    parameters.replaceState (tree);
}
