/*
 * Sends a popup-menu click (a right-click) on a fader or a selector to the widget's `onMenu` once
 * that click has been handled, and passes every other click to the framework. The fader decides at
 * the press whether the gesture is a menu click and keeps that decision through its drag and
 * release, so no part of a right-button gesture moves the slider. The selector gets an
 * accessibility handler that reports it as a combo box, reads its current text as a read-only
 * value and its tooltip as help, and reports it expanded while its popup is open.
 */
#include "editor/ControlWidgets.h"

namespace
{
// A menu opened while the click that asks for it is still being delivered would be closed
// again by that same click: it opens once the click has been handled, as the framework's
// own combo box opens its list.
void openMenuAfterTheClick (juce::Component& widget, const std::function<void()>& onMenu)
{
    // Without a callback a menu click does nothing: it is not passed on to the framework either.
    if (onMenu == nullptr)
        return;
    // The safe pointer skips the menu if the widget was deleted before the queued call runs.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<juce::Component> (&widget), onMenu]
        {
            if (safe != nullptr)
                onMenu();
        });
}
} // namespace

void ControlFader::mouseDown (const juce::MouseEvent& e)
{
    menuClick = e.mods.isPopupMenu();
    if (! menuClick)
    {
        juce::Slider::mouseDown (e);
        return;
    }

    openMenuAfterTheClick (*this, onMenu);
}

void ControlFader::mouseDrag (const juce::MouseEvent& e)
{
    if (! menuClick)
        juce::Slider::mouseDrag (e);
}

void ControlFader::mouseUp (const juce::MouseEvent& e)
{
    if (! menuClick)
        juce::Slider::mouseUp (e);
    // Cleared on every release, so the next press decides afresh.
    menuClick = false;
}

void ControlChoice::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isPopupMenu())
    {
        juce::ComboBox::mouseDown (e);
        return;
    }

    openMenuAfterTheClick (*this, onMenu);
}

namespace
{
class ChoiceValue : public juce::AccessibilityTextValueInterface
{
public:
    explicit ChoiceValue (juce::ComboBox& box)
        : combo (box)
    {
    }

    bool isReadOnly() const override { return true; }
    juce::String getCurrentValueAsString() const override { return combo.getText(); }
    void setValueAsString (const juce::String&) override {}

private:
    juce::ComboBox& combo;
};

class ChoiceHandler : public juce::AccessibilityHandler
{
public:
    explicit ChoiceHandler (juce::ComboBox& box)
        : juce::AccessibilityHandler (box, juce::AccessibilityRole::comboBox,
            juce::AccessibilityActions().addAction (juce::AccessibilityActionType::press, [&box]
                                            { box.showPopup(); })
                .addAction (juce::AccessibilityActionType::showMenu, [&box]
                    { box.showPopup(); }),
            { std::make_unique<ChoiceValue> (box) })
        , combo (box)
    {
    }

    juce::AccessibleState getCurrentState() const override
    {
        const auto state = juce::AccessibilityHandler::getCurrentState().withExpandable();
        return combo.isPopupActive() ? state.withExpanded() : state.withCollapsed();
    }

    juce::String getHelp() const override { return combo.getTooltip(); }

private:
    juce::ComboBox& combo;
};
} // namespace

std::unique_ptr<juce::AccessibilityHandler> ControlChoice::createAccessibilityHandler()
{
    return std::make_unique<ChoiceHandler> (*this);
}
