/*
 * Checks the editor's fixed design layout against exact rectangles: each control in
 * parameter-table order, the eight section panels with their captions and members, the preset
 * browser and keyboard, the children inside a control, and the window's uniform scaling. Each test
 * gets a fresh processor and editor from EditorFixture. All rectangles are design coordinates
 * inside the content component. That component stays 1120 by 640 while a scale transform fits it
 * to the window.
 */
#include "EditorTestUtils.h"

#include <cstring>
#include <map>
#include <string>

namespace
{
using Rect = juce::Rectangle<int>;

using LayoutTest = EditorFixture;

TEST_F (LayoutTest, EveryControlSitsAtItsDesignRectangle)
{
    // Rectangles are x, y, width, height. Neighbours abut: "lrate" spans x 86 to 146, exactly
    // where "ldelay" begins.
    const std::map<std::string, Rect> expected {
        { "lrate", { 86, 114, 60, 150 } },
        { "ldelay", { 146, 114, 60, 150 } },
        { "range", { 297, 90, 73, 99 } },
        { "olfo", { 370, 90, 50, 99 } },
        { "pwm", { 421, 90, 50, 99 } },
        { "pwmsrc", { 472, 90, 73, 99 } },
        { "pulse", { 297, 189, 73, 99 } },
        { "saw", { 370, 189, 73, 99 } },
        { "sub", { 444, 189, 50, 99 } },
        { "noise", { 495, 189, 50, 99 } },
        { "hpf", { 572, 90, 55, 99 } },
        { "cutoff", { 627, 90, 55, 99 } },
        { "reso", { 683, 90, 55, 99 } },
        { "envpol", { 739, 90, 81, 99 } },
        { "fenv", { 606, 189, 60, 99 } },
        { "flfo", { 666, 189, 60, 99 } },
        { "fkey", { 726, 189, 60, 99 } },
        { "ea", { 851, 114, 60, 150 } },
        { "ed", { 911, 114, 60, 150 } },
        { "es", { 971, 114, 60, 150 } },
        { "er", { 1031, 114, 60, 150 } },
        { "vca", { 73, 332, 87, 99 } },
        { "vel", { 160, 332, 60, 99 } },
        { "chorus", { 73, 431, 87, 99 } },
        { "volume", { 160, 431, 60, 99 } },
        { "arp", { 334, 332, 87, 99 } },
        { "arprange", { 421, 332, 87, 99 } },
        { "arprate", { 334, 431, 87, 99 } },
        { "arphold", { 421, 431, 87, 99 } },
        { "bend", { 576, 356, 60, 150 } },
        { "bendvcf", { 636, 356, 60, 150 } },
        { "glide", { 696, 356, 60, 150 } },
        { "drift", { 756, 356, 60, 150 } },
        { "dmix", { 868, 332, 60, 99 } },
        { "dsync", { 928, 332, 87, 99 } },
        { "dfb", { 1015, 332, 60, 99 } },
        { "rmix", { 911, 431, 60, 99 } },
        { "rdecay", { 971, 431, 60, 99 } },
    };

    // Both sizes are checked before the loop so that indexing controls and calling expected.at
    // cannot run past either. A table id missing from the map would make at() throw.
    ASSERT_EQ (editor->controls.size(), tav::numParams);
    ASSERT_EQ (expected.size(), (size_t) tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto* c = editor->controls[i];
        const auto* row = &tav::paramTable()[i];
        // Pointer equality with row i of the table means the editor built its controls in table
        // order.
        EXPECT_EQ (c->info, row) << "controls are in table order";
        // Controls are children of the content, not of the editor, so the content's transform
        // scales them.
        EXPECT_EQ (c->getParentComponent(), &editor->content) << row->id;
        EXPECT_TRUE (c->isVisible()) << row->id;
        EXPECT_EQ (c->getBounds(), expected.at (row->id)) << row->id;
    }
}

TEST_F (LayoutTest, SectionsHaveTheirCaptionsPanelsAndItems)
{
    const char* const captions[] = { "LFO", "OSC", "FILTER", "ENV", "AMP", "ARP", "PLAY", "EXTRA" };
    // The panels form a four by two grid, each 265 wide with 10-pixel gaps (x 14, 289, 564, 839),
    // in rows at y 64 and 306, each 232 high.
    const Rect panels[] = { { 14, 64, 265, 232 }, { 289, 64, 265, 232 }, { 564, 64, 265, 232 },
        { 839, 64, 265, 232 }, { 14, 306, 265, 232 }, { 289, 306, 265, 232 },
        { 564, 306, 265, 232 }, { 839, 306, 265, 232 } };
    // These sum to 38, the same number as the first test's map, which is asserted equal to
    // numParams.
    const size_t counts[] = { 2, 8, 7, 4, 4, 4, 4, 5 };

    const auto* order = tav::sectionOrder();
    ASSERT_EQ (editor->sections.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
    {
        EXPECT_STREQ (order[i], captions[i]);
        const auto& section = editor->sections[i];
        EXPECT_EQ (section.caption, captions[i]);
        EXPECT_EQ (section.bounds, panels[i]) << captions[i];
        ASSERT_EQ (section.items.size(), counts[i]) << captions[i];
        for (auto* item : section.items)
            EXPECT_STREQ (item->info->section, captions[i]);
        // Comparing info pointers orders rows because they all point into one table, where a lower
        // address is an earlier row.
        for (size_t k = 1; k < section.items.size(); ++k)
            EXPECT_LT (section.items[k - 1]->info, section.items[k]->info) << "items keep table order";
    }
    // sectionOrder ends with a null pointer after its eight captions.
    EXPECT_EQ (order[8], nullptr);
}

TEST_F (LayoutTest, BrowserAndKeyboardBounds)
{
    // The box sits between the arrows with 4-pixel gaps: prev ends at 768, the box runs 772 to
    // 1038, and next starts at 1042.
    EXPECT_EQ (editor->presetBox.getBounds(), Rect (772, 18, 266, 28));
    EXPECT_EQ (editor->prevButton.getBounds(), Rect (738, 18, 30, 28));
    EXPECT_EQ (editor->nextButton.getBounds(), Rect (1042, 18, 30, 28));
    EXPECT_EQ (editor->prevButton.getButtonText(), "<");
    EXPECT_EQ (editor->nextButton.getButtonText(), ">");

    auto& kb = editor->keyboard;
    EXPECT_EQ (kb.getBounds(), Rect (14, 548, 1092, 78));
    // 1092 pixels over the 50 white keys from note 24 to 108 gives 21.84 each.
    EXPECT_FLOAT_EQ (kb.getKeyWidth(), 21.84f);
    EXPECT_EQ (kb.getRangeStart(), 24);
    EXPECT_EQ (kb.getRangeEnd(), 108);
    // 50 white keys exactly fill the width: the last key ends at the right edge.
    EXPECT_NEAR (kb.getKeyStartPosition (108) + kb.getKeyWidth(), 1092.0f, 0.01f);
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::keyDownOverlayColourId), juce::Colour (0xb2ff6a55));
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId), juce::Colour (0x4c1f9e8f));
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::whiteNoteColourId), juce::Colour (0xfffbf7ef));
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::blackNoteColourId), juce::Colour (0xff2b2622));
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::shadowColourId), juce::Colour (0x00000000));
    EXPECT_EQ (kb.findColour (juce::MidiKeyboardComponent::keySeparatorLineColourId), juce::Colour (0xffd6cbb9));
    // The whole range fits, so the keyboard starts at its lowest note and never scrolls.
    EXPECT_EQ (kb.getLowestVisibleKey(), 24);
    EXPECT_EQ (kb.getOrientation(), juce::MidiKeyboardComponent::horizontalKeyboard);
    EXPECT_EQ (kb.getParentComponent(), &editor->content);

    // The look reaches every control through the content; the tooltips sit on the editor.
    EXPECT_EQ (&editor->getLookAndFeel(), &editor->look);
    // The look is set on the editor and found through the parent chain, so the content and a
    // nested slider report the same object.
    EXPECT_EQ (&editor->content.getLookAndFeel(), &editor->look);
    EXPECT_EQ (&control ("cutoff").slider.getLookAndFeel(), &editor->look);
    EXPECT_EQ (editor->content.getParentComponent(), editor.get());
    // Checked before it is dereferenced on the next line.
    ASSERT_NE (editor->tooltips, nullptr);
    EXPECT_EQ (editor->tooltips->getParentComponent(), editor.get());
}

TEST_F (LayoutTest, ControlChildrenForStandardSizes)
{
    auto& fader = control ("lrate"); // 60 x 150
    // A 60 by 150 fader splits into a 14-pixel name row, the slider and a 13-pixel value row: 14 +
    // 123 + 13 = 150.
    EXPECT_EQ (fader.nameLabel.getBounds(), Rect (0, 0, 60, 14));
    EXPECT_EQ (fader.slider.getBounds(), Rect (0, 14, 60, 123));
    EXPECT_EQ (fader.valueLabel.getBounds(), Rect (0, 137, 60, 13));

    auto& combo = control ("vca"); // 87 x 99
    EXPECT_EQ (combo.nameLabel.getBounds(), Rect (0, 0, 87, 14));
    // The combo is inset 2 pixels on each side (2 + 83 + 2 = 87), with its top at 38.
    EXPECT_EQ (combo.combo.getBounds(), Rect (2, 38, 83, 24));

    // Less than 14 pixels high: the name takes all of it.
    combo.setSize (87, 10);
    EXPECT_EQ (combo.nameLabel.getBounds(), Rect (0, 0, 87, 10));
}

TEST_F (LayoutTest, WindowScalesTheWholeDesignUniformly)
{
    // The limits are half and double the design size, and the fixed aspect is 1120 / 640 = 1.75.
    EXPECT_EQ (editor->getWidth(), 1120);
    EXPECT_EQ (editor->getHeight(), 640);
    EXPECT_TRUE (editor->isResizable());

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 560);
    EXPECT_EQ (constrainer->getMinimumHeight(), 320);
    EXPECT_EQ (constrainer->getMaximumWidth(), 2240);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1280);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 1.75);

    // The last pair puts the editor back at its design size.
    for (const auto& [w, h] : { std::pair { 560, 320 }, std::pair { 2240, 1280 }, std::pair { 1120, 640 } })
    {
        editor->setSize (w, h);
        // s = window width / 1120, for example 0.5 at 560 and 2 at 2240. The fixed aspect makes
        // the same s fit the height.
        const auto s = (float) w / 1120.0f;
        EXPECT_TRUE (editor->content.getTransform() == juce::AffineTransform::scale (s)) << w;
        // Only the transform changes with the window; the content and every control keep their
        // design bounds.
        EXPECT_EQ (editor->content.getBounds(), Rect (0, 0, 1120, 640)) << w;
        EXPECT_EQ (control ("cutoff").getBounds(), Rect (627, 90, 55, 99)) << w;
        // The scaled content lands exactly on the window.
        EXPECT_EQ (editor->getLocalArea (&editor->content, editor->content.getLocalBounds()), Rect (0, 0, w, h)) << w;
    }
}
} // namespace
