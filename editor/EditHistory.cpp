#include "editor/EditHistory.h"

// The steps refer to the processor, which holds the history, never to the editor's recorder:
// an editor closed and opened again undoes what the earlier one recorded.

// One parameter's change from one value to another, made in a single gesture.
class EditHistory::ParameterStep : public juce::UndoableAction
{
public:
    ParameterStep (SableProcessor& owner, int index, float from, float to)
        : processor (owner)
        , parameter (index)
        , before (from)
        , after (to)
    {
    }

    // The change has been made when the step is recorded: only a redo makes it again.
    bool perform() override
    {
        if (recorded)
            setValue (processor, parameter, after);
        recorded = true;
        return true;
    }

    bool undo() override
    {
        setValue (processor, parameter, before);
        return true;
    }

private:
    SableProcessor& processor;
    int parameter;
    float before, after;
    bool recorded = false;
};

// A program chosen: the program number and every value, before and after.
class EditHistory::ProgramStep : public juce::UndoableAction
{
public:
    ProgramStep (SableProcessor& owner, Sound from, Sound to)
        : processor (owner)
        , before (std::move (from))
        , after (std::move (to))
    {
    }

    bool perform() override
    {
        if (recorded)
            apply (processor, after);
        recorded = true;
        return true;
    }

    bool undo() override
    {
        apply (processor, before);
        return true;
    }

private:
    SableProcessor& processor;
    Sound before, after;
    bool recorded = false;
};

EditHistory::EditHistory (SableProcessor& p)
    : processor (p)
    , manager (p.undoManager)
{
    const auto count = (size_t) processor.getParameters().size();
    valueAtGestureStart.assign (count, 0.0f);
    inGesture.assign (count, false);
    processor.addListener (this);
}

EditHistory::~EditHistory()
{
    processor.removeListener (this);
}

bool EditHistory::undo()
{
    return manager.undo();
}

bool EditHistory::redo()
{
    return manager.redo();
}

void EditHistory::chooseProgram (int program)
{
    recordChange ({}, [this, program] { processor.setCurrentProgram (program); });
}

void EditHistory::recordChange (const juce::String& name, const std::function<void()>& change)
{
    auto before = currentSound();
    change();
    auto after = currentSound();

    // A choice that changed nothing (a program the processor refused) is no step.
    if (after.program == before.program && after.values == before.values)
        return;

    manager.beginNewTransaction ("Preset " + (name.isNotEmpty() ? name : processor.getProgramName (after.program)));
    manager.perform (new ProgramStep (processor, std::move (before), std::move (after)));
}

void EditHistory::addMenuEntries (juce::PopupMenu& menu)
{
    menu.addItem (canUndo() ? "Undo " + undoName() : juce::String ("Undo"), canUndo(), false, [this]
        { undo(); });
    menu.addItem (canRedo() ? "Redo " + redoName() : juce::String ("Redo"), canRedo(), false, [this]
        { redo(); });
}

EditHistory::Sound EditHistory::currentSound() const
{
    Sound sound;
    sound.program = processor.currentProgram.load();
    for (auto* param : processor.getParameters())
        sound.values.push_back (param->getValue());
    return sound;
}

void EditHistory::apply (SableProcessor& processor, const Sound& sound)
{
    processor.currentProgram.store (sound.program);
    for (size_t i = 0; i < sound.values.size(); ++i)
        setValue (processor, (int) i, sound.values[i]);
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
}

void EditHistory::setValue (SableProcessor& processor, int index, float normalised)
{
    auto* param = processor.getParameters()[index];
    if (param == nullptr || param->getValue() == normalised)
        return;

    // A gesture of its own, so a host records the change as it records a move of the mouse;
    // the recorder knows it by the history's being in an undo or a redo.
    param->beginChangeGesture();
    param->setValueNotifyingHost (normalised);
    param->endChangeGesture();
}

juce::String EditHistory::parameterName (int index) const
{
    if (auto* param = processor.getParameters()[index])
        return param->getName (64);
    return {};
}

void EditHistory::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    if (manager.isPerformingUndoRedo() || (size_t) index >= inGesture.size() || inGesture[(size_t) index])
        return;

    inGesture[(size_t) index] = true;
    valueAtGestureStart[(size_t) index] = processor.getParameters()[index]->getValue();
}

void EditHistory::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    if (manager.isPerformingUndoRedo() || (size_t) index >= inGesture.size() || ! inGesture[(size_t) index])
        return;

    inGesture[(size_t) index] = false;
    const auto before = valueAtGestureStart[(size_t) index];
    const auto after = processor.getParameters()[index]->getValue();
    if (before == after)
        return;

    manager.beginNewTransaction (parameterName (index));
    manager.perform (new ParameterStep (processor, index, before, after));
}
