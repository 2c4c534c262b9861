#pragma once

#include "editor/ControlWidgets.h"
#include "editor/EditHistory.h"
#include "editor/SableLook.h"
#include "plugin/ParamTable.h"
#include "plugin/SableProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>
#include <vector>

class ControllerBadges;
class PresetBrowser;

namespace tav
{
// The eight section names in display order, null-terminated; they match the table's
// section column character for character.
const char* const* sectionOrder();
} // namespace tav

// The plug-in's window: eight sections of controls, the preset browser and the keyboard,
// designed at 1120 x 640 and scaled uniformly to the window.
class SableEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int designWidth = 1120;
    static constexpr int designHeight = 640;

    // One parameter: its name on top and either a vertical fader with a value readout
    // (continuous rows) or a combo box (choice rows), bound through an attachment.
    class Control : public juce::Component, private juce::KeyListener
    {
    public:
        Control (juce::AudioProcessorValueTreeState& state, const tav::ParamInfo& info);
        ~Control() override;

        void resized() override;
        void paintOverChildren (juce::Graphics&) override;
        void focusOfChildComponentChanged (FocusChangeType) override;
        void parentHierarchyChanged() override;

        bool isCombo() const { return info->choices != nullptr; }

        // The control's menu, on a right-click or Shift+F10: its value entries, the
        // controller map's, then the editor's undo and redo.
        void showMenu();
        juce::PopupMenu buildMenu();
        void addValueEntries (juce::PopupMenu&);

        // The value field: takes a text in the control's unit ("2.5 kHz", "-6 dB", "UP-DN").
        void openValueField();
        // Sets the value a text names, limited to the range, as one edit; false, with
        // nothing changed, for a text that names no value.
        bool applyText (const juce::String& text);
        // Moves a fader by a fine (1 %) or a coarse (10 %) step of its travel, as one edit.
        void step (int direction, bool coarse);

        const tav::ParamInfo* info;
        juce::Label nameLabel;
        juce::Label valueLabel;
        ControlFader slider;
        ControlChoice combo;
        juce::RangedAudioParameter* param = nullptr;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> sliderAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboAttachment;
        // The parameter behind the fader or the combo box; null when the state has none.
        juce::RangedAudioParameter* target = nullptr;
        juce::TextEditor valueField;

    private:
        void updateReadout();
        void closeValueField (bool apply);
        void setPlain (float plain);
        // Keys, menu, value field, accessible name and the value shown while dragging.
        void makeReachable (juce::AudioProcessorValueTreeState&);
        juce::Component& widget();
        bool keyPressed (const juce::KeyPress&, juce::Component*) override;
        using juce::Component::keyPressed;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Control)
    };

    struct Section
    {
        juce::String caption;
        std::vector<Control*> items;
        juce::Rectangle<int> bounds;
    };

    explicit SableEditor (SableProcessor&);
    ~SableEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    bool keyPressed (const juce::KeyPress&) override;
    void mouseDown (const juce::MouseEvent&) override;

    // The control of the parameter with this id, or nullptr.
    Control* findControl (const juce::String& id) const;

    // The lamp's design rectangle with its margin: what a level change repaints.
    static juce::Rectangle<int> lampArea() { return { 290, 30, 30, 26 }; }

    // The logo's bold italic font, taking the family's bold oblique face where that is its name.
    static juce::Font logoFont();

    // The lamp's area in window pixels at the current scale.
    juce::Rectangle<int> lampRepaintArea() const;

    // The same object as the base class's `processor`, with its own type; the shadowing is
    // meant.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow-field")
    SableProcessor& processor;
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
    SableLook look;
    juce::Component content;
    juce::OwnedArray<Control> controls;
    std::vector<Section> sections;
    juce::ComboBox presetBox;
    std::unique_ptr<PresetBrowser> presetBrowser; // the box's menu, the player's presets
    juce::TextButton prevButton { "<" };
    juce::TextButton nextButton { ">" };
    juce::MidiKeyboardComponent keyboard;
    // Only while the pointer is over the editor or was a moment ago: a tooltip window watches
    // the pointer ten times a second, which an idle window has no need of.
    std::unique_ptr<juce::TooltipWindow> tooltips;
    EditHistory history { processor };
    float lastLevel = 0.0f;
    int lastProgram = -1;

    // How often the editor's timer runs: often while there is something to show (sound, a
    // change, the pointer), slowly when the editor rests, and barely while it is hidden.
    enum class Pace
    {
        active,
        resting,
        hidden
    };
    static constexpr int activeIntervalMs = 33;
    static constexpr int restingIntervalMs = 250;
    static constexpr int hiddenIntervalMs = 500;
    // Quiet ticks at the active pace before the editor rests: one second.
    static constexpr int ticksBeforeResting = 30;
    Pace pace() const { return currentPace; }
    int refreshInterval() const { return getTimerInterval(); }
    // Whether the keyboard redraws the keys that MIDI plays; it only needs to while the
    // editor is active.
    bool keyboardFollowsNotes() const;
    // The controller map on the controls: their badges and the learning entries of their menus.
    std::unique_ptr<ControllerBadges> controllerBadges;

private:
    class PointerWatch;

    void layout();
    void setPace (Pace);
    // A signature of the notes held, to notice a key played while the editor rests.
    juce::uint64 heldNotes() const;

    Pace currentPace = Pace::active;
    int quietTicks = 0;
    juce::uint64 lastHeldNotes = 0;
    std::unique_ptr<PointerWatch> pointerWatch;
    void stepProgram (int delta);
    void setFocusOrder();
    void notifyProgramChanged();
    float scale() const { return (float) getWidth() / (float) designWidth; }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SableEditor)
};
