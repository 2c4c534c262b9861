/*
 * Exercises the editor's undo history through simulated drags, typed values, preset choices and
 * key presses. Each gesture must become exactly one step that undo and redo apply back and forth.
 * Changes made by the host must make no step, and the history must survive the editor being
 * destroyed and rebuilt. Further tests cover Shift for finer dragging, the value bubble while
 * pressed, a right-click that opens the menu without moving the fader, and a listener that checks
 * each edit reaches the host as one begin and one end.
 */
#include "EditorTestUtils.h"

#include <functional>
#include <vector>

namespace
{
using EditHistoryTest = EditorFixture;

// A mouse drag on a fader, from its middle, as the framework delivers it.
void drag (juce::Slider& slider, float dy, juce::ModifierKeys mods = {})
{
    // Presses at the centre, moves in ten equal steps to dy pixels away and releases there, so the
    // fader sees one continuous gesture; a negative dy drags upward.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> from (slider.getWidth() * 0.5f, slider.getHeight() * 0.5f);
    const auto to = from.translated (0.0f, dy);
    const auto now = juce::Time::getCurrentTime();
    // The left button flag is held during the press and the moves. The release carries only the
    // given modifiers, as a real button-up does.
    const auto button = mods.withFlags (juce::ModifierKeys::leftButtonModifier);
    const juce::MouseEvent down (source, from, button, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider, now, from, now, 1, false);
    slider.mouseDown (down);
    for (int i = 1; i <= 10; ++i)
    {
        const auto at = from.translated (0.0f, dy * (float) i / 10.0f);
        const juce::MouseEvent move (source, at, button, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider, now, from, now, 1, true);
        slider.mouseDrag (move);
    }
    const juce::MouseEvent up (source, to, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slider, &slider, now, from, now, 1, true);
    slider.mouseUp (up);
}

TEST_F (EditHistoryTest, ADragATypedValueAndAProgramAreOneStepEachBackAndForth)
{
    auto& cutoff = control ("cutoff");
    const auto start = raw ("cutoff");

    drag (cutoff.slider, -40.0f);
    const auto dragged = raw ("cutoff");
    ASSERT_GT (dragged, start + 1.0f) << "the drag moved the fader up";

    ASSERT_TRUE (control ("volume").applyText ("-12 dB"));
    // Preset box item IDs are program numbers plus one.
    editor->presetBox.setSelectedId (31 + 1, juce::sendNotificationSync);
    ASSERT_EQ (processor->getCurrentProgram(), 31);
    const auto programCutoff = raw ("cutoff");
    const auto programVolume = raw ("volume");

    HostListener host;
    processor->addListener (&host);

    // Undo: the program, then the typed value, then the whole drag.
    EXPECT_TRUE (editor->history.undo());
    // Undoing the preset choice returns to program 0, the program current before. It restores the
    // values the program replaced: cutoff as dragged, volume as typed.
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    EXPECT_NEAR (raw ("cutoff"), dragged, 0.01f);
    EXPECT_NEAR (raw ("volume"), -12.0f, 1.0e-3f);
    // Exactly one program change reaches the listener.
    EXPECT_EQ (host.programChanges, 1) << "the host hears the program going back";

    EXPECT_TRUE (editor->history.undo());
    // Undoing the typed value restores volume's earlier -6 dB and leaves cutoff as dragged.
    EXPECT_NEAR (raw ("volume"), -6.0f, 1.0e-3f);
    EXPECT_NEAR (raw ("cutoff"), dragged, 0.01f);

    EXPECT_TRUE (editor->history.undo());
    EXPECT_NEAR (raw ("cutoff"), start, 0.01f);
    // The ten drag moves were recorded as one step, so one undo returned cutoff to its start and
    // nothing remains.
    EXPECT_FALSE (editor->history.canUndo()) << "one drag is one step";

    // Redo, in the keys' way: Ctrl+Shift+Z three times.
    const juce::KeyPress redo ('z', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (editor->keyPressed (redo));
    EXPECT_EQ (processor->getCurrentProgram(), 31);
    EXPECT_NEAR (raw ("cutoff"), programCutoff, 0.01f);
    EXPECT_NEAR (raw ("volume"), programVolume, 1.0e-3f);
    EXPECT_FALSE (editor->history.canRedo());

    // Ctrl+Z takes the program back again.
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress ('z', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    processor->removeListener (&host);
}

TEST_F (EditHistoryTest, HostChangesAreNotTheEditorsAndTheHistoryOutlivesTheEditor)
{
    // Sets the value through the parameter rather than the editor, so it makes no step.
    setPlain ("cutoff", 900.0f); // automation, or a host's generic editor
    // Calls the button's click handler directly; this choice of program 1 is the one step
    // recorded.
    editor->nextButton.onClick();
    ASSERT_EQ (processor->getCurrentProgram(), 1);
    // Setting the program on the processor makes no step, so undo's target stays program 0.
    processor->setCurrentProgram (5); // a host's program change

    // Destroys and rebuilds the editor; undo still works afterwards, so the history is kept beyond
    // a single editor.
    editor.reset();
    editor = std::make_unique<SableEditor> (*processor);

    EXPECT_EQ (editor->history.undoName(), "Preset " + processor->getProgramName (1));
    EXPECT_TRUE (editor->history.undo());
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    // Undo restores the cutoff the host set before the choice, not the program's own value.
    EXPECT_NEAR (raw ("cutoff"), 900.0f, 0.1f) << "the value before the choice, the host's";
    EXPECT_FALSE (editor->history.canUndo());
}

TEST_F (EditHistoryTest, ShiftDragsFinerAndTheValueShowsBesideTheFaderWhileDragging)
{
    auto& cutoff = control ("cutoff");
    // Measures the fader as a proportion of its travel, so moves compare fairly whatever the value
    // scale.
    const auto proportion = [&]
    { return cutoff.slider.valueToProportionOfLength (cutoff.slider.getValue()); };

    const auto start = proportion();
    drag (cutoff.slider, -20.0f);
    const auto plainMove = proportion() - start;

    // Undoing the drag puts the fader back at the same start for the Shift drag.
    editor->history.undo();
    ASSERT_NEAR (proportion(), start, 1.0e-6);
    drag (cutoff.slider, -20.0f, juce::ModifierKeys::shiftModifier);
    const auto fineMove = proportion() - start;

    EXPECT_GT (plainMove, 0.05);
    EXPECT_GT (fineMove, 0.0);
    // The same 20 px with Shift must move less than half as far.
    EXPECT_LT (fineMove, plainMove * 0.5) << "Shift moves the fader less for the same drag";

    // While the mouse is down, a bubble beside the fader shows the value.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> at (cutoff.slider.getWidth() * 0.5f, cutoff.slider.getHeight() * 0.5f);
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent down (source, at, juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &cutoff.slider,
        &cutoff.slider, now, at, now, 1, false);
    // A press alone, with no drag, must already show the bubble.
    cutoff.slider.mouseDown (down);
    juce::Component* bubble = nullptr;
    // Looks for the bubble among the visible children of the editor's content component.
    for (auto* child : editor->content.getChildren())
        if (dynamic_cast<juce::BubbleComponent*> (child) != nullptr && child->isVisible())
            bubble = child;
    ASSERT_NE (bubble, nullptr);
    // Converts the bubble's bounds to the content's coordinates so they compare with the control's
    // bounds.
    const auto bounds = editor->content.getLocalArea (bubble, bubble->getLocalBounds());
    EXPECT_TRUE (bounds.intersects (cutoff.getBounds().expanded (40))) << "beside the control";
    // Releases the press so the fader ends its gesture.
    cutoff.slider.mouseUp (down);
}

TEST_F (EditHistoryTest, ARightClickOnAFaderOpensTheMenuAndMovesNothing)
{
    auto& cutoff = control ("cutoff");
    const auto before = cutoff.slider.getValue();
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    // 4 px from the top: a left press there would move the fader close to its maximum.
    const juce::Point<float> at (cutoff.slider.getWidth() * 0.5f, 4.0f);
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent down (source, at, juce::ModifierKeys::rightButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &cutoff.slider,
        &cutoff.slider, now, at, now, 1, false);

    int menus = 0;
    // Replaces the menu handler with a counter, so no real menu opens.
    cutoff.slider.onMenu = [&]
    { ++menus; };
    cutoff.slider.mouseDown (down);
    cutoff.slider.mouseDrag (down);
    cutoff.slider.mouseUp (down);
    runMessages(); // the menu opens once the click has been delivered
    EXPECT_EQ (menus, 1);
    EXPECT_EQ (cutoff.slider.getValue(), before);
    EXPECT_NEAR (raw ("cutoff"), 2500.0f, 0.1f);
    // The right-click left no step in the history.
    EXPECT_FALSE (editor->history.canUndo());

    // The menu itself: the value field's entry, then undo and redo.
    juce::PopupMenu menu;
    // Fills a menu with the value entries alone to check its first item.
    cutoff.addValueEntries (menu);
    juce::PopupMenu::MenuItemIterator items (menu);
    ASSERT_TRUE (items.next());
    EXPECT_TRUE (items.getItem().text.startsWith ("Type a value"));
}
} // namespace

namespace
{
// What a host hears: the wrappers turn these into the format's begin and end of an edit, which
// is what hosts record automation from.
struct GestureListener : juce::AudioProcessorListener
{
    // One entry per gesture callback: the parameter index, with true for a begin and false for an
    // end.
    std::vector<std::pair<int, bool>> gestures; // parameter index, began

    // The other listener callbacks are ignored.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { gestures.emplace_back (index, true); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { gestures.emplace_back (index, false); }
};

TEST_F (EditHistoryTest, TypedValuesStepsAndUndoReachTheHostAsWholeEdits)
{
    GestureListener host;
    processor->addListener (&host);
    const int volume = processor->parameters.getParameter ("volume")->getParameterIndex();
    // Each edit must give exactly one begin followed by one end on the volume parameter, and
    // nothing on any other.
    const std::vector<std::pair<int, bool>> oneEdit { { volume, true }, { volume, false } };

    struct Case
    {
        const char* what;
        std::function<void()> edit;
    };
    // The cases run in order: the undo reverts the key step before it, and the redo repeats it.
    const Case cases[] {
        { "a typed value", [&]
            { control ("volume").applyText ("-1 dB"); } },
        { "a key step", [&]
            { control ("volume").step (1, true); } },
        { "an undo", [&]
            { editor->history.undo(); } },
        { "a redo", [&]
            { editor->history.redo(); } },
    };
    for (const auto& c : cases)
    {
        // Cleared before each case so only that edit's gestures are compared.
        host.gestures.clear();
        c.edit();
        EXPECT_EQ (host.gestures, oneEdit) << c.what;
    }
    processor->removeListener (&host);
}
} // namespace
