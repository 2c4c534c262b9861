#pragma once

// The controller map in the editor: a control's "Learn controller" and "Forget controller"
// entries, and a small badge on each control naming the controller that moves it, or showing
// that it waits for one.

#include "editor/SableEditor.h"

#include <vector>

// The control's entries for the controller map, added to its menu. `changed` is called after
// an entry is chosen, on the message thread.
void addControllerEntries (juce::PopupMenu& menu, ControllerLearning& learning, int param, std::function<void()> changed = {});

// A badge on each of the editor's controls, kept current by the editor's timer, and what the
// map's messages say, shown once. The control's own menu (a right-click or Shift+F10) carries
// the map's entries.
class ControllerBadges
{
public:
    ControllerBadges (ControllerLearning&, const juce::OwnedArray<SableEditor::Control>&);
    ~ControllerBadges();

    // The map's entries of one control's menu.
    juce::PopupMenu menuFor (const SableEditor::Control&);

    // The text of a control's badge: "CC 74", "learn…" while waiting, empty for none.
    juce::String badgeText (const SableEditor::Control&) const;

    // Brings every badge up to date and shows a new message of the map; the editor's timer
    // calls it.
    void refresh();

    // The message last shown to the user, for tests.
    juce::String shownMessage;

private:
    class Badge;

    ControllerLearning& learning;
    std::vector<SableEditor::Control*> controls;
    std::vector<std::unique_ptr<Badge>> badges;
};
