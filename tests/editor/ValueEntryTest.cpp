/*
 * Tests the editor's typed value entry, key stepping, Tab order, focus ring, accessibility data
 * and the Shift+F10 menu. The fixture puts the editor in a desktop window and feeds keys through
 * its peer, the way a real window delivers them. Each helper that presses a key or moves the focus
 * then runs the pending messages. That way posted clicks, focus changes and repaints have landed
 * before a check. Results are read back from the processor's parameters as plain values, so the
 * tests check what reached the parameter, not only what a widget shows.
 */
#include "EditorTestUtils.h"

namespace
{
// The editor in a window of its own, so keys reach it as a window delivers them: through the
// focused component's key listeners and its own handler, then up its parents.
struct ValueEntryTest : EditorFixture
{
    // The editor needs a peer before keys can be delivered, and settling lets the show and focus
    // messages run first.
    void SetUp() override
    {
        editor->addToDesktop (0);
        editor->setVisible (true);
        settle();
    }

    void TearDown() override
    {
        editor->removeFromDesktop();
        EditorFixture::TearDown();
    }

    static void settle() { runMessages(); }

    // A failing ASSERT here returns only from this helper, so a missing peer fails the test, but
    // the caller's later steps still run.
    void press (const juce::KeyPress& key)
    {
        ASSERT_NE (editor->getPeer(), nullptr);
        editor->getPeer()->handleKeyPress (key);
        settle();
    }

    // hasKeyboardFocus(false) asks about the component itself, so focus that lands on a child
    // counts as a failure.
    void focus (juce::Component& c)
    {
        c.grabKeyboardFocus();
        settle();
        ASSERT_TRUE (c.hasKeyboardFocus (false)) << c.getTitle();
    }

    // Types into the focused component character by character, as a window delivers them.
    void type (const juce::String& text)
    {
        // Each character becomes a key press with key code 0 and the character as its text, so the
        // field inserts it as typed text rather than treating it as a command key.
        for (auto ch : text)
            press (juce::KeyPress (0, {}, ch));
    }

    float plain (const char* id) { return raw (id); }
};

TEST_F (ValueEntryTest, TypedValuesInEachUnitAreClampedAndRubbishChangesNothing)
{
    struct Case
    {
        const char* id;
        const char* text;
        bool accepted;
        float expected; // the plain value afterwards
    };
    // A refused text leaves the value the case before set.
    const Case cases[] {
        { "cutoff", "2.5 kHz", true, 2500.0f },
        { "cutoff", "350 Hz", true, 350.0f },
        { "cutoff", "99 kHz", true, 20000.0f },
        { "cutoff", "1 Hz", true, 20.0f },
        { "ea", "350 ms", true, 0.35f },
        { "volume", "-6 dB", true, -6.0f },
        { "volume", "-100 dB", true, -30.0f },
        { "vel", "40 %", true, 0.4f },
        { "arp", "UP-DN", true, 3.0f },
        { "cutoff", "loud", false, 0.0f },
        { "cutoff", "12 dB", false, 0.0f },
        { "volume", "", false, 0.0f },
        { "arp", "sideways", false, 0.0f },
    };

    // The cases share state and run in order. The refused "loud" is checked against the 20 Hz that
    // "1 Hz" left on the cutoff.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " <- \"" + c.text + "\"");
        auto& ctl = control (c.id);
        const auto before = plain (c.id);
        EXPECT_EQ (ctl.applyText (c.text), c.accepted);
        // The tolerance scales with the expected value: 2500 Hz allows about 2.5, while refused
        // cases (expected 0) allow only 1.0e-4.
        EXPECT_NEAR (plain (c.id), c.accepted ? c.expected : before, std::abs (c.expected) * 1.0e-3f + 1.0e-4f);
    }
}

TEST_F (ValueEntryTest, ReturnOpensTheFieldAndATypedValueReachesTheParameter)
{
    auto& cutoff = control ("cutoff");
    focus (cutoff.slider);
    EXPECT_FALSE (cutoff.valueField.isVisible());

    // The cutoff starts at 2500 Hz, so the opened field reads "2.50 kHz".
    press (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (cutoff.valueField.isVisible());
    EXPECT_TRUE (cutoff.valueField.hasKeyboardFocus (false));
    EXPECT_EQ (cutoff.valueField.getText(), "2.50 kHz") << "the field opens on the current value";

    // Rubbish: the field stays, nothing changes.
    cutoff.valueField.setText ("much brighter", false);
    // Refused text keeps the field open so the user can correct it.
    press (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_TRUE (cutoff.valueField.isVisible());
    EXPECT_NEAR (plain ("cutoff"), 2500.0f, 0.1f);

    cutoff.valueField.setText ("", false);
    // The text is typed key by key after clearing, so it goes through the field's real key
    // handling.
    type ("800 Hz");
    press (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_FALSE (cutoff.valueField.isVisible());
    EXPECT_NEAR (plain ("cutoff"), 800.0f, 0.1f);
    EXPECT_TRUE (cutoff.slider.hasKeyboardFocus (false)) << "the focus returns to the fader";
    EXPECT_EQ (processor->getCurrentProgram(), 0) << "Return never changes the program";

    // Escape leaves the value as it was.
    press (juce::KeyPress (juce::KeyPress::returnKey));
    // The Return just before this reopened the field. Escape then drops the typed "5 kHz".
    cutoff.valueField.setText ("5 kHz", false);
    press (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_FALSE (cutoff.valueField.isVisible());
    EXPECT_NEAR (plain ("cutoff"), 800.0f, 0.1f);

    // A selector takes its choice by name.
    auto& arp = control ("arp");
    focus (arp.combo);
    press (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (arp.valueField.isVisible());
    arp.valueField.setText ("down", false);
    // Lowercase "down" is taken and the box shows "DOWN", so the choice is matched without regard
    // to case.
    press (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_EQ (arp.combo.getText(), "DOWN");
    // dismissAllActiveMenus returns false when no menu was open, which shows Return did not pop up
    // the combo's menu.
    EXPECT_FALSE (juce::PopupMenu::dismissAllActiveMenus()) << "Return opens the field, not the menu";
}

TEST_F (ValueEntryTest, ArrowsAndPagesStepTheFocusedFaderFineAndCoarse)
{
    // The cutoff is skewed: steps are parts of the fader's travel, measured on the fader.
    auto& cutoff = control ("cutoff");
    auto& slider = cutoff.slider;
    focus (slider);
    // Steps are measured as a share of the fader's travel, so the cutoff's skew does not distort
    // them.
    const auto at = [&]
    { return slider.valueToProportionOfLength (slider.getValue()); };

    struct Case
    {
        int key;
        double move;
    };
    // Arrows move 1% of the travel and page keys 10%.
    const Case cases[] { { juce::KeyPress::upKey, 0.01 }, { juce::KeyPress::rightKey, 0.01 }, { juce::KeyPress::downKey, -0.01 },
        { juce::KeyPress::leftKey, -0.01 }, { juce::KeyPress::pageUpKey, 0.1 }, { juce::KeyPress::pageDownKey, -0.1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key);
        const auto before = at();
        press (juce::KeyPress (c.key));
        EXPECT_NEAR (at() - before, c.move, 1.0e-3);
        // The normalised parameter value is expected to match the fader's share of its travel.
        EXPECT_NEAR (processor->parameters.getParameter ("cutoff")->getValue(), (float) at(), 2.0e-3f) << "the parameter follows";
    }

    // Steps stop at the ends of the travel.
    for (int i = 0; i < 15; ++i)
        press (juce::KeyPress (juce::KeyPress::pageUpKey));
    // Fifteen page steps add up to 150% of the travel, more than enough to reach the top from
    // anywhere, and the value stops at 20000 Hz.
    EXPECT_NEAR (plain ("cutoff"), 20000.0f, 0.5f);
}

TEST_F (ValueEntryTest, TabMovesThroughTheControlsSectionBySectionInReadingOrder)
{
    // What Tab reaches, in order: the controls' widgets, but not those the editor disables
    // (the arpeggiator's with the arpeggiator off, the echo's with no echo).
    editor->timerCallback();
    std::vector<juce::Component*> expected;
    for (const auto& section : editor->sections)
        for (auto* c : section.items)
            if (auto* w = c->isCombo() ? static_cast<juce::Component*> (&c->combo) : &c->slider; w->isEnabled())
                expected.push_back (w);
    // This guards against an empty list making the order check pass trivially.
    ASSERT_GT (expected.size(), 30u);

    // Starting on the preset box, the first Tab should reach the first control.
    focus (editor->presetBox);
    std::vector<juce::Component*> reached;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        press (juce::KeyPress (juce::KeyPress::tabKey));
        reached.push_back (juce::Component::getCurrentlyFocusedComponent());
    }
    ASSERT_EQ (reached.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (reached[i], expected[i]) << "stop " << i << ": " << (reached[i] != nullptr ? reached[i]->getTitle() : "nothing");

    press (juce::KeyPress (juce::KeyPress::tabKey));
    // Past the last control, Tab reaches the keyboard.
    EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), &editor->keyboard);

    // Shift+Tab goes back.
    press (juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0));
    // From the keyboard, the first Shift+Tab returns to the last control and the second to the one
    // before it.
    press (juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0));
    EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), expected[expected.size() - 2]);
}

TEST_F (ValueEntryTest, TheFocusedControlShowsARing)
{
    auto& ea = control ("ea");
    const auto ringPixel = [&]
    {
        const auto image = ea.createComponentSnapshot (ea.getLocalBounds());
        // The pixel is taken at the horizontal centre on row 1, near the top edge where the ring
        // is drawn.
        return image.getPixelAt (ea.getWidth() / 2, 1);
    };
    const auto without = ringPixel();
    focus (ea.slider);
    const auto with = ringPixel();
    EXPECT_NE (with.getARGB(), without.getARGB());
    // Red must exceed green by more than 60.
    EXPECT_GT (with.getRed() - with.getGreen(), 60) << "a coral ring " << with.toDisplayString (true);
}

TEST_F (ValueEntryTest, EveryControlHasAnAccessibleNameValueAndHelp)
{
    // Non-default values make the spoken values differ from the start state: 1200 Hz reads "1.20
    // kHz" and chorus 2 reads "II".
    setPlain ("cutoff", 1200.0f);
    setPlain ("chorus", 2.0f);

    for (auto* c : editor->controls)
    {
        const auto& row = *c->info;
        SCOPED_TRACE (row.id);
        juce::Component& widget = c->isCombo() ? static_cast<juce::Component&> (c->combo) : c->slider;
        auto* handler = widget.getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        // Names and help are decoded as UTF-8 so that any non-ASCII characters compare correctly.
        EXPECT_EQ (handler->getTitle(), juce::String (row.section) + " " + juce::String::fromUTF8 (row.name));
        EXPECT_EQ (handler->getHelp(), juce::String::fromUTF8 (row.help));
        auto* value = handler->getValueInterface();
        ASSERT_NE (value, nullptr);
        const auto* param = processor->parameters.getParameter (row.id);
        EXPECT_EQ (value->getCurrentValueAsString(), param->getCurrentValueAsText());
        EXPECT_EQ (handler->getRole(), c->isCombo() ? juce::AccessibilityRole::comboBox : juce::AccessibilityRole::slider);
    }

    EXPECT_EQ (control ("cutoff").slider.getAccessibilityHandler()->getValueInterface()->getCurrentValueAsString(), "1.20 kHz");
    EXPECT_EQ (control ("chorus").combo.getAccessibilityHandler()->getValueInterface()->getCurrentValueAsString(), "II");
}
} // namespace

namespace
{
TEST_F (ValueEntryTest, ShiftF10OpensTheControlsMenuWithUndoOnceThereIsAnEdit)
{
    auto& res = control ("reso");
    focus (res.slider);
    press (juce::KeyPress (juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0));
    // dismissAllActiveMenus returns true only if a menu was open, and closing it keeps it from
    // catching later keys.
    EXPECT_TRUE (juce::PopupMenu::dismissAllActiveMenus()) << "the menu was open";
    // Settling lets the focus return to the fader once the menu has gone.
    settle();
    EXPECT_TRUE (res.slider.hasKeyboardFocus (false)) << "the focus comes back from the menu";

    // The history's entries: disabled with nothing to undo, then naming the step.
    const auto entries = [&]
    {
        // A fresh menu is built on each call, so the entries reflect the history at that moment.
        juce::PopupMenu menu;
        editor->history.addMenuEntries (menu);
        std::vector<std::pair<juce::String, bool>> found;
        for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
            found.emplace_back (items.getItem().text, items.getItem().isEnabled);
        return found;
    };
    using Entries = std::vector<std::pair<juce::String, bool>>;
    EXPECT_EQ (entries(), (Entries { { "Undo", false }, { "Redo", false } }));

    // A page step is an undoable edit, and the undo entry is named after the parameter it changed.
    press (juce::KeyPress (juce::KeyPress::pageUpKey));
    const auto name = processor->parameters.getParameter ("reso")->getName (64);
    EXPECT_EQ (entries(), (Entries { { "Undo " + name, true }, { "Redo", false } }));
    // Undoing moves the step over to Redo and disables Undo again.
    editor->history.undo();
    EXPECT_EQ (entries(), (Entries { { "Undo", false }, { "Redo " + name, true } }));
}
} // namespace
