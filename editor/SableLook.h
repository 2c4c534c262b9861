#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's palette: warm light panels, dark brown text and a coral accent.
namespace colours
{
inline const juce::Colour bg { 0xffe9e2d6 };
inline const juce::Colour panel { 0xfff6f1e8 };
inline const juce::Colour edge { 0xffd6cbb9 };
inline const juce::Colour text { 0xff2b2622 };
inline const juce::Colour dim { 0xff8a7f72 };
inline const juce::Colour accent { 0xffff6a55 };
inline const juce::Colour violet { 0xff1f9e8f }; // a teal green, used for captions and hover

// Small text needs a contrast of 4.5 : 1 with what lies behind it; `dim` and `violet` fill
// shapes too, so the texts drawn in their hues take these darker shades of them.
inline const juce::Colour nameText { 0xff766d62 };     // the controls' names, on `panel`
inline const juce::Colour subtitleText { 0xff6d645a }; // the header's subtitle, on `bg`
inline const juce::Colour captionText { 0xff187b70 };  // the section captions, on `panel`
} // namespace colours

// Gives the framework's standard components the editor's style: every linear slider is a
// vertical fader, rotary sliders are knobs with a value arc.
class SableLook : public juce::LookAndFeel_V4
{
public:
    SableLook();
    ~SableLook() override;

    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;

    void drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
        float sliderPos, float minSliderPos, float maxSliderPos,
        juce::Slider::SliderStyle style, juce::Slider& slider) override;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
        float sliderPosProportional, float rotaryStartAngle,
        float rotaryEndAngle, juce::Slider& slider) override;

    // Derived shades; each channel is scaled in float and truncated, alpha kept.
    static juce::Colour trackColour();
    static juce::Colour tickColour();
    static juce::Colour knobBodyColour();
    static juce::Colour thumbBodyColour() { return juce::Colour (0xfffdfaf4); }
    static juce::Colour thumbShadowColour() { return juce::Colour (0x2e000000); }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SableLook)
};
