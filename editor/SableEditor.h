#pragma once

#include "editor/SableLook.h"
#include "plugin/ParamTable.h"
#include "plugin/SableProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>
#include <vector>

class ControllerBadges;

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
    class Control : public juce::Component
    {
    public:
        Control (juce::AudioProcessorValueTreeState& state, const tav::ParamInfo& info);
        ~Control() override;

        void resized() override;

        bool isCombo() const { return info->choices != nullptr; }

        const tav::ParamInfo* info;
        juce::Label nameLabel;
        juce::Label valueLabel;
        juce::Slider slider;
        juce::ComboBox combo;
        juce::RangedAudioParameter* param = nullptr;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> sliderAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboAttachment;

    private:
        void updateReadout();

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
    juce::TextButton prevButton { "<" };
    juce::TextButton nextButton { ">" };
    juce::MidiKeyboardComponent keyboard;
    juce::TooltipWindow tooltips;
    float lastLevel = 0.0f;
    int lastProgram = -1;
    // The controller map on the controls: their badges and the learning entries of their menus.
    std::unique_ptr<ControllerBadges> controllerBadges;

private:
    void layout();
    void stepProgram (int delta);
    void notifyProgramChanged();
    float scale() const { return (float) getWidth() / (float) designWidth; }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SableEditor)
};
