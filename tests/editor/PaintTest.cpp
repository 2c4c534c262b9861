/*
 * Renders the whole editor to an image at scales 1 and 2 and compares sampled pixels with expected
 * colours: the background, the panels, the level lamp at silence and at a high peak, and a fader's
 * fill when its control is disabled and enabled. Sample points are given in design coordinates and
 * multiplied by the scale. A separate test checks that the logo font really resolves to a bold
 * slanted face.
 */
#include "EditorTestUtils.h"

namespace
{
struct PaintTest : EditorFixture, testing::WithParamInterface<int>
{
    int s = 1;

    void SetUp() override
    {
        // s is the suite parameter, 1 or 2. The window is sized to s times the design size before
        // any test body runs.
        s = GetParam();
        editor->setSize (1120 * s, 640 * s);
    }

    juce::Image render() { return editor->createComponentSnapshot (editor->getLocalBounds()); }

    // The pixel under the design point (x, y), sampled at its centre.
    static juce::Colour at (const juce::Image& image, int scale, float x, float y)
    {
        // The product is truncated. At scale 2 the design point (305, 43) reads pixel (610, 86).
        return image.getPixelAt ((int) (x * (float) scale), (int) (y * (float) scale));
    }

    // The tolerance is per colour channel. Alpha must be exactly 255, so the sampled pixel is
    // fully opaque.
    static void expectNear (juce::Colour actual, juce::Colour expected, int tolerance, const char* what)
    {
        EXPECT_LE (std::abs (actual.getRed() - expected.getRed()), tolerance) << what << " " << actual.toDisplayString (true);
        EXPECT_LE (std::abs (actual.getGreen() - expected.getGreen()), tolerance) << what << " " << actual.toDisplayString (true);
        EXPECT_LE (std::abs (actual.getBlue() - expected.getBlue()), tolerance) << what << " " << actual.toDisplayString (true);
        EXPECT_EQ (actual.getAlpha(), 255) << what;
    }

    // Design coordinates of a point inside the fill of a fader, between the thumb and the
    // bottom of the track.
    juce::Point<float> fillPoint (SableEditor::Control& c)
    {
        auto& slider = c.slider;
        const auto p = (float) slider.getPositionOfValue (slider.getValue());
        const auto thumbRadius = (float) editor->look.getSliderThumbRadius (slider);
        const auto bottom = (float) slider.getHeight() - thumbRadius - 6.0f;
        // x is one pixel left of the slider's centre. y is halfway between 8 pixels below the
        // thumb position and the track bottom, which is the height minus the thumb radius minus 6,
        // so the point falls inside the fill.
        const juce::Point<float> local (slider.getWidth() * 0.5f - 1.0f, (p + 8.0f + bottom) * 0.5f);
        // Content coordinates are the design coordinates that at() expects.
        return editor->content.getLocalPoint (&slider, local);
    }
};

TEST_P (PaintTest, BackgroundPanelAndLampAtSilence)
{
    // With the level at zero, the lamp is drawn at its dimmest.
    editor->lastLevel = 0.0f;
    const auto image = render();
    ASSERT_EQ (image.getWidth(), 1120 * s);
    ASSERT_EQ (image.getHeight(), 640 * s);

    expectNear (at (image, s, 5, 5), juce::Colour (0xffe9e2d6), 0, "background corner");
    expectNear (at (image, s, 284, 200), juce::Colour (0xffe9e2d6), 0, "gap between panels");
    expectNear (at (image, s, 30, 200), juce::Colour (0xfff6f1e8), 0, "LFO panel");
    expectNear (at (image, s, 1000, 280), juce::Colour (0xfff6f1e8), 0, "ENV panel");

    // The lamp at silence: accent at alpha 0x26 over the background.
    const auto dimLamp = juce::Colour (0xffe9e2d6).overlaidWith (juce::Colour (0x26ff6a55));
    expectNear (at (image, s, 305, 43), dimLamp, 2, "lamp at silence");
}

TEST_P (PaintTest, LampFullyLitFromHalfLevel)
{
    processor->outputPeak = 0.6f;
    // The timer callback is where the editor takes in the processor's peak, so it must run before
    // rendering.
    editor->timerCallback();
    const auto image = render();
    expectNear (at (image, s, 305, 43), juce::Colour (0xffff6a55), 1, "lamp at full level");
}

TEST_P (PaintTest, DisabledFaderFillsInDim)
{
    auto& size = control ("rdecay");
    // With "rmix" at zero, the timer pass disables the decay control, which this test checks
    // through its slider.
    setPlain ("rmix", 0.0f);
    editor->timerCallback();
    ASSERT_FALSE (size.slider.isEnabled());
    // The point is computed once and reused after enabling, since the decay value itself does not
    // change.
    const auto point = fillPoint (size);
    expectNear (at (render(), s, point.x, point.y), juce::Colour (0xff8a7f72), 1, "disabled fill");

    setPlain ("rmix", 0.5f);
    editor->timerCallback();
    ASSERT_TRUE (size.slider.isEnabled());
    expectNear (at (render(), s, point.x, point.y), juce::Colour (0xffff6a55), 1, "enabled fill");
}

// The name generator gives the instances the suffixes x1 and x2.
INSTANTIATE_TEST_SUITE_P (Scales, PaintTest, testing::Values (1, 2), [] (const testing::TestParamInfo<int>& scale)
    { return "x" + std::to_string (scale.param); });
} // namespace

namespace
{
TEST (LogoTest, LogoUsesTheBoldSlantedFaceOfItsFamily)
{
    const auto logo = SableEditor::logoFont();
    EXPECT_FLOAT_EQ (logo.getHeight(), 34.0f);
    EXPECT_TRUE (logo.isBold());
    EXPECT_TRUE (logo.isItalic());

    const juce::Font plain (34.0f, juce::Font::plain);
    const auto styles = juce::Font::findAllTypefaceStyles (plain.getTypefacePtr()->getName());
    // Without a bold slanted face in the default family there would be no difference to measure,
    // so the test is skipped.
    if (! styles.contains ("Bold Italic") && ! styles.contains ("Bold Oblique"))
        GTEST_SKIP() << "the default family has no bold slanted face";

    // A face that fell back to the regular one would set the word exactly as wide as plain text.
    const juce::String word ("tavik");
    // A real bold italic face sets the word more than 5 percent wider than the plain face does.
    EXPECT_GT (logo.getStringWidthFloat (word), plain.getStringWidthFloat (word) * 1.05f);
    EXPECT_NE (logo.getTypefacePtr(), plain.getTypefacePtr());
}
} // namespace
