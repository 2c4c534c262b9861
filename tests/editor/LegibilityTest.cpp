/*
 * Checks that small text reaches WCAG's 4.5 to 1 contrast on its background, using both the colour
 * each label is set to and the darkest pixel actually drawn in a text's area. A second test checks
 * that the darker text colours are shades of their base colours, keeping the hue and lowering the
 * brightness.
 */
#include "EditorTestUtils.h"

#include <cmath>

namespace
{
// WCAG 2 relative luminance and contrast ratio.
double luminance (juce::Colour c)
{
    const auto channel = [] (juce::uint8 v)
    {
        const double s = v / 255.0;
        // This is the sRGB linearisation: channel values up to 0.04045 scale linearly, and higher
        // ones follow the 2.4 power curve.
        return s <= 0.04045 ? s / 12.92 : std::pow ((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel (c.getRed()) + 0.7152 * channel (c.getGreen()) + 0.0722 * channel (c.getBlue());
}

double contrast (juce::Colour a, juce::Colour b)
{
    const auto la = luminance (a), lb = luminance (b);
    // The 0.05 added to both keeps the ratio finite for black. It runs from 1 (equal colours) to
    // 21 (black on white).
    return (std::max (la, lb) + 0.05) / (std::min (la, lb) + 0.05);
}

struct LegibilityTest : EditorFixture
{
    // The darkest pixel in a design rectangle of the editor drawn at twice its size, where
    // the strokes of small bold text are wide enough to reach their full colour.
    juce::Colour darkestIn (juce::Rectangle<int> area)
    {
        // At double size every design coordinate doubles, hence the factor 2 on the loop bounds.
        editor->setSize (2240, 1280);
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        // If no pixel in the area is darker, white is returned, and that case fails the contrast
        // check.
        auto darkest = juce::Colours::white;
        for (int y = area.getY() * 2; y < area.getBottom() * 2; ++y)
            for (int x = area.getX() * 2; x < area.getRight() * 2; ++x)
                if (luminance (image.getPixelAt (x, y)) < luminance (darkest))
                    darkest = image.getPixelAt (x, y);
        return darkest;
    }
};

TEST_F (LegibilityTest, SmallTextReachesFourAndAHalfToOneOnItsBackground)
{
    const auto panel = juce::Colour (0xfff6f1e8);
    const auto window = juce::Colour (0xffe9e2d6);
    auto& freq = control ("cutoff");

    struct Case
    {
        const char* what;
        juce::Colour text, background;
    };
    const Case cases[] {
        { "a control's name, as its label is set", freq.nameLabel.findColour (juce::Label::textColourId), panel },
        { "a control's name, as drawn", darkestIn (editor->content.getLocalArea (&freq, freq.nameLabel.getBounds())), panel },
        { "the subtitle, as drawn", darkestIn ({ 124, 36, 170, 14 }), window },
        { "the LFO caption, as drawn", darkestIn ({ 24, 70, 40, 14 }), panel },
        { "a value readout", freq.valueLabel.findColour (juce::Label::textColourId), panel },
    };

    for (const auto& c : cases)
    {
        // Composing the text over its background gives the colour actually seen when the text
        // colour is translucent.
        const auto shown = c.background.overlaidWith (c.text);
        EXPECT_GE (contrast (shown, c.background), 4.5) << c.what << ": " << shown.toDisplayString (false);
    }
}

TEST_F (LegibilityTest, TheDarkerTextsKeepTheirHues)
{
    const std::pair<juce::Colour, juce::Colour> pairs[] { { colours::nameText, colours::dim }, { colours::subtitleText, colours::dim },
        { colours::captionText, colours::violet } };
    for (const auto& [text, base] : pairs)
    {
        // A tolerance of 0.01 on the 0 to 1 hue scale, plus lower brightness, makes the text a
        // darker shade of the same colour.
        EXPECT_NEAR (text.getHue(), base.getHue(), 0.01f) << text.toDisplayString (false);
        EXPECT_LT (text.getBrightness(), base.getBrightness());
    }
}
} // namespace
