#pragma once

// The controller map in the editor: a control's "Learn controller" and "Forget controller"
// entries, and a small badge on each control naming the controller that moves it, or showing
// that it waits for one.

#include "editor/SableEditor.h"

#include <vector>

// The control's entries for the controller map, added to its menu. `changed` is called after
// an entry is chosen, on the message thread.
void addControllerEntries (juce::PopupMenu& menu, ControllerLearning& learning, int param, std::function<void()> changed = {});

// A badge on each of the editor's controls, kept current by its own timer; it also opens a
// control's menu on a right-click (or the context-menu key), and shows what the map's
// messages say once.
class ControllerBadges : private juce::Timer,
                         private juce::MouseListener,
                         private juce::KeyListener,
                         private juce::Slider::Listener
{
public:
    ControllerBadges (ControllerLearning&, const juce::OwnedArray<SableEditor::Control>&);
    ~ControllerBadges() override;

    // The menu of one control as a right-click opens it.
    juce::PopupMenu menuFor (const SableEditor::Control&);
    void showMenu (SableEditor::Control&);

    // The text of a control's badge: "CC 74", "learn…" while waiting, empty for none.
    juce::String badgeText (const SableEditor::Control&) const;

    // Brings every badge up to date and shows a new message of the map; the timer calls it.
    void refresh();

    // The message last shown to the user, for tests.
    juce::String shownMessage;

private:
    class Badge;

    void timerCallback() override { refresh(); }
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;
    void sliderValueChanged (juce::Slider*) override {}
    void sliderDragStarted (juce::Slider*) override;

    SableEditor::Control* controlOf (juce::Component*) const;

    ControllerLearning& learning;
    std::vector<SableEditor::Control*> controls;
    std::vector<std::unique_ptr<Badge>> badges;
    // A right-click on a fader must not move it: the value it had when the press began.
    juce::Slider* pressedSlider = nullptr;
    double valueAtPress = 0.0;
};
