/*
 * Runs a combo box as the preset menu. It lists factory presets by category with ids of program
 * plus one, then the player's presets from the store with ids above userBase, then action entries
 * from saveItem upward. A choice goes through choose: a factory preset selects the processor's
 * program, and a player's preset loads its file and sets each parameter, both optionally wrapped
 * by recordChoice. remember snapshots the normalised values, and tick compares the current values
 * with that snapshot to show or hide the "*" mark. Dialogs and file choosers answer
 * asynchronously; their callbacks hold a weak pointer to `alive`, so they do nothing once the
 * browser is gone.
 */
#include "editor/PresetBrowser.h"

#include "editor/SableLook.h"
#include "presets/Presets.h"

#include <cmath>
#include <cstring>

namespace
{
juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.c_str(), (int) text.size());
}

std::string fromJuce (const juce::String& text)
{
    return text.toStdString();
}

// A name as one line of the menu: one a player made long enough to widen the menu past the
// window is shortened, with an ellipsis saying so.
juce::String menuText (const juce::String& name)
{
    // A 60-character name becomes its first 47 characters, with trailing spaces trimmed, plus the
    // ellipsis: at most 48 in all.
    constexpr int longest = 48;
    if (name.length() <= longest)
        return name;
    return name.substring (0, longest - 1).trimEnd() + juce::String::fromUTF8 ("\xe2\x80\xa6");
}
} // namespace

PresetBrowser::PresetBrowser (SableProcessor& p, juce::ComboBox& comboBox, juce::Component& parent)
    : store (tav::UserPresetStore::defaultFolder())
    , processor (p)
    , box (comboBox)
{
    // The mark lives in the parent, not in the box, and layout places it. It stays hidden until
    // tick finds a change.
    mark.setText ("*", juce::dontSendNotification);
    mark.setFont (juce::Font (15.0f, juce::Font::bold));
    mark.setJustificationType (juce::Justification::centred);
    mark.setColour (juce::Label::textColourId, colours::text);
    mark.setTooltip ("Changed since the preset was chosen.");
    mark.setVisible (false);
    parent.addChildComponent (mark);

    box.onChange = [this]
    { menuChanged(); };
    // Before the box's own handling, which would step onto any enabled item, entries included.
    box.addKeyListener (this);
    // rebuild fills the menu first; then the processor's current program becomes the sound shown.
    rebuild();
    programShown (processor.getCurrentProgram());
}

PresetBrowser::~PresetBrowser()
{
    *alive = false;
    // Both hooks are taken off the box, so no key or change reaches a destroyed browser.
    box.removeKeyListener (this);
    box.onChange = nullptr;
}

void PresetBrowser::layout()
{
    // The mark is 14 wide, its left edge 40 pixels in from the box's right edge, at the box's full
    // height.
    mark.setBounds (box.getRight() - 40, box.getY(), 14, box.getHeight());
}

juce::StringArray PresetBrowser::categories() const
{
    juce::StringArray names;
    // The factory categories come first, from the null-terminated list. The categories of readable
    // user presets are added only when not already present.
    for (auto c = tav::presetCategories(); *c != nullptr; ++c)
        names.add (juce::String::fromUTF8 (*c));
    for (const auto& preset : userPresets)
        if (preset.readable)
            names.addIfNotAlreadyThere (utf8 (preset.category));
    return names;
}

void PresetBrowser::rebuild()
{
    // The list is reread on every rebuild. User ids follow list order, so they can shift after a
    // save, rename, delete or import.
    userPresets = store.list();
    box.clear (juce::dontSendNotification);

    const auto& bank = tav::presets();
    for (auto categories = tav::presetCategories(); *categories != nullptr; ++categories)
    {
        box.addSectionHeading (juce::String::fromUTF8 (*categories));
        // A factory item's id is its bank index plus one, and choose passes id minus one to
        // setCurrentProgram.
        for (size_t i = 0; i < bank.size(); ++i)
            if (std::strcmp (bank[i].category, *categories) == 0)
                box.addItem (juce::String::fromUTF8 (bank[i].name), (int) i + 1);
    }

    // The player's own, by category in the order listed, the unreadable ones last.
    box.addSeparator();
    // heading holds the section last opened, with "\n" marking the unreadable section. first
    // forces a heading for the first user preset even when its category is empty and so equals the
    // initial heading.
    std::string heading;
    bool first = true;
    for (size_t i = 0; i < userPresets.size(); ++i)
    {
        const auto& preset = userPresets[i];
        // For example, the third listed preset, i = 2, gets userBase + 3.
        const auto id = userBase + (int) i + 1;
        if (! preset.readable)
        {
            if (first || heading != "\n")
                box.addSectionHeading ("Unreadable preset files");
            heading = "\n";
            first = false;
            box.addItem (menuText (utf8 (preset.file)) + " (" + utf8 (preset.problem) + ")", id);
            // Disabled, so it cannot be chosen and listedPresets skips it in key navigation.
            box.setItemEnabled (id, false);
            continue;
        }
        if (first || preset.category != heading)
            box.addSectionHeading ("My " + utf8 (preset.category));
        heading = preset.category;
        first = false;
        box.addItem (menuText (utf8 (preset.name)), id);
    }

    box.addSeparator();
    box.addItem (juce::String::fromUTF8 ("Save current sound\xe2\x80\xa6"), saveItem);
    box.addItem (juce::String::fromUTF8 ("Rename\xe2\x80\xa6"), renameItem);
    box.addItem (juce::String::fromUTF8 ("Delete\xe2\x80\xa6"), deleteItem);
    box.addItem (juce::String::fromUTF8 ("Import\xe2\x80\xa6"), importItem);
    box.addItem (juce::String::fromUTF8 ("Export\xe2\x80\xa6"), exportItem);

    // The sound chosen last stays shown (a preset whose file went away shows nothing).
    if (chosenFile.isNotEmpty())
        shownId = idOfFile (chosenFile);
    box.setSelectedId (shownId, juce::dontSendNotification);
    updateEntries();

    // The box reports only a change of item; a sound changed since its preset was chosen is
    // put back by choosing the same item again, which the item's own action sees.
    for (juce::PopupMenu::MenuItemIterator it (*box.getRootMenu()); it.next();)
    {
        auto& item = it.getItem();
        if (item.itemID > 0 && item.itemID < saveItem)
        {
            std::weak_ptr<bool> living = alive;
            // The action runs on every click, even on the item already selected, while onChange
            // sees only a new item. Reselecting the shown item while the sound is modified chooses
            // it again.
            item.action = [this, living, id = item.itemID]
            {
                if (! living.expired() && id == shownId && modified)
                    choose (id);
            };
        }
    }
}

void PresetBrowser::updateEntries()
{
    // Rename, delete and export act on the player's preset chosen last.
    const bool mine = chosenUserPreset() != nullptr;
    box.setItemEnabled (renameItem, mine);
    box.setItemEnabled (deleteItem, mine);
    box.setItemEnabled (exportItem, mine);
}

int PresetBrowser::idOfFile (const juce::String& file) const
{
    // Only readable presets match. 0 means none, which is also the box's "no item".
    for (size_t i = 0; i < userPresets.size(); ++i)
        if (userPresets[i].readable && utf8 (userPresets[i].file) == file)
            return userBase + (int) i + 1;
    return 0;
}

const tav::UserPreset* PresetBrowser::chosenUserPreset() const
{
    const auto id = idOfFile (chosenFile);
    // This turns the id back into the list index: userBase + 3 gives index 2.
    return id > 0 ? &userPresets[(size_t) (id - userBase - 1)] : nullptr;
}

void PresetBrowser::remember()
{
    // chosenValues is indexed like the parameter table. A parameter that is not found keeps its
    // earlier snapshot.
    const auto* table = tav::paramTable();
    for (int i = 0; i < tav::numParams; ++i)
        if (auto* param = processor.parameters.getParameter (table[i].id))
            chosenValues[(size_t) i] = param->getValue();
    modified = false;
    mark.setVisible (false);
    updateEntries();
}

void PresetBrowser::programShown (int program)
{
    // Only a program that changed replaces the sound chosen last (a preset of the player's
    // leaves the host's program as it was).
    if ((std::int64_t) program == seenProgram)
        return;
    seenProgram = program;
    chosenFile.clear();
    // Program 3 shows id 4; a program out of range, such as -1, shows nothing.
    shownId = (program >= 0 && program < processor.getNumPrograms()) ? program + 1 : 0;

    // The program's own values, so a restored state that changed them shows the mark.
    if (shownId > 0)
    {
        // Plain values are converted to normalised ones so tick can compare them with getValue.
        float plain[tav::numParams];
        tav::Instrument::programValues (program, plain);
        const auto* table = tav::paramTable();
        for (int i = 0; i < tav::numParams; ++i)
            if (auto* param = processor.parameters.getParameter (table[i].id))
                chosenValues[(size_t) i] = param->convertTo0to1 (plain[i]);
    }
    updateEntries();
    // tick runs at once, so a restored state that differs from the program shows the mark straight
    // away.
    tick();
}

void PresetBrowser::tick()
{
    bool changed = false;
    // With no preset shown, nothing counts as modified and the mark hides.
    if (shownId > 0)
    {
        const auto* table = tav::paramTable();
        // The loop stops at the first parameter that differs by more than 1e-5 in normalised
        // terms; smaller differences count as equal.
        for (int i = 0; i < tav::numParams && ! changed; ++i)
            if (auto* param = processor.parameters.getParameter (table[i].id))
                changed = std::abs (param->getValue() - chosenValues[(size_t) i]) > 1.0e-5f;
    }

    if (changed != modified)
    {
        modified = changed;
        mark.setVisible (changed);
    }
}

void PresetBrowser::menuChanged()
{
    const auto id = box.getSelectedId();
    // Id 0 means no item is selected, for example after a preset shown was deleted.
    if (id <= 0)
        return;

    if (id >= saveItem)
    {
        // An entry is an action, not a sound: the box keeps showing the sound.
        box.setSelectedId (shownId, juce::dontSendNotification);
        switch (id)
        {
            case saveItem:
                askToSave();
                break;
            case renameItem:
                askToRename();
                break;
            case deleteItem:
                askToDelete();
                break;
            case importItem:
                askToImport();
                break;
            case exportItem:
                askToExport();
                break;
            default:
                break;
        }
        return;
    }

    choose (id);
}

namespace
{
// A preset of the menu, factory or the player's, and the heading it is listed under.
struct Listed
{
    int id;
    // The number of section headings passed so far, not a category name: factory and user headings
    // each add one.
    int category;
};

std::vector<Listed> listedPresets (juce::ComboBox& box, int lastPresetId)
{
    std::vector<Listed> listed;
    int category = 0;
    for (juce::PopupMenu::MenuItemIterator it (*box.getRootMenu()); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSectionHeader)
            ++category;
        else if (item.itemID > 0 && item.itemID <= lastPresetId && item.isEnabled)
            listed.push_back ({ item.itemID, category });
    }
    return listed;
}

int indexOf (const std::vector<Listed>& listed, int id)
{
    for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i].id == id)
            return (int) i;
    // -1 when the id is not listed.
    return -1;
}
} // namespace

int PresetBrowser::presetAfter (int delta) const
{
    const auto listed = listedPresets (box, saveItem - 1);
    if (listed.empty())
        return 0;

    // From no preset shown, the first or the last; the ends stay where they are.
    const int at = indexOf (listed, box.getSelectedId());
    // With nothing shown, +1 gives the first preset and -1 the last.
    if (at < 0)
        return delta > 0 ? listed.front().id : listed.back().id;
    // Clamped, not wrapped: from the first preset, -1 stays on it.
    return listed[(size_t) juce::jlimit (0, (int) listed.size() - 1, at + delta)].id;
}

int PresetBrowser::categoryAfter (int delta) const
{
    const auto listed = listedPresets (box, saveItem - 1);
    if (listed.empty())
        return 0;

    // An id that is not listed counts as the first entry.
    const int at = std::max (0, indexOf (listed, box.getSelectedId()));
    const int category = listed[(size_t) at].category;

    if (delta > 0)
    {
        // The first preset of the next category, or the last preset after the last category.
        for (const auto& preset : listed)
            if (preset.category > category)
                return preset.id;
        return listed.back().id;
    }

    // The first preset of the category before this one, or the very first.
    int first = at;
    // With the same list and the current preset at index 3, first walks to 2. The previous
    // category, 1, then walks first to 0, which gives the preset at index 0.
    while (first > 0 && listed[(size_t) first - 1].category == category)
        --first;
    if (first == 0)
        return listed.front().id;
    const int previous = listed[(size_t) first - 1].category;
    while (first > 0 && listed[(size_t) first - 1].category == previous)
        --first;
    return listed[(size_t) first].id;
}

bool PresetBrowser::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    const auto code = key.getKeyCode();
    int target = 0;
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::leftKey)
        target = presetAfter (-1);
    else if (code == juce::KeyPress::downKey || code == juce::KeyPress::rightKey)
        target = presetAfter (1);
    else if (code == juce::KeyPress::pageUpKey)
        target = categoryAfter (-1);
    else if (code == juce::KeyPress::pageDownKey)
        target = categoryAfter (1);
    else
        return false;

    // Target 0 (no presets) or the item already shown does nothing. The synchronous notification
    // runs choose before returning. These keys return true even then, so the box's own handling
    // never steps onto an action entry.
    if (target > 0 && target != box.getSelectedId())
        box.setSelectedId (target, juce::sendNotificationSync);
    return true;
}

void PresetBrowser::choose (int id)
{
    // An id beyond the current list does nothing.
    if (id > userBase)
    {
        const auto index = (size_t) (id - userBase - 1);
        if (index < userPresets.size())
            chooseUser (utf8 (userPresets[index].file));
        return;
    }

    // recordChoice, when set, is given the name and the change to make, and makes the change
    // itself.
    const auto select = [this, id] { processor.setCurrentProgram (id - 1); };
    if (recordChoice)
        recordChoice (processor.getProgramName (id - 1), select);
    else
        select();
    // Stored so that programShown for this same program returns early.
    seenProgram = processor.getCurrentProgram();
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
    chosenFile.clear();
    shownId = id;
    remember();
}

// The text is kept in lastMessage and returned, so each caller returns it as its result; an empty
// result means success.
juce::String PresetBrowser::problem (const juce::String& text)
{
    lastMessage = text;
    auto window = std::make_unique<juce::AlertWindow> ("Presets", text, juce::MessageBoxIconType::WarningIcon);
    window->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    openDialog (std::move (window), nullptr);
    return text;
}

juce::String PresetBrowser::chooseUser (const juce::String& file)
{
    tav::StoredState state;
    // An empty string means the load worked. On failure the box goes back to the item shown.
    if (auto why = store.load (fromJuce (file), state); ! why.empty())
    {
        box.setSelectedId (shownId, juce::dontSendNotification);
        return problem ("The preset cannot be read: " + utf8 (why));
    }

    // Every value through the host-notifying path, as a program change sets them: hosts
    // record it, and the LV2 editor's model passes each to its port.
    const auto setSound = [this, &state]
    {
        const auto* table = tav::paramTable();
        for (int i = 0; i < tav::numParams; ++i)
        {
            if (auto* param = processor.parameters.getParameter (table[i].id))
            {
                // Each stored value is clamped to its table range first: one above the maximum
                // becomes the maximum.
                const auto v = juce::jlimit (table[i].minValue, table[i].maxValue, state.values[i]);
                param->setValueNotifyingHost (param->convertTo0to1 (v));
            }
        }
    };
    juce::String name;
    // The name comes from the list; if several presets match, the last one wins.
    for (const auto& preset : userPresets)
        if (utf8 (preset.file) == file)
            name = utf8 (preset.name);
    if (recordChoice)
        recordChoice (name, setSound);
    else
        setSound();

    // seenProgram is left as it was, so the host's program does not replace this preset in
    // programShown.
    chosenFile = file;
    shownId = idOfFile (file);
    box.setSelectedId (shownId, juce::dontSendNotification);
    remember();
    return {};
}

std::vector<std::uint8_t> PresetBrowser::currentBlock()
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

juce::String PresetBrowser::saveCurrent (const juce::String& name, const juce::String& category)
{
    std::string file;
    // The store reports the file it wrote through the pointer.
    if (auto why = store.save (fromJuce (name), fromJuce (category), currentBlock(), &file); ! why.empty())
        return problem ("The preset was not saved: " + utf8 (why));

    // Set before rebuild, so rebuild selects the new preset's id.
    chosenFile = utf8 (file);
    rebuild();
    // After rebuild, so the saved values become the reference and the mark clears.
    remember();
    return {};
}

juce::String PresetBrowser::renameChosen (const juce::String& newName)
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return problem ("Choose one of your presets to rename it.");

    // Copied because userPresets is replaced below, and `chosen` points into it.
    const auto oldFile = chosen->file;
    if (auto why = store.rename (oldFile, fromJuce (newName)); ! why.empty())
        return problem ("The preset was not renamed: " + utf8 (why));

    // The renamed preset is the one of that name now.
    userPresets = store.list();
    // The match is on the trimmed new name; if several presets share it, the last wins.
    for (const auto& preset : userPresets)
        if (preset.readable && utf8 (preset.name) == newName.trim())
            chosenFile = utf8 (preset.file);
    rebuild();
    return {};
}

juce::String PresetBrowser::deleteChosen()
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return problem ("Choose one of your presets to delete it.");

    if (auto why = store.remove (chosen->file); ! why.empty())
        return problem ("The preset was not deleted: " + utf8 (why));

    // The sound stays as it is; it belongs to no preset now.
    chosenFile.clear();
    // With no preset shown, tick reports no change and the mark hides.
    shownId = 0;
    rebuild();
    return {};
}

juce::String PresetBrowser::importFile (const juce::File& file)
{
    std::string added;
    if (auto why = store.import (fromJuce (file.getFullPathName()), &added); ! why.empty())
        return problem ("The preset was not imported: " + utf8 (why));

    // rebuild first, so idOfFile finds the added file when it is chosen.
    rebuild();
    return chooseUser (utf8 (added));
}

juce::String PresetBrowser::exportChosen (const juce::File& destination)
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return problem ("Choose one of your presets to export it.");

    if (auto why = store.exportTo (chosen->file, fromJuce (destination.getFullPathName())); ! why.empty())
        return problem ("The preset was not exported: " + utf8 (why));
    return {};
}

void PresetBrowser::openDialog (std::unique_ptr<juce::AlertWindow> window, std::function<void (int)> done)
{
    // The dialog before stays alive until the next one opens: a message shown from a
    // dialog's own answer must not delete the dialog whose answer is running.
    if (dialog != nullptr)
    {
        // Result 0 is the cancel result for every dialog here, so the previous dialog's callback
        // acts on nothing.
        dialog->exitModalState (0);
        dialog->setVisible (false);
    }
    // The retired dialog is freed only when the next dialog opens.
    retiredDialog = std::move (dialog);
    dialog = std::move (window);

    std::weak_ptr<bool> living = alive;
    juce::Component::SafePointer<juce::AlertWindow> shown (dialog.get());
    // The last argument leaves deletion to the `dialog` member. `living` guards the browser and
    // `shown` guards the window.
    dialog->enterModalState (true, juce::ModalCallbackFunction::create ([living, shown, done] (int result)
                                       {
                                           if (living.expired())
                                               return;
                                           if (shown != nullptr)
                                               shown->setVisible (false);
                                           if (done != nullptr)
                                               done (result); }),
        false);
}

void PresetBrowser::askToSave()
{
    const auto* chosen = chosenUserPreset();
    auto window = std::make_unique<juce::AlertWindow> ("Save the current sound",
        "Your presets appear in the menu after the factory presets.", juce::MessageBoxIconType::NoIcon);

    const auto names = categories();
    // The default category is the player's chosen preset's, or else the shown factory preset's, or
    // else the first entry of the list.
    auto category = chosen != nullptr ? utf8 (chosen->category) : juce::String();
    // An id up to the bank's size is a factory preset.
    if (category.isEmpty() && shownId > 0 && shownId <= (int) tav::presets().size())
        category = juce::String::fromUTF8 (tav::presets()[(size_t) shownId - 1].category);

    window->addTextEditor ("name", chosen != nullptr ? utf8 (chosen->name) : juce::String(), "Name");
    window->addComboBox ("category", names, "Category");
    window->getComboBoxComponent ("category")->setSelectedItemIndex (std::max (0, names.indexOf (category)), juce::dontSendNotification);
    window->addTextEditor ("new category", {}, "or a new category");
    window->addButton ("Save", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    // `w` stays valid in the callback: the window is held by `dialog` or `retiredDialog` until a
    // second dialog opens after it.
    auto* w = window.get();
    openDialog (std::move (window), [this, w] (int result)
        {
        if (result != 1)
            return;
        // A typed new category wins over the list's choice.
        const auto typed = w->getTextEditorContents ("new category").trim();
        saveCurrent (w->getTextEditorContents ("name"), typed.isNotEmpty() ? typed : w->getComboBoxComponent ("category")->getText()); });
}

void PresetBrowser::askToRename()
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return;

    auto window = std::make_unique<juce::AlertWindow> ("Rename the preset", "A new name for " + utf8 (chosen->name) + ".",
        juce::MessageBoxIconType::NoIcon);
    window->addTextEditor ("name", utf8 (chosen->name), "Name");
    window->addButton ("Rename", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    auto* w = window.get();
    openDialog (std::move (window), [this, w] (int result)
        {
        if (result == 1)
            renameChosen (w->getTextEditorContents ("name")); });
}

void PresetBrowser::askToDelete()
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return;

    auto window = std::make_unique<juce::AlertWindow> ("Delete the preset",
        "Delete " + utf8 (chosen->name) + " from your presets? The sound stays as it is.", juce::MessageBoxIconType::QuestionIcon);
    // This button has no key, so Return does not delete.
    window->addButton ("Delete", 1);
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    openDialog (std::move (window), [this] (int result)
        {
        if (result == 1)
            deleteChosen(); });
}

void PresetBrowser::askToImport()
{
    // Kept as a member so the chooser outlives its asynchronous callback; the next chooser
    // replaces it.
    chooser = std::make_unique<juce::FileChooser> ("Import a preset", juce::File(), juce::String ("*") + tav::UserPresetStore::extension);
    std::weak_ptr<bool> living = alive;
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
        [this, living] (const juce::FileChooser& fc)
        {
            // An empty File means the chooser was cancelled.
            if (! living.expired() && fc.getResult() != juce::File())
                importFile (fc.getResult());
        });
}

void PresetBrowser::askToExport()
{
    const auto* chosen = chosenUserPreset();
    if (chosen == nullptr)
        return;

    // The suggested file is in the home directory, named by the store's stem of the preset's name
    // plus the preset extension.
    const auto suggested = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                               .getChildFile (utf8 (tav::UserPresetStore::fileStem (chosen->name)) + tav::UserPresetStore::extension);
    chooser = std::make_unique<juce::FileChooser> ("Export the preset", suggested, juce::String ("*") + tav::UserPresetStore::extension);
    std::weak_ptr<bool> living = alive;
    chooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                              | juce::FileBrowserComponent::warnAboutOverwriting,
        [this, living] (const juce::FileChooser& fc)
        {
            if (! living.expired() && fc.getResult() != juce::File())
                exportChosen (fc.getResult());
        });
}
