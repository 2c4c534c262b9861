#include "EditorTestUtils.h"

#include "presets/Presets.h"

#include <cstring>
#include <limits>

namespace
{
struct PresetMenuTest : EditorFixture
{
    HostListener host;

    void SetUp() override { processor->addListener (&host); }
    void TearDown() override
    {
        processor->removeListener (&host);
        EditorFixture::TearDown();
    }
};

TEST_F (PresetMenuTest, HeadingsEachFollowedByTheirPresetsInBankOrder)
{
    const char* const headings[] = { "Init", "Bass", "Pad", "Strings", "Brass", "Keys", "Lead", "Arp", "FX" };
    const auto& bank = tav::presets();

    // Expected sequence: each heading, then the bank's presets of that category by index.
    juce::StringArray expected;
    juce::Array<int> expectedIds;
    for (const auto* heading : headings)
    {
        expected.add (juce::String ("# ") + heading);
        expectedIds.add (0);
        for (size_t i = 0; i < bank.size(); ++i)
            if (std::strcmp (bank[i].category, heading) == 0)
            {
                expected.add (bank[i].name);
                expectedIds.add ((int) i + 1);
            }
    }

    juce::StringArray shown;
    juce::Array<int> shownIds;
    // The factory bank comes first; the player's presets and the entries follow a separator.
    for (juce::PopupMenu::MenuItemIterator it (*editor->presetBox.getRootMenu()); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
            break;
        shown.add (item.isSectionHeader ? "# " + item.text : item.text);
        shownIds.add (item.isSectionHeader ? 0 : item.itemID);
    }

    EXPECT_EQ (shown, expected);
    EXPECT_EQ (shownIds, expectedIds);
    EXPECT_EQ (expected.size(), 9 + 32);
    EXPECT_EQ (editor->presetBox.getTooltip(), "Presets. Arrows step through them.");
}

TEST_F (PresetMenuTest, ChoosingAnItemAppliesTheProgramAndTellsTheHost)
{
    const int laserTom = 31;
    ASSERT_STREQ (tav::presets()[(size_t) laserTom].name, "Laser Tom");
    editor->presetBox.setSelectedId (laserTom + 1, juce::sendNotificationSync);

    EXPECT_EQ (processor->getCurrentProgram(), laserTom);
    EXPECT_EQ (host.programChanges, 1);
    for (const auto& [id, value] : tav::presets()[(size_t) laserTom].params)
        EXPECT_NEAR (raw (id), value, 1.0e-3f * std::abs (value) + 1.0e-4f) << id;
}

TEST_F (PresetMenuTest, ArrowsWrapAroundTheBank)
{
    struct Case
    {
        int from;
        bool next;
        int to;
    };
    // A stored state may leave any program number current; the arrows still step into the
    // bank, without overflowing at the ends of the int range.
    constexpr auto maxInt = std::numeric_limits<int>::max();
    constexpr auto minInt = std::numeric_limits<int>::min();
    const Case cases[] = { { 0, false, 31 }, { 31, true, 0 }, { 5, true, 6 }, { 5, false, 4 },
        { 40, true, 9 }, { 40, false, 7 }, { -1, true, 0 }, { -1, false, 30 }, { -100, false, 27 },
        { -100, true, 29 }, { maxInt, true, 0 }, { maxInt, false, 30 }, { minInt, true, 1 }, { minInt, false, 31 } };

    for (const auto& c : cases)
    {
        processor->currentProgram = c.from;
        host.programChanges = 0;
        auto& button = c.next ? editor->nextButton : editor->prevButton;
        ASSERT_TRUE (button.onClick != nullptr);
        button.onClick();
        EXPECT_EQ (processor->getCurrentProgram(), c.to) << c.from;
        EXPECT_EQ (host.programChanges, 1) << c.from;
    }
}
// A key press delivered as a window delivers it: to the focused component, then up its
// parents until one takes it; then the messages it posted (a button's click) are run.
void press (juce::Component* focused, const juce::KeyPress& key)
{
    for (auto* c = focused; c != nullptr; c = c->getParentComponent())
        if (c->keyPressed (key))
            break;

    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

TEST_F (PresetMenuTest, ReturnNeverStepsThroughThePrograms)
{
    // Where the focus lands as the window opens (the framework's traverser picks the first
    // component that wants it), and where a mouse click on each arrow leaves it.
    auto* first = editor->createKeyboardFocusTraverser()->getDefaultComponent (editor.get());
    auto focusAfterClicking = [first] (juce::Button& b) -> juce::Component*
    { return b.getWantsKeyboardFocus() && b.getMouseClickGrabsKeyboardFocus() ? &b : first; };

    struct Case
    {
        const char* what;
        juce::Component* focused;
    };
    const Case cases[] { { "focus as the window opens", first }, { "after clicking <", focusAfterClicking (editor->prevButton) },
        { "after clicking >", focusAfterClicking (editor->nextButton) } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        editor->presetBox.setSelectedId (3 + 1, juce::sendNotificationSync);
        setPlain ("cutoff", 777.0f);
        host.programChanges = 0;

        press (c.focused, juce::KeyPress (juce::KeyPress::returnKey));
        press (c.focused, juce::KeyPress (juce::KeyPress::returnKey));

        EXPECT_EQ (processor->getCurrentProgram(), 3);
        EXPECT_EQ (host.programChanges, 0);
        EXPECT_NEAR (raw ("cutoff"), 777.0f, 0.01f) << "the edit survives";

        // A combo box opens its menu on Return; nothing is chosen until the user picks.
        juce::PopupMenu::dismissAllActiveMenus();
        press (nullptr, {});
    }
}
} // namespace
