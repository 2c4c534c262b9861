#include "editor/ControlWidgets.h"

void ControlFader::mouseDown (const juce::MouseEvent& e)
{
    menuClick = e.mods.isPopupMenu();
    if (! menuClick)
    {
        juce::Slider::mouseDown (e);
        return;
    }

    if (onMenu != nullptr)
        onMenu();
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
    menuClick = false;
}

void ControlChoice::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isPopupMenu())
    {
        juce::ComboBox::mouseDown (e);
        return;
    }

    if (onMenu != nullptr)
        onMenu();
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
