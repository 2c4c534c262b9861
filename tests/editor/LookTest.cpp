#include "editor/SableLook.h"

#include <gtest/gtest.h>

namespace
{
TEST (LookTest, ColoursOfTheStandardComponents)
{
    SableLook look;
    const std::pair<int, juce::uint32> expected[] = {
        { juce::ComboBox::backgroundColourId, 0xffffffff },
        { juce::ComboBox::outlineColourId, 0xffd6cbb9 },
        { juce::ComboBox::textColourId, 0xff2b2622 },
        { juce::ComboBox::arrowColourId, 0xffff6a55 },
        { juce::PopupMenu::backgroundColourId, 0xfff6f1e8 },
        { juce::PopupMenu::textColourId, 0xff2b2622 },
        { juce::PopupMenu::highlightedBackgroundColourId, 0x40ff6a55 },
        { juce::PopupMenu::highlightedTextColourId, 0xff2b2622 },
        { juce::PopupMenu::headerTextColourId, 0xffff6a55 },
        { juce::TooltipWindow::backgroundColourId, 0xfff6f1e8 },
        { juce::TooltipWindow::textColourId, 0xff2b2622 },
        { juce::TooltipWindow::outlineColourId, 0xffd6cbb9 },
        { juce::TextButton::buttonColourId, 0xffffffff },
        { juce::TextButton::textColourOffId, 0xff2b2622 },
    };
    for (const auto& [id, argb] : expected)
        EXPECT_EQ (look.findColour (id).getARGB(), argb) << std::hex << id;

    EXPECT_EQ (SableLook::trackColour().getARGB(), 0xffaba294u);
    EXPECT_EQ (SableLook::tickColour().getARGB(), 0xffc2b8a8u);
    EXPECT_EQ (SableLook::knobBodyColour().getARGB(), 0xfff7f2ebu);

    juce::ComboBox box;
    EXPECT_FLOAT_EQ (look.getComboBoxFont (box).getHeight(), 12.0f);
    EXPECT_TRUE (look.getComboBoxFont (box).isBold());
    EXPECT_FLOAT_EQ (look.getPopupMenuFont().getHeight(), 13.0f);
    EXPECT_FALSE (look.getPopupMenuFont().isBold());
}

// A fader drawn on its own: the fill runs from the bottom, or from the middle of the
// track when the range spans zero.
struct FaderPicture
{
    SableLook look;
    juce::Slider slider;

    FaderPicture (double min, double max, double value, juce::Slider::SliderStyle style = juce::Slider::LinearVertical)
    {
        slider.setLookAndFeel (&look);
        slider.setSliderStyle (style);
        slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        slider.setRange (min, max);
        slider.setValue (value, juce::dontSendNotification);
        slider.setBounds (0, 0, 60, 123);
    }

    ~FaderPicture() { slider.setLookAndFeel (nullptr); }

    // The colour at the centre of the track, d pixels above (negative: below) its middle.
    juce::Colour atMiddlePlus (float d)
    {
        const auto image = slider.createComponentSnapshot (slider.getLocalBounds());
        const auto radius = look.getSliderThumbRadius (slider);
        const auto middle = (float) radius + (123.0f - 2.0f * (float) radius) * 0.5f;
        return image.getPixelAt (29, (int) (middle - d));
    }
};

TEST (LookTest, FaderFillStartsAtTheBottomOrTheMiddle)
{
    const auto accent = juce::Colour (0xffff6a55);
    const auto track = SableLook::trackColour();

    FaderPicture unipolar (0.0, 1.0, 1.0); // full: filled all the way up
    EXPECT_EQ (unipolar.atMiddlePlus (-15.0f), accent);
    EXPECT_EQ (unipolar.atMiddlePlus (15.0f), accent);

    FaderPicture up (-30.0, 12.0, 12.0); // top of a bipolar range: only the upper half
    EXPECT_EQ (up.atMiddlePlus (15.0f), accent);
    EXPECT_EQ (up.atMiddlePlus (-15.0f), track);

    FaderPicture down (-30.0, 12.0, -30.0); // bottom: only the lower half
    EXPECT_EQ (down.atMiddlePlus (-15.0f), accent);
    EXPECT_EQ (down.atMiddlePlus (25.0f), track);

    // A horizontal style is drawn as the same vertical fader.
    FaderPicture horizontal (0.0, 1.0, 1.0, juce::Slider::LinearHorizontal);
    EXPECT_EQ (horizontal.atMiddlePlus (-15.0f), accent);
}
} // namespace
