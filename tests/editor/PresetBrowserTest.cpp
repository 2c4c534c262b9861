// The player's presets in the editor's preset menu, in the tests' own data folder: listed after
// the factory bank, chosen through the host-notifying path, saved, renamed, deleted, imported
// and exported through their dialogs, and the mark of a changed sound.

#include "EditorTestUtils.h"

#include "editor/PresetBrowser.h"
#include "presets/Presets.h"

#include <filesystem>
#include <fstream>

namespace
{
namespace fs = std::filesystem;

// Counts what the processor tells its host.
struct Notifications : juce::AudioProcessorListener
{
    int programChanges = 0;
    std::vector<int> parameters;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { parameters.push_back (index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.programChanged)
            ++programChanges;
    }
};

struct PresetBrowserTest : EditorFixture
{
    PresetBrowser& browser = *editor->presetBrowser;
    fs::path folder = tav::UserPresetStore::defaultFolder();

    void SetUp() override
    {
        std::error_code ignored;
        fs::remove_all (folder, ignored);
        browser.rebuild();
    }

    void TearDown() override
    {
        if (browser.dialog != nullptr)
            browser.dialog->exitModalState (0);
        runMessages();
        EditorFixture::TearDown();
    }

    // Stores the processor's current sound as a preset, as another instance would.
    void storeCurrent (const char* name, const char* category)
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
        ASSERT_EQ (browser.store.save (name, category, { bytes, bytes + block.getSize() }), "");
    }

    int idOf (const juce::String& text)
    {
        for (juce::PopupMenu::MenuItemIterator it (*editor->presetBox.getRootMenu()); it.next();)
            if (it.getItem().text == text)
                return it.getItem().itemID;
        return 0;
    }

    // An item picked from the menu, as the menu picks it: the box's change, then the item's action.
    void pick (int id)
    {
        editor->presetBox.setSelectedId (id, juce::sendNotificationSync);
        for (juce::PopupMenu::MenuItemIterator it (*editor->presetBox.getRootMenu()); it.next();)
            if (it.getItem().itemID == id && it.getItem().action != nullptr)
                it.getItem().action();
    }

    bool markShown()
    {
        editor->timerCallback();
        return browser.mark.isVisible();
    }
};

TEST_F (PresetBrowserTest, TheMenuListsThePlayersPresetsAfterTheFactoryBank)
{
    storeCurrent ("Zed", "Pad");
    storeCurrent ("Deep One", "Bass");
    storeCurrent ("Alpha", "Pad");
    std::ofstream (folder / "broken.tavikpreset") << "not a preset";
    browser.rebuild();

    juce::StringArray shown;
    for (juce::PopupMenu::MenuItemIterator it (*editor->presetBox.getRootMenu()); it.next();)
    {
        const auto& item = it.getItem();
        shown.add (item.isSeparator ? "---" : (item.isSectionHeader ? "# " : (item.isEnabled ? "" : "(off) ")) + item.text);
    }

    // The factory bank's nine headings and 32 programs, then the player's by category, the
    // unreadable file listed but not chosen, then the entries (those for a chosen preset of
    // the player's off while a factory one is chosen).
    ASSERT_EQ (shown.size(), 41 + 14);
    EXPECT_EQ (shown[0], "# Init");
    const juce::StringArray rest { "---", "# My Bass", "Deep One", "# My Pad", "Alpha", "Zed", "# Unreadable preset files",
        "(off) broken.tavikpreset (not a Tavik preset: " + shown[48].fromFirstOccurrenceOf (": ", false, false), "---",
        juce::String::fromUTF8 ("Save current sound\xe2\x80\xa6"), juce::String::fromUTF8 ("(off) Rename\xe2\x80\xa6"),
        juce::String::fromUTF8 ("(off) Delete\xe2\x80\xa6"), juce::String::fromUTF8 ("Import\xe2\x80\xa6"),
        juce::String::fromUTF8 ("(off) Export\xe2\x80\xa6") };
    for (int i = 0; i < rest.size(); ++i)
        EXPECT_EQ (shown[41 + i], rest[i]) << i;
    EXPECT_TRUE (shown[48].startsWith ("(off) broken.tavikpreset (not a Tavik preset: ")) << shown[48];
}

TEST_F (PresetBrowserTest, ChoosingAPresetOfThePlayersSetsTheSoundThroughTheHost)
{
    setPlain ("cutoff", 345.0f);
    setPlain ("reso", 0.7f);
    setPlain ("envpol", 1.0f);
    storeCurrent ("Mine", "Lead");
    processor->setCurrentProgram (4);
    editor->timerCallback();
    browser.rebuild();
    ASSERT_GT (raw ("cutoff"), 400.0f);

    Notifications host;
    processor->addListener (&host);
    editor->presetBox.setSelectedId (idOf ("Mine"), juce::sendNotificationSync);
    processor->removeListener (&host);

    EXPECT_NEAR (raw ("cutoff"), 345.0f, 0.5f);
    EXPECT_NEAR (raw ("reso"), 0.7f, 1.0e-4f);
    EXPECT_EQ (raw ("envpol"), 1.0f);
    // Each value went to the host as a move of that parameter; the host's program is untouched.
    const auto* table = tav::paramTable();
    for (const char* id : { "cutoff", "reso", "envpol" })
    {
        const auto index = tav::paramIndex (id);
        EXPECT_NE (std::find (host.parameters.begin(), host.parameters.end(), index), host.parameters.end()) << table[index].id;
    }
    EXPECT_EQ (host.programChanges, 0);
    EXPECT_EQ (editor->presetBox.getText(), "Mine");
    EXPECT_FALSE (markShown());

    // The entries for the chosen preset are on now.
    EXPECT_TRUE (editor->presetBox.isItemEnabled (PresetBrowser::renameItem));
}

// A preset chosen from the menu, the player's or the factory's, is one step of the undo
// history: undo gives back every value it set, redo sets them again.
TEST_F (PresetBrowserTest, AChosenPresetIsOneStepOfTheUndoHistory)
{
    setPlain ("cutoff", 345.0f);
    setPlain ("reso", 0.7f);
    storeCurrent ("Mine", "Lead");
    processor->setCurrentProgram (4);
    editor->timerCallback();
    browser.rebuild();
    const float cutoffBefore = raw ("cutoff"), resoBefore = raw ("reso");
    ASSERT_GT (cutoffBefore, 400.0f);

    pick (idOf ("Mine"));
    ASSERT_NEAR (raw ("cutoff"), 345.0f, 0.5f);
    EXPECT_EQ (editor->history.undoName(), "Preset Mine");
    EXPECT_TRUE (editor->history.undo());
    EXPECT_EQ (raw ("cutoff"), cutoffBefore);
    EXPECT_EQ (raw ("reso"), resoBefore);
    EXPECT_EQ (processor->getCurrentProgram(), 4);
    EXPECT_TRUE (editor->history.redo());
    EXPECT_NEAR (raw ("cutoff"), 345.0f, 0.5f);
    EXPECT_NEAR (raw ("reso"), 0.7f, 1.0e-4f);

    // A factory program picked from the menu: one step, back to the player's sound.
    pick (idOf (processor->getProgramName (9)));
    ASSERT_EQ (processor->getCurrentProgram(), 9);
    EXPECT_EQ (editor->history.undoName(), "Preset " + processor->getProgramName (9));
    EXPECT_TRUE (editor->history.undo());
    EXPECT_NEAR (raw ("cutoff"), 345.0f, 0.5f);
    EXPECT_EQ (processor->getCurrentProgram(), 4);
}

TEST_F (PresetBrowserTest, TheMarkShowsAChangeSinceThePresetWasChosenAndChoosingClearsIt)
{
    setPlain ("cutoff", 700.0f);
    storeCurrent ("Mine", "Pad");
    browser.rebuild();

    struct Step
    {
        const char* what;
        std::function<void()> act;
        bool marked;
    };
    // clang-format off
    const Step steps[] = {
        { "a factory preset chosen", [this] { pick (3); }, false },
        { "a control moved", [this] { setPlain ("cutoff", 900.0f); }, true },
        { "another control moved", [this] { setPlain ("lrate", 7.0f); }, true },
        { "the same preset chosen again", [this] { pick (3); }, false },
        { "a choice switched", [this] { setPlain ("envpol", 1.0f); }, true },
        { "the host's program change", [this] { processor->setCurrentProgram (10); }, false },
        { "a player's preset chosen", [this] { pick (idOf ("Mine")); }, false },
        { "its control moved", [this] { setPlain ("reso", 0.9f); }, true },
        { "it chosen again", [this] { pick (idOf ("Mine")); }, false },
    };
    // clang-format on

    for (const auto& step : steps)
    {
        step.act();
        EXPECT_EQ (markShown(), step.marked) << step.what;
    }

    // A restored song whose program was tweaked opens with the mark.
    juce::MemoryBlock tweaked;
    processor->setCurrentProgram (12);
    editor->timerCallback();
    setPlain ("cutoff", 150.0f);
    processor->getStateInformation (tweaked);
    editor.reset();
    processor = std::make_unique<SableProcessor>();
    processor->setStateInformation (tweaked.getData(), (int) tweaked.getSize());
    editor = std::make_unique<SableEditor> (*processor);
    editor->timerCallback();
    EXPECT_TRUE (editor->presetBrowser->mark.isVisible());
}

TEST_F (PresetBrowserTest, SaveRenameAndDeleteGoThroughTheirDialogs)
{
    setPlain ("cutoff", 1500.0f);

    // Save: the entry opens the dialog and the box keeps showing the sound.
    editor->presetBox.setSelectedId (PresetBrowser::saveItem, juce::sendNotificationSync);
    ASSERT_NE (browser.dialog, nullptr);
    EXPECT_TRUE (browser.dialog->isCurrentlyModal());
    EXPECT_EQ (editor->presetBox.getSelectedId(), processor->getCurrentProgram() + 1);
    browser.dialog->getTextEditor ("name")->setText ("Night Drive");
    browser.dialog->getTextEditor ("new category")->setText ("Drives");
    browser.dialog->exitModalState (1);
    runMessages();

    auto listed = browser.store.list();
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].name, "Night Drive");
    EXPECT_EQ (listed[0].category, "Drives");
    tav::StoredState stored;
    ASSERT_EQ (browser.store.load (listed[0].file, stored), "");
    EXPECT_NEAR (stored.values[tav::paramIndex ("cutoff")], 1500.0f, 0.5f);
    EXPECT_EQ (editor->presetBox.getText(), "Night Drive");
    EXPECT_GT (idOf ("Night Drive"), PresetBrowser::userBase);
    EXPECT_FALSE (markShown());

    // Rename.
    editor->presetBox.setSelectedId (PresetBrowser::renameItem, juce::sendNotificationSync);
    ASSERT_NE (browser.dialog, nullptr);
    browser.dialog->getTextEditor ("name")->setText ("Late Drive");
    browser.dialog->exitModalState (1);
    runMessages();
    listed = browser.store.list();
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].name, "Late Drive");
    EXPECT_EQ (editor->presetBox.getText(), "Late Drive");
    EXPECT_EQ (idOf ("Night Drive"), 0);

    // Delete, cancelled and then confirmed; the sound stays.
    editor->presetBox.setSelectedId (PresetBrowser::deleteItem, juce::sendNotificationSync);
    browser.dialog->exitModalState (0);
    runMessages();
    EXPECT_EQ (browser.store.list().size(), 1u);
    editor->presetBox.setSelectedId (PresetBrowser::deleteItem, juce::sendNotificationSync);
    browser.dialog->exitModalState (1);
    runMessages();
    EXPECT_TRUE (browser.store.list().empty());
    EXPECT_EQ (idOf ("Late Drive"), 0);
    EXPECT_NEAR (raw ("cutoff"), 1500.0f, 0.5f);
}

TEST_F (PresetBrowserTest, ExportAndImportAPresetFile)
{
    setPlain ("cutoff", 2222.0f);
    ASSERT_EQ (browser.saveCurrent ("Gift", "Keys"), "");
    const auto file = juce::File (folder.string()).getParentDirectory().getChildFile ("gift.tavikpreset");
    ASSERT_EQ (browser.exportChosen (file), "");
    ASSERT_TRUE (file.existsAsFile());

    setPlain ("cutoff", 100.0f);
    ASSERT_EQ (browser.importFile (file), "");
    EXPECT_EQ (editor->presetBox.getText(), "Gift 2");
    EXPECT_NEAR (raw ("cutoff"), 2222.0f, 0.5f);
    EXPECT_GT (idOf ("Gift"), 0);
}

// Names from the player's disk, any length and any script, each shown on one line of the menu
// a window can hold, and chosen as any other.
TEST_F (PresetBrowserTest, LongAndRightToLeftNamesAreShownOnALineOfTheirOwn)
{
    struct Case
    {
        std::string name;
        juce::String shown;
        float cutoff; // the sound stored under the name
    };
    const auto ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");
    // clang-format off
    const Case cases[] {
        { "Warm Pad", "Warm Pad", 300.0f },
        { std::string (48, 'a'), juce::String::repeatedString ("a", 48), 400.0f },
        { std::string (49, 'b'), juce::String::repeatedString ("b", 47) + ellipsis, 500.0f },
        { std::string (300, 'c'), juce::String::repeatedString ("c", 47) + ellipsis, 600.0f },
        { "\xd7\xa6\xd7\x9c\xd7\x99\xd7\x9c \xd7\x97\xd7\x9d", juce::String::fromUTF8 ("\xd7\xa6\xd7\x9c\xd7\x99\xd7\x9c \xd7\x97\xd7\x9d"), 700.0f },
        { "\xe2\x80\xae" "fdp.exe", juce::String::fromUTF8 ("\xe2\x80\xae" "fdp.exe"), 800.0f },
        { "\xd8\xb5\xd9\x88\xd8\xaa " + std::string (60, 'd'), juce::String::fromUTF8 ("\xd8\xb5\xd9\x88\xd8\xaa ") + juce::String::repeatedString ("d", 43) + ellipsis, 900.0f },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        setPlain ("cutoff", c.cutoff);
        storeCurrent (c.name.c_str(), "Pad");
    }
    setPlain ("cutoff", 5000.0f);
    browser.rebuild();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto id = idOf (c.shown);
        ASSERT_GT (id, PresetBrowser::userBase) << "not in the menu as " << c.shown;
        EXPECT_LE (c.shown.length(), 48);
        pick (id);
        EXPECT_NEAR (raw ("cutoff"), c.cutoff, 0.5f);
        EXPECT_EQ (editor->presetBox.getText(), c.shown);
    }
}

// The focused box steps from preset to preset with the arrows, and by category with Page Up and
// Page Down, the factory's and the player's alike: never onto a heading, an unreadable file or
// one of the entries after the presets, whose dialogs only a choice from the menu opens.
TEST_F (PresetBrowserTest, KeysOnTheFocusedBoxStepOnlyBetweenPresets)
{
    storeCurrent ("Zed", "Pad");
    storeCurrent ("Deep One", "Bass");
    storeCurrent ("Alpha", "Pad");
    std::ofstream (folder / "broken.tavikpreset") << "not a preset";
    browser.rebuild();
    editor->addToDesktop (0);
    editor->setVisible (true);
    runMessages();
    editor->presetBox.grabKeyboardFocus();
    runMessages();
    ASSERT_TRUE (editor->presetBox.hasKeyboardFocus (false));

    const auto& bank = tav::presets();
    const auto firstOf = [&bank] (const char* category)
    {
        for (size_t i = 0; i < bank.size(); ++i)
            if (juce::String (bank[i].category) == category)
                return (int) i + 1;
        return 0;
    };
    const int init = 1, laserTom = (int) bank.size();
    const int deepOne = idOf ("Deep One"), alpha = idOf ("Alpha"), zed = idOf ("Zed");
    ASSERT_GT (deepOne, PresetBrowser::userBase);

    struct Case
    {
        int from;
        int key;
        int to;
    };
    using K = juce::KeyPress;
    const Case cases[] {
        { laserTom, K::downKey, deepOne },
        { deepOne, K::upKey, laserTom },
        { deepOne, K::rightKey, alpha },
        { alpha, K::downKey, zed },
        { zed, K::downKey, zed },
        { zed, K::rightKey, zed },
        { init, K::upKey, init },
        { init, K::leftKey, init },
        { init, K::pageDownKey, firstOf ("Bass") },
        { firstOf ("Bass") + 1, K::pageUpKey, init },
        { laserTom, K::pageDownKey, deepOne },
        { deepOne, K::pageDownKey, alpha },
        { alpha, K::pageDownKey, zed },
        { zed, K::pageDownKey, zed },
        { zed, K::pageUpKey, deepOne },
        { deepOne, K::pageUpKey, firstOf (bank.back().category) },
        { init, K::pageUpKey, init },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("from " + editor->presetBox.getItemText (editor->presetBox.indexOfItemId (c.from)) + ", key "
                      + K (c.key).getTextDescription());
        pick (c.from);
        ASSERT_EQ (editor->presetBox.getSelectedId(), c.from);
        editor->getPeer()->handleKeyPress (K (c.key));
        runMessages();
        EXPECT_EQ (editor->presetBox.getSelectedId(), c.to) << editor->presetBox.getText();
        EXPECT_EQ (browser.dialog.get(), nullptr) << "an entry's dialog opened";
        EXPECT_EQ (browser.chooser.get(), nullptr) << "a file chooser opened";
        if (c.to <= laserTom)
        {
            EXPECT_EQ (processor->getCurrentProgram(), c.to - 1);
        }
        EXPECT_TRUE (editor->presetBox.hasKeyboardFocus (false));
    }

    // Without presets of the player's, the factory bank's last program is the end.
    for (const auto& f : fs::directory_iterator (folder))
        fs::remove (f.path());
    browser.rebuild();
    pick (laserTom);
    for (const int key : { K::downKey, K::rightKey, K::pageDownKey })
    {
        editor->getPeer()->handleKeyPress (K (key));
        runMessages();
        EXPECT_EQ (editor->presetBox.getSelectedId(), laserTom);
        EXPECT_EQ (browser.dialog.get(), nullptr) << "an entry's dialog opened";
    }
    editor->removeFromDesktop();
}

TEST_F (PresetBrowserTest, AFolderThatCannotBeWrittenGivesAMessageAndChangesNothing)
{
    std::ofstream (folder.parent_path().parent_path() / "in-the-way") << "x";
    browser.store = tav::UserPresetStore ((folder.parent_path().parent_path() / "in-the-way" / "presets").string());
    browser.rebuild();
    const auto before = editor->presetBox.getNumItems();

    const auto message = browser.saveCurrent ("Lost?", "Pad");
    EXPECT_TRUE (message.startsWith ("The preset was not saved: cannot make the preset folder")) << message;
    EXPECT_EQ (browser.lastMessage, message);
    ASSERT_NE (browser.dialog, nullptr);
    EXPECT_TRUE (browser.dialog->isCurrentlyModal());
    EXPECT_EQ (editor->presetBox.getNumItems(), before);

    // A file that is no preset is refused the same way.
    const auto junk = juce::File (folder.parent_path().string()).getChildFile ("junk.tavikpreset");
    junk.replaceWithText ("junk");
    EXPECT_TRUE (browser.importFile (junk).startsWith ("The preset was not imported: ")) << browser.lastMessage;
}
} // namespace
