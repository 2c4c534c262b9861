#pragma once

#include "plugin/SableProcessor.h"

#include <functional>
#include <vector>

// What the editor records in its processor's undo history: every change the user makes to a
// parameter in the editor, one step per gesture (a drag, a typed value, a key, a choice), and
// every program chosen in the editor, one step each. Host automation and programs a host
// selects are not the user's edits in this editor and are not recorded; the history itself
// belongs to the processor, so it outlives an editor that is closed and opened again.
class EditHistory : private juce::AudioProcessorListener
{
public:
    explicit EditHistory (SableProcessor&);
    ~EditHistory() override;

    bool undo();
    bool redo();
    bool canUndo() const { return manager.canUndo(); }
    bool canRedo() const { return manager.canRedo(); }
    // The step an undo or a redo would take back or do again ("Freq", "Preset Laser Tom").
    juce::String undoName() const { return manager.getUndoDescription(); }
    juce::String redoName() const { return manager.getRedoDescription(); }

    // Selects a program for the editor and records the choice, with every value it set.
    void chooseProgram (int program);

    // Makes a change that sets a whole sound (a preset of the player's, say) and records it
    // as one step named "Preset <name>" (the program's name when empty).
    void recordChange (const juce::String& name, const std::function<void()>& change);

    // Undo and redo as menu entries, for a control's menu and the editor's own.
    void addMenuEntries (juce::PopupMenu&);

private:
    struct Sound
    {
        int program = 0;
        std::vector<float> values; // normalised, in the processor's parameter order
    };

    class ParameterStep;
    class ProgramStep;

    SableProcessor& processor;
    juce::UndoManager& manager;
    std::vector<float> valueAtGestureStart;
    std::vector<bool> inGesture;

    Sound currentSound() const;
    static void apply (SableProcessor&, const Sound&);
    static void setValue (SableProcessor&, int index, float normalised);
    juce::String parameterName (int index) const;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EditHistory)
};
