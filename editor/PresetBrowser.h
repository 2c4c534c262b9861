#pragma once

// The preset box's menu and what it does: the factory bank by category (the host's programs),
// then the player's own presets by category, then the entries that save the current sound,
// rename, delete, import and export. A mark beside the box's text shows a sound changed since
// its preset was chosen. Dialogs are asynchronous; every file operation says what went wrong
// in a message and changes nothing then. The focused box's arrows step from preset to preset
// and Page Up and Page Down from category to category, never onto a heading or an entry.

#include "instrument/UserPresets.h"
#include "plugin/SableProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class PresetBrowser : private juce::KeyListener
{
public:
    // The box's item ids: factory programs from 1, the player's presets from userBase + 1,
    // and the entries after them.
    static constexpr int userBase = 1000;
    enum Action
    {
        saveItem = 20001,
        renameItem,
        deleteItem,
        importItem,
        exportItem
    };

    // Fills `box` and takes its changes; the mark goes on `parent`, beside the box.
    PresetBrowser (SableProcessor&, juce::ComboBox& box, juce::Component& parent);
    ~PresetBrowser() override;

    // Lists the store's presets again and rebuilds the menu.
    void rebuild();

    // Puts the mark at the right end of the box; after the box is laid out.
    void layout();

    // The host's program changed (or the editor opened on one): it is the chosen sound now.
    void programShown (int program);

    // Shows or hides the mark; from the editor's timer.
    void tick();

    bool isModified() const { return modified; }

    // When set, every preset chosen here is made through it, as one step the editor can
    // record (its name, and the change that sets the sound).
    std::function<void (const juce::String& name, const std::function<void()>& change)> recordChoice;

    // The player's preset chosen last, or nullptr after a factory one.
    const tav::UserPreset* chosenUserPreset() const;

    // What the menu's entries do, with what their dialogs ask for already given. Each returns
    // an empty text or the message it showed.
    juce::String chooseUser (const juce::String& file);
    juce::String saveCurrent (const juce::String& name, const juce::String& category);
    juce::String renameChosen (const juce::String& newName);
    juce::String deleteChosen();
    juce::String importFile (const juce::File&);
    juce::String exportChosen (const juce::File&);

    // The entries' dialogs, asynchronous.
    void askToSave();
    void askToRename();
    void askToDelete();
    void askToImport();
    void askToExport();

    tav::UserPresetStore store;
    std::vector<tav::UserPreset> userPresets;  // as listed last
    std::unique_ptr<juce::AlertWindow> dialog; // the open dialog, or the last one
    std::unique_ptr<juce::FileChooser> chooser;
    juce::String lastMessage; // the last problem shown
    juce::Label mark;

private:
    SableProcessor& processor;
    juce::ComboBox& box;
    // The player's preset chosen last; empty after a factory one.
    juce::String chosenFile;
    // The box's id of the sound chosen last.
    int shownId = 0;
    // The host's program when last looked at; none yet.
    std::int64_t seenProgram = std::numeric_limits<std::int64_t>::min();
    // The chosen sound's values, normalised.
    std::array<float, tav::numParams> chosenValues {};
    bool modified = false;
    std::unique_ptr<juce::AlertWindow> retiredDialog; // the dialog before, kept until the next opens
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    void menuChanged();
    void choose (int id);
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;
    // The preset a key steps to from the one shown: `delta` presets on, or the first of the
    // next (or previous) category; 0 when the menu lists none.
    int presetAfter (int delta) const;
    int categoryAfter (int delta) const;
    void remember(); // the current values become the chosen sound's
    void updateEntries();
    int idOfFile (const juce::String& file) const;
    juce::String problem (const juce::String& text);
    std::vector<std::uint8_t> currentBlock();
    void openDialog (std::unique_ptr<juce::AlertWindow>, std::function<void (int)> done);
    juce::StringArray categories() const;
};
