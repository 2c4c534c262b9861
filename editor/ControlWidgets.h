#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The two widgets a parameter control shows. Both hand a right-click to their control's menu
// (`onMenu`) rather than acting on it themselves.

// A vertical fader. The framework's slider would start a drag on a right-click, moving the
// fader while its parameter, which ignores right-button moves, stays where it was.
class ControlFader : public juce::Slider
{
public:
    std::function<void()> onMenu;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    bool menuClick = false;
};

// A selector. The framework's combo box announces its current item as its title; a screen
// reader should hear what the control is ("AMP Mode"), its choice as the value and its help.
class ControlChoice : public juce::ComboBox
{
public:
    std::function<void()> onMenu;

    void mouseDown (const juce::MouseEvent&) override;

private:
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
};
