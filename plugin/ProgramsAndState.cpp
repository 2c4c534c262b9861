// The factory presets as the host's programs, and the stored state.
//
// A state block is outside input: it comes from a host's project file or from a file the
// user picks. Every block is checked completely before anything changes, so a block is
// either applied as a whole or ignored with parameters and program left as they were. A
// block written by a later version loads: what this version knows is applied, the rest is
// kept and saved back.
#include "plugin/SableProcessor.h"
#include "instrument/StateCodec.h"
#include "presets/Presets.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace
{

const char* const programProperty = "program";

// The block's tree as the framework's XML, from which the parameter state builds its own tree
// exactly as it does from a block it reads itself.
std::unique_ptr<juce::XmlElement> toXml (const tav::StateElement& element)
{
    auto xml = std::make_unique<juce::XmlElement> (juce::String::fromUTF8 (element.tag.c_str()));

    for (const auto& [name, value] : element.attributes)
        xml->setAttribute (juce::Identifier (juce::String::fromUTF8 (name.c_str())), juce::String::fromUTF8 (value.c_str()));

    for (const auto& child : element.children)
        xml->addChildElement (toXml (child).release());

    return xml;
}

tav::StateElement fromXml (const juce::XmlElement& xml)
{
    tav::StateElement element;
    element.tag = xml.getTagName().toStdString();

    for (int i = 0; i < xml.getNumAttributes(); ++i)
        element.attributes.emplace_back (xml.getAttributeName (i).toStdString(), xml.getAttributeValue (i).toStdString());

    for (const auto* child : xml.getChildIterator())
        if (! child->isTextElement())
            element.children.push_back (fromXml (*child));

    return element;
}

} // namespace

int SableProcessor::getNumPrograms()
{
    return tav::Instrument::numPrograms();
}

int SableProcessor::getCurrentProgram()
{
    return currentProgram.load();
}

void SableProcessor::setCurrentProgram (int index)
{
    if ((unsigned int) index >= (unsigned int) tav::Instrument::numPrograms())
        return;

    // Right after a restore, the program the state records arrives again from a host that
    // re-sends what it remembers: the restored values, the user's tweaks among them, win.
    // A program chosen later, or any other program, applies.
    if (index == currentProgram.load() && restoreGuard.isArmed())
        return;

    restoreGuard.disarm();

    float plain[tav::numParams];
    instrument.selectProgram (index, plain);
    const auto* table = tav::paramTable();

    // Every parameter is set, listed or not, so a preset fully defines the sound.
    for (int i = 0; i < tav::numParams; ++i)
        if (auto* param = parameters.getParameter (table[i].id))
            param->setValueNotifyingHost (param->convertTo0to1 (plain[i]));
}

const juce::String SableProcessor::getProgramName (int index)
{
    return tav::Instrument::programName (index);
}

void SableProcessor::changeProgramName (int, const juce::String&)
{
}

void SableProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The program number goes on the copy only; the live parameter state never carries it.
    auto state = parameters.copyState();
    state.setProperty (programProperty, (int) currentProgram.load(), nullptr);

    if (auto xml = state.createXml())
    {
        auto tree = fromXml (*xml);
        tav::writeControllerMap (instrument.controllers, tree);
        const auto block = tav::writeStateTree (tree);
        destData.replaceAll (block.data(), block.size());
    }
}

void SableProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    restoreState (data, sizeInBytes);
}

juce::String SableProcessor::restoreState (const void* data, int sizeInBytes)
{
    if (sizeInBytes < 0)
        return "the block is too short to hold a state";

    tav::StoredState stored;

    if (auto why = tav::readState (data, (size_t) sizeInBytes, stored); ! why.empty())
        return juce::String::fromUTF8 (why.c_str());

    // The map is the instrument's, written back from it with every state.
    tav::ControllerMap map;
    const auto skipped = tav::readControllerMap (stored.tree, map);
    tav::writeControllerMap (tav::ControllerMap(), stored.tree);

    const auto loaded = juce::ValueTree::fromXml (*toXml (stored.tree));

    if (! loaded.isValid())
        return "the text is not a parameter state";

    // An accepted block becomes the live state as it stands, root tag, properties and what a
    // later version added included: the parameter state hands each parameter the value of
    // the last child that carries its id (the default where none does), and the next saved
    // block is what the framework itself would write.
    currentProgram.store (stored.program);
    parameters.replaceState (loaded);
    instrument.controllers.copyFrom (map);
    controllerLearning.setMessage (juce::String::fromUTF8 (skipped.c_str()));
    restoreGuard.arm();
    return {};
}

// How long the guard watches: until the host has delivered this many blocks after the restore
// (its queued parameter changes come with the first ones), and never longer than the time
// limit, for a host that does not play.
namespace
{
constexpr int guardTickMs = 10;
constexpr juce::int64 guardBlocks = 16;
constexpr juce::uint32 guardMaxMs = 5000;

// Normalised values of one parameter that the host's round trip may have moved by a bit.
bool sameNormalised (float a, float b)
{
    return std::abs (a - b) <= 1.0e-6f;
}
} // namespace

void SableProcessor::RestoreGuard::arm()
{
    const juce::ScopedLock sl (lock);
    const int program = processor.currentProgram.load();

    if ((unsigned int) program >= (unsigned int) tav::Instrument::numPrograms())
    {
        disarm();
        return;
    }

    const auto* table = tav::paramTable();
    float plain[tav::numParams];
    tav::Instrument::programValues (program, plain);

    for (int i = 0; i < tav::numParams; ++i)
    {
        auto* param = processor.parameters.getParameter (table[i].id);
        restored[(size_t) i] = param->getValue();
        programValues[(size_t) i] = param->convertTo0to1 (plain[i]);
        watched[(size_t) i] = ! sameNormalised (restored[(size_t) i], programValues[(size_t) i]);
    }

    armed = true;
    announced = false;
    armedAtMs = juce::Time::getMillisecondCounter();
    blocksAtArm = processor.blocksProcessed.load();
    startTimer (guardTickMs);
}

void SableProcessor::RestoreGuard::disarm()
{
    const juce::ScopedLock sl (lock);
    armed = false;
    watched.fill (false);
    stopTimer();
}

bool SableProcessor::RestoreGuard::isArmed()
{
    const juce::ScopedLock sl (lock);
    return armed && processor.blocksProcessed.load() - blocksAtArm < guardBlocks
           && juce::Time::getMillisecondCounter() - armedAtMs < guardMaxMs;
}

void SableProcessor::RestoreGuard::timerCallback()
{
    const juce::ScopedLock sl (lock);
    const auto* table = tav::paramTable();

    // The program's values can come back from two places: the host's queue for the plug-in,
    // delivered with the first block, and the wrapper's queue for the host, sent out after
    // it. Once a block has gone by, the restored values that differ from the program's are
    // announced to the host, replacing what it holds; and any of them that comes back as the
    // program's value is the program's late echo and is set back. A value that moves anywhere
    // else belongs to the user or the host's automation from then on.
    const bool afterFirstBlock = processor.blocksProcessed.load() != blocksAtArm;

    for (int i = 0; i < tav::numParams; ++i)
    {
        if (! watched[(size_t) i])
            continue;

        auto* param = processor.parameters.getParameter (table[i].id);
        const float value = param->getValue();

        if ((afterFirstBlock && ! announced) || sameNormalised (value, programValues[(size_t) i]))
            param->setValueNotifyingHost (restored[(size_t) i]);
        else if (! sameNormalised (value, restored[(size_t) i]))
            watched[(size_t) i] = false;
    }

    announced = announced || afterFirstBlock;

    if (! isArmed())
        disarm();
}
