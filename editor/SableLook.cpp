/*
 * Gives the framework's components the editor's colours, fonts and hand-drawn faders and knobs.
 * The constructor maps the framework's colour ids onto the palette. The two draw overrides each
 * paint a track, then a value fill or arc running from an origin to the current value, then a
 * thumb or pointer. Their shades come from the static helpers, which derive them from the palette,
 * and spansZero decides for both where the fill starts.
 */
#include "editor/SableLook.h"

#include <algorithm>
#include <cmath>

namespace
{
// Multiplies each colour channel by factor and truncates, keeping alpha; for example edge's red
// 214 times 0.8 gives 171.2, stored as 171.
juce::Colour scaled (juce::Colour c, float factor)
{
    auto channel = [factor] (juce::uint8 v)
    { return (juce::uint8) (int) ((float) v * factor); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}

// A fill or arc starts from the middle when the range spans zero (a bipolar control).
bool spansZero (const juce::Slider& slider)
{
    return slider.getMinimum() < 0.0 && slider.getMaximum() > 0.0;
}
} // namespace

SableLook::SableLook()
{
    setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xffffffff));
    setColour (juce::ComboBox::outlineColourId, colours::edge);
    setColour (juce::ComboBox::textColourId, colours::text);
    setColour (juce::ComboBox::arrowColourId, colours::accent);
    setColour (juce::PopupMenu::backgroundColourId, colours::panel);
    setColour (juce::PopupMenu::textColourId, colours::text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, colours::accent.withAlpha ((juce::uint8) 0x40));
    setColour (juce::PopupMenu::highlightedTextColourId, colours::text);
    setColour (juce::PopupMenu::headerTextColourId, colours::accent);
    setColour (juce::TooltipWindow::backgroundColourId, colours::panel);
    setColour (juce::TooltipWindow::textColourId, colours::text);
    setColour (juce::TooltipWindow::outlineColourId, colours::edge);
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xffffffff));
    setColour (juce::TextButton::textColourOffId, colours::text);
    // The value shown beside a fader while it is dragged: dark text on a light bubble.
    setColour (juce::BubbleComponent::backgroundColourId, colours::panel);
    setColour (juce::BubbleComponent::outlineColourId, colours::edge);
}

SableLook::~SableLook() = default;

juce::Colour SableLook::trackColour()
{
    return scaled (colours::edge, 0.8f);
}

juce::Colour SableLook::tickColour()
{
    return scaled (colours::edge, 1.0f / 1.1f);
}

juce::Colour SableLook::knobBodyColour()
{
    const auto c = colours::panel;
    // Lightens toward white by shrinking each channel's distance from 255 by 1/1.15; panel's red
    // 246 sits 9 below 255, becomes 7.83 below, and truncates to 247.
    auto channel = [] (juce::uint8 v)
    { return (juce::uint8) (int) (255.0f - (255.0f - (float) v) * (1.0f / 1.15f)); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}

juce::Font SableLook::getPopupMenuFont()
{
    return juce::Font (13.0f, juce::Font::plain);
}

juce::Font SableLook::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (12.0f, juce::Font::bold);
}

void SableLook::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
    float sliderPos, float, float, juce::Slider::SliderStyle,
    juce::Slider& slider)
{
    // The track is inset 6 px at both ends; sliderPos arrives as the thumb's pixel y, so smaller
    // values of p mean higher on the fader.
    const auto cx = (float) x + (float) width * 0.5f;
    const auto top = (float) y + 6.0f;
    const auto bottom = (float) y + (float) height - 6.0f;
    const auto length = bottom - top;
    const auto p = sliderPos;

    g.setColour (trackColour());
    g.fillRoundedRectangle (cx - 2.0f, top, 4.0f, length, 2.0f);

    // A bipolar range fills from the track's middle, any other from the bottom.
    const auto origin = spansZero (slider) ? (top + bottom) * 0.5f : bottom;
    g.setColour (slider.isEnabled() ? colours::accent : colours::dim);
    // min and abs let the fill run either above or below the origin, so a negative value on a
    // bipolar fader fills downward from the middle.
    g.fillRoundedRectangle (cx - 2.0f, std::min (p, origin), 4.0f, std::abs (origin - p), 2.0f);

    g.setColour (tickColour());
    // Eleven ticks, one per tenth of the track, left of it; the ends and the middle are drawn
    // thicker.
    for (int i = 0; i <= 10; ++i)
    {
        const auto yi = bottom - (float) i * length / 10.0f;
        const auto thickness = (i == 0 || i == 5 || i == 10) ? 1.2f : 0.7f;
        g.drawLine (cx - 11.0f, yi, cx - 7.0f, yi, thickness);
    }

    // The shadow is the body's shape shifted 1.5 px down; the body is centred on p and the dark
    // line marks the exact value.
    g.setColour (thumbShadowColour());
    g.fillRoundedRectangle (cx - 11.0f, p - 4.5f, 22.0f, 12.0f, 3.0f);
    g.setColour (thumbBodyColour());
    g.fillRoundedRectangle (cx - 11.0f, p - 6.0f, 22.0f, 12.0f, 3.0f);
    g.setColour (colours::text);
    g.drawLine (cx - 8.0f, p, cx + 8.0f, p, 1.6f);
}

void SableLook::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
    float sliderPosProportional, float rotaryStartAngle,
    float rotaryEndAngle, juce::Slider& slider)
{
    // A 4 px margin on every side, clamped at zero so that a tiny component never gives a negative
    // radius.
    const auto w = (float) std::max (width - 8, 0);
    const auto h = (float) std::max (height - 8, 0);
    const auto r = std::min (w, h) * 0.5f;
    const auto cx = (float) x + 4.0f + w * 0.5f;
    const auto cy = (float) y + 4.0f + h * 0.5f;
    // The arcs sit 2 px inside the radius so the 3 px stroke stays within the bounds.
    const auto a = r - 2.0f;
    const juce::PathStrokeType stroke (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path background;
    background.addCentredArc (cx, cy, a, a, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (colours::edge);
    g.strokePath (background, stroke);

    // The middle of the travel is found the same way as the value's angle, so a centred value
    // gives exactly the origin and no one-ulp arc whose round caps would show as a dot.
    auto angleAt = [rotaryStartAngle, rotaryEndAngle] (float proportion)
    { return rotaryStartAngle + proportion * (rotaryEndAngle - rotaryStartAngle); };
    const auto theta = angleAt (sliderPosProportional);
    const auto origin = spansZero (slider) ? angleAt (0.5f) : rotaryStartAngle;

    juce::Path value;
    // The arc always runs from the smaller angle to the larger, whichever side of the origin the
    // value lies on.
    value.addCentredArc (cx, cy, a, a, 0.0f, std::min (theta, origin), std::max (theta, origin), true);
    g.setColour (slider.isEnabled() ? colours::accent : colours::dim);
    g.strokePath (value, stroke);

    g.setColour (knobBodyColour());
    // The body's diameter is 1.3 r; the pointer runs from 0.2 r to 0.62 r, inside the body's 0.65
    // r. Angles are measured clockwise from twelve o'clock, hence sin for x and minus cos for y.
    g.fillEllipse (cx - 0.65f * r, cy - 0.65f * r, 1.3f * r, 1.3f * r);

    g.setColour (colours::text);
    g.drawLine (cx + 0.2f * r * std::sin (theta), cy - 0.2f * r * std::cos (theta),
        cx + 0.62f * r * std::sin (theta), cy - 0.62f * r * std::cos (theta), 2.0f);
}
