// Learning a controller from a control's menu: the entries, the waiting badge, the learned
// controller's number, forgetting, and the map's messages shown in the editor.

#include "editor/ControllerMenu.h"
#include "EditorTestUtils.h"

#include <thread>

namespace
{

// The entry of a menu with this text, or nullptr.
const juce::PopupMenu::Item* entry (const juce::PopupMenu& menu, const juce::String& text)
{
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == text)
            return &it.getItem();
    return nullptr;
}

struct ControllerMenuTest : EditorFixture
{
    void choose (const char* id, const char* text)
    {
        const auto menu = editor->controllerBadges->menuFor (control (id));
        const auto* item = entry (menu, text);
        ASSERT_NE (item, nullptr) << text;
        ASSERT_TRUE (item->isEnabled) << text;
        item->action();
    }

    // A controller arriving on the audio thread, as a keyboard sends it.
    void turn (int number, int value)
    {
        processor->prepareToPlay (48000.0, 64);
        std::thread audio ([&]
            {
                juce::AudioBuffer<float> buffer (2, 64);
                juce::MidiBuffer midi;
                const juce::uint8 bytes[] { 0xb0, (juce::uint8) number, (juce::uint8) value };
                midi.addEvent (bytes, 3, 0);
                processor->processBlock (buffer, midi);
            });
        audio.join();
    }

    juce::String badge (const char* id) { return editor->controllerBadges->badgeText (control (id)); }
};

} // namespace

TEST_F (ControllerMenuTest, LearnShowsTheWaitThenTheControllerAndForgetClearsIt)
{
    for (const char* id : { "cutoff", "chorus" }) // a fader and a combo box
    {
        SCOPED_TRACE (id);
        const auto menu = editor->controllerBadges->menuFor (control (id));
        ASSERT_NE (entry (menu, "Learn controller"), nullptr);
        ASSERT_NE (entry (menu, "Forget controller"), nullptr);
        EXPECT_FALSE (entry (menu, "Forget controller")->isEnabled);
        EXPECT_EQ (badge (id), "");

        choose (id, "Learn controller");
        EXPECT_EQ (badge (id), juce::String::fromUTF8 ("learn\xe2\x80\xa6"));
        EXPECT_TRUE (entry (editor->controllerBadges->menuFor (control (id)), "Learn controller")->isTicked);

        turn (74, 127);
        editor->controllerBadges->refresh();
        EXPECT_EQ (badge (id), "CC 74");
        processor->controllerLearning.deliverMoves();
        EXPECT_EQ (raw (id), tav::paramTable()[tav::paramIndex (id)].maxValue);

        choose (id, "Forget controller");
        EXPECT_EQ (badge (id), "");
        EXPECT_EQ (processor->controllerLearning.controllerFor (tav::paramIndex (id)), -1);
    }
}

TEST_F (ControllerMenuTest, ForgettingWhileWaitingEndsTheWait)
{
    choose ("reso", "Learn controller");
    choose ("reso", "Forget controller");
    EXPECT_EQ (badge ("reso"), "");
    turn (20, 100);
    EXPECT_EQ (processor->controllerLearning.controllerFor (tav::paramIndex ("reso")), -1);
}

TEST_F (ControllerMenuTest, TheMapsMessageIsShownOnce)
{
    processor->controllerLearning.setMessage ("Controller map: skipped controller 75 (no parameter \"wobble\")");
    editor->controllerBadges->refresh();
    EXPECT_EQ (editor->controllerBadges->shownMessage, processor->controllerLearning.getMessage());
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
}

// A right-click on a fader, delivered through the window as the system delivers it, opens the
// control's menu and leaves the fader where it was.
// A right-click on a fader opens the control's one menu, which carries the map's entries
// beside the value's and the history's, and never moves the fader.
TEST_F (ControllerMenuTest, ARightClickOpensTheMenuAndNeverMovesTheFader)
{
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);

    auto& fader = control ("reso");
    int menus = 0;
    const auto open = fader.slider.onMenu;
    fader.slider.onMenu = [&]
    {
        ++menus;
        open();
    };
    const float before = raw ("reso");
    // Near the top of the fader's travel: a left press there would move it up.
    const auto at = editor->getLocalPoint (&fader.slider, juce::Point<float> (fader.slider.getWidth() * 0.5f, 8.0f));
    const auto time = juce::Time::getMillisecondCounter();
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier),
        juce::MouseInputSource::defaultPressure, 0.0f, (juce::int64) time);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
        juce::MouseInputSource::defaultPressure, 0.0f, (juce::int64) time + 50);
    // The menu opens once the click has been delivered: a menu opened while the click is
    // still on its way would be closed again by it.
    EXPECT_EQ (menus, 0);
    runMessages();
    EXPECT_EQ (menus, 1);
    EXPECT_EQ (raw ("reso"), before);
    juce::PopupMenu::dismissAllActiveMenus();
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    runMessages();

    // What that menu holds, in order.
    juce::StringArray entries;
    const auto menu = fader.buildMenu();
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (! it.getItem().isSeparator)
            entries.add (it.getItem().text.upToFirstOccurrenceOf (" ", false, false));
    EXPECT_EQ (entries.joinIntoString ("|"), juce::String::fromUTF8 ("Type|Default|Learn|Forget|Use|Undo|Redo")) << entries.joinIntoString ("|");

    // Shown for real, it is open.
    fader.showMenu();
    EXPECT_GT (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0) << "the menu is open";
    juce::PopupMenu::dismissAllActiveMenus();
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    editor->removeFromDesktop();
}
