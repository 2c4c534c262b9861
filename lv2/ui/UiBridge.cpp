/*
 * Bridges a format-neutral editor to LV2 ports: a model processor takes the editor's edits, and
 * its parameter, keyboard and program listeners turn them into port writes, MIDI bytes and program
 * messages. Host and plug-in reports are applied back to the model. While a report is applied,
 * receivingPort marks its parameter so parameterChanged does not echo it back. The constructor
 * registers the listeners and the destructor removes them before the model is freed.
 */
#include "lv2/ui/UiBridge.h"
#include "lv2/Ports.h"

namespace tav::lv2
{

UiBridge::UiBridge (WritePort port, WriteMidi midi, WriteProgram program)
    : model (static_cast<SableProcessor*> (createPluginFilter())), writePort (std::move (port)), writeMidi (std::move (midi)),
      writeProgram (std::move (program))
{
    const auto* table = paramTable();
    for (int i = 0; i < numParams; ++i)
        model->parameters.addParameterListener (table[i].id, this);
    model->keyboardState.addListener (this);
    model->addListener (this);
}

UiBridge::~UiBridge()
{
    model->removeListener (this);
    model->keyboardState.removeListener (this);
    const auto* table = paramTable();
    for (int i = 0; i < numParams; ++i)
        model->parameters.removeParameterListener (table[i].id, this);
}

void UiBridge::setControllerEdits (WriteControllerEdit edits)
{
    // The model's own map shows what the editor asked for; the plug-in's is the one that plays.
    model->controllerLearning.onEdit = [edits] (int param, bool learn) { edits ((std::int32_t) param, learn); };
}

void UiBridge::controllerMapReport (std::int32_t number)
{
    // The model's map is the editor's picture of the plug-in's; nothing goes back.
    auto& map = model->instrument.controllers;

    if (number < 0)
    {
        map.clear();
        return;
    }

    // A report packs controller * 256 + parameter + 1: for example, 1283 gives controller 5 and
    // 1283 % 256 - 1 = 2, which binds parameter 2. A low byte of 0 gives -1 and releases the
    // controller, and any negative number clears the whole map.
    const int controller = number / 256;
    const int param = number % 256 - 1;

    if (param < 0)
        map.release (controller);
    else
        map.bind (controller, param);
}

void UiBridge::learningReport (std::int32_t param)
{
    // An out-of-range parameter becomes -1, which ends learning rather than waiting for a
    // parameter that does not exist.
    model->instrument.controllers.learn (param >= 0 && param < numParams ? param : -1);
}

void UiBridge::controllerValueReport (int param, float value)
{
    if (param < 0 || param >= numParams || ! std::isfinite (value))
        return;

    if (auto* p = model->parameters.getParameter (paramTable()[param].id))
    {
        // Marking this parameter for the call keeps parameterChanged from writing the reported
        // value straight back to its port; the setter restores the previous mark afterwards.
        const juce::ScopedValueSetter<int> receiving (receivingPort, param);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }
}

void UiBridge::portEvent (std::uint32_t port, float value)
{
    if (port < (std::uint32_t) numParams)
    {
        auto* param = model->parameters.getParameter (paramTable()[port].id);
        if (param == nullptr || ! std::isfinite (value))
            return;

        // This port's write-back is suppressed the same way as in controllerValueReport.
        const juce::ScopedValueSetter<int> receiving (receivingPort, (int) port);
        param->setValueNotifyingHost (param->convertTo0to1 (value));
    }
    else if (port == peakPort && std::isfinite (value))
    {
        model->outputPeak.store (value);
    }
    else if (port == programPort && std::isfinite (value) && value != reportedProgram)
    {
        // The program's number only: its values are the ports', which the host reports too
        // (a restored state may have changed them since), and nothing goes back.
        reportedProgram = value;
        // 2147483520 is the largest float below 2^31, so the clamped value always fits an int32
        // after rounding.
        model->currentProgram.store ((std::int32_t) std::round (juce::jlimit (-2147483648.0f, 2147483520.0f, value)));
    }
}

void UiBridge::parameterChanged (const juce::String& id, float newValue)
{
    // Ids that are not in the parameter table give -1 and are ignored.
    const int index = paramIndex (id.toRawUTF8());
    if (index >= 0 && index != receivingPort)
        writePort ((std::uint32_t) index, newValue);
}

void UiBridge::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (! details.programChanged)
        return;

    // Each port gets the parameter's raw plain value, followed by the program number.
    for (int i = 0; i < numParams; ++i)
        writePort ((std::uint32_t) i, model->rawValues[(size_t) i]->load());
    writeProgram (model->getCurrentProgram());
}

void UiBridge::handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity)
{
    // Channels 1 to 16 become status nibbles 0 to 15. Velocity is clamped to at least 1 because a
    // note-on with velocity 0 means note-off; for example, 0.5 gives round(63.5) = 64.
    const std::uint8_t bytes[3] { (std::uint8_t) (0x90 | ((channel - 1) & 0x0f)), (std::uint8_t) (note & 0x7f),
        (std::uint8_t) juce::jlimit (1, 127, juce::roundToInt (velocity * 127.0f)) };
    writeMidi (bytes, 3);
}

void UiBridge::handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float)
{
    const std::uint8_t bytes[3] { (std::uint8_t) (0x80 | ((channel - 1) & 0x0f)), (std::uint8_t) (note & 0x7f), 0 };
    writeMidi (bytes, 3);
}

} // namespace tav::lv2
