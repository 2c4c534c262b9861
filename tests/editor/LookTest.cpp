#include "editor/SableLook.h"

#include <gtest/gtest.h>

#include <cmath>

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

namespace
{
// A knob drawn on its own at 80 x 80: arc radius 34 around (40, 40).
struct KnobPicture
{
    SableLook look;
    juce::Slider slider;

    KnobPicture (double min, double max, double value)
    {
        slider.setLookAndFeel (&look);
        slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        slider.setRange (min, max);
        slider.setValue (value, juce::dontSendNotification);
        slider.setBounds (0, 0, 80, 80);
    }

    ~KnobPicture() { slider.setLookAndFeel (nullptr); }

    // Coral pixels stand out from the edge, text and dim colours by their red over green.
    static bool isCoral (juce::Colour c) { return c.getAlpha() > 40 && c.getRed() - c.getGreen() > 60; }

    int coralPixels()
    {
        const auto image = slider.createComponentSnapshot (slider.getLocalBounds());
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += isCoral (image.getPixelAt (x, y)) ? 1 : 0;
        return n;
    }

    // The arc's pixel at the given angle, clockwise from twelve o'clock.
    juce::Colour arcAt (float angle)
    {
        const auto image = slider.createComponentSnapshot (slider.getLocalBounds());
        return image.getPixelAt (juce::roundToInt (40.0f + 34.0f * std::sin (angle)),
            juce::roundToInt (40.0f - 34.0f * std::cos (angle)));
    }
};

TEST (LookTest, KnobValueArcRunsFromTheStartOrTheCentre)
{
    // At the start of a unipolar range, and centred in a bipolar one, no value arc shows.
    KnobPicture empty (0.0, 1.0, 0.0);
    EXPECT_EQ (empty.coralPixels(), 0);
    KnobPicture centred (-1.0, 1.0, 0.0);
    EXPECT_EQ (centred.coralPixels(), 0);

    // Full: the whole travel is coral, including twelve o'clock.
    KnobPicture full (0.0, 1.0, 1.0);
    EXPECT_TRUE (KnobPicture::isCoral (full.arcAt (0.0f)));
    EXPECT_GT (full.coralPixels(), 200);

    // Bipolar at its top: coral from twelve o'clock to the end, not before it.
    KnobPicture up (-1.0, 1.0, 1.0);
    EXPECT_TRUE (KnobPicture::isCoral (up.arcAt (0.5f)));
    EXPECT_FALSE (KnobPicture::isCoral (up.arcAt (-0.5f)));
    EXPECT_EQ (up.arcAt (-0.5f).withAlpha ((juce::uint8) 255), juce::Colour (0xffd6cbb9)) << "background arc in edge";

    // Disabled: the value arc is dim.
    KnobPicture disabled (0.0, 1.0, 1.0);
    disabled.slider.setEnabled (false);
    EXPECT_EQ (disabled.coralPixels(), 0);
    EXPECT_EQ (disabled.arcAt (0.0f).withAlpha ((juce::uint8) 255), juce::Colour (0xff8a7f72));
}
} // namespace
