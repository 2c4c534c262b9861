// A control reached from the keyboard and the menu: Tab focus with a ring, arrow and page
// steps, Return or the menu for the value field, and what a screen reader says of it.
#include "editor/SableEditor.h"
#include "editor/ControllerMenu.h"

#include "instrument/ValueText.h"

namespace
{
// A fader's key steps, as parts of its travel (which follows the parameter's skew).
constexpr double fineStep = 0.01;
constexpr double coarseStep = 0.1;
} // namespace

void SableEditor::Control::makeReachable (juce::AudioProcessorValueTreeState& state)
{
    target = dynamic_cast<juce::RangedAudioParameter*> (state.getParameter (info->id));

    // Named as the host names it ("FILTER Freq"); the help is the tooltip.
    const auto title = juce::String (info->section) + " " + juce::String::fromUTF8 (info->name);
    const auto help = juce::String::fromUTF8 (info->help);
    setTitle (title);

    auto& w = widget();
    w.setTitle (title);
    w.setHelpText (help);
    w.setWantsKeyboardFocus (true);
    w.addKeyListener (this);
    slider.onMenu = [this]
    { showMenu(); };
    combo.onMenu = [this]
    { showMenu(); };

    // A click on a fader leaves the keyboard focus where it was (the on-screen keyboard
    // plays from the computer's keys); Tab brings it to the fader.
    slider.setMouseClickGrabsKeyboardFocus (false);
    // Finer moves with Shift held: the drag follows the mouse's speed, not its position.
    slider.setVelocityModeParameters (0.5, 1, 0.0, true, juce::ModifierKeys::shiftModifier);

    valueField.setJustification (juce::Justification::centred);
    valueField.setFont (juce::Font (11.0f, juce::Font::plain));
    valueField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    valueField.setColour (juce::TextEditor::textColourId, colours::text);
    valueField.setColour (juce::TextEditor::outlineColourId, colours::edge);
    valueField.setColour (juce::TextEditor::focusedOutlineColourId, colours::accent);
    valueField.setColour (juce::TextEditor::highlightColourId, colours::accent.withAlpha ((juce::uint8) 0x40));
    valueField.setColour (juce::TextEditor::highlightedTextColourId, colours::text);
    valueField.setColour (juce::CaretComponent::caretColourId, colours::text);
    valueField.setTitle (title + " value");
    valueField.setHelpText ("Type a value in " + juce::String (info->unit != nullptr && *info->unit != 0 ? info->unit : "its own units")
                            + ", then Return; Escape keeps the value.");
    valueField.onReturnKey = [this]
    { closeValueField (true); };
    valueField.onEscapeKey = [this]
    { closeValueField (false); };
    valueField.onFocusLost = [this]
    { closeValueField (true); };
    addChildComponent (valueField);
}

juce::Component& SableEditor::Control::widget()
{
    if (isCombo())
        return combo;
    return slider;
}

void SableEditor::Control::parentHierarchyChanged()
{
    // While a fader is dragged its value shows beside it, inside the editor's window and
    // scaled with everything else.
    if (! isCombo())
        slider.setPopupDisplayEnabled (getParentComponent() != nullptr, false, getParentComponent());
}

void SableEditor::Control::paintOverChildren (juce::Graphics& g)
{
    if (! hasKeyboardFocus (true))
        return;

    g.setColour (colours::accent);
    g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (1.0f), 5.0f, 1.5f);
}

void SableEditor::Control::focusOfChildComponentChanged (FocusChangeType)
{
    repaint();
}

void SableEditor::Control::showMenu()
{
    auto menu = buildMenu();

    // Opened from the keyboard, the menu gives the focus back to the control when it closes.
    const bool fromKeyboard = widget().hasKeyboardFocus (false);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this),
        [control = juce::Component::SafePointer<Control> (this), fromKeyboard] (int)
        {
            if (control != nullptr && fromKeyboard && ! control->valueField.isVisible() && control->widget().isShowing())
                control->widget().grabKeyboardFocus();
        });
}

juce::PopupMenu SableEditor::Control::buildMenu()
{
    juce::PopupMenu menu;
    addValueEntries (menu);

    if (auto* editor = findParentComponentOfClass<SableEditor>())
    {
        if (editor->controllerBadges != nullptr)
        {
            menu.addSeparator();
            addControllerEntries (menu, editor->processor.controllerLearning, tav::paramIndex (info->id),
                [owner = juce::Component::SafePointer<SableEditor> (editor)]
                {
                    if (owner != nullptr && owner->controllerBadges != nullptr)
                        owner->controllerBadges->refresh();
                });
        }
        menu.addSeparator();
        editor->history.addMenuEntries (menu);
    }
    return menu;
}

void SableEditor::Control::addValueEntries (juce::PopupMenu& menu)
{
    menu.addItem (juce::String::fromUTF8 ("Type a value\xe2\x80\xa6"), target != nullptr, false, [this]
        { openValueField(); });
    menu.addItem ("Default value", target != nullptr, false, [this]
        { setPlain (info->defaultValue); });
}

void SableEditor::Control::openValueField()
{
    if (target == nullptr)
        return;

    const int h = getHeight();
    if (isCombo())
        valueField.setBounds (combo.getBounds());
    else
        valueField.setBounds (0, std::max (0, h - 18), getWidth(), std::min (h, 18));

    valueField.setColour (juce::TextEditor::outlineColourId, colours::edge);
    valueField.setText (juce::String (tav::valueText (*info, target->convertFrom0to1 (target->getValue()))), false);
    valueField.setVisible (true);
    valueField.toFront (false);
    valueField.grabKeyboardFocus();
    valueField.selectAll();
}

void SableEditor::Control::closeValueField (bool apply)
{
    if (! valueField.isVisible())
        return;

    const auto text = valueField.getText();
    if (apply && ! applyText (text) && valueField.hasKeyboardFocus (false))
    {
        // A text that names no value: the field stays, marked, for another try or Escape.
        valueField.setColour (juce::TextEditor::outlineColourId, colours::accent);
        valueField.setColour (juce::TextEditor::focusedOutlineColourId, colours::accent);
        valueField.selectAll();
        valueField.repaint();
        return;
    }

    const bool hadFocus = valueField.hasKeyboardFocus (false);
    valueField.setVisible (false);
    if (hadFocus && widget().isShowing())
        widget().grabKeyboardFocus();
}

bool SableEditor::Control::applyText (const juce::String& text)
{
    float plain = 0.0f;
    if (target == nullptr || ! tav::parseValue (*info, text.toStdString(), plain))
        return false;

    setPlain (plain);
    return true;
}

void SableEditor::Control::setPlain (float plain)
{
    if (target == nullptr)
        return;

    // One gesture: a host records it as a move of the mouse, the editor's history as one step.
    target->beginChangeGesture();
    target->setValueNotifyingHost (target->convertTo0to1 (plain));
    target->endChangeGesture();
}

void SableEditor::Control::step (int direction, bool coarse)
{
    if (isCombo() || ! slider.isEnabled())
        return;

    const auto proportion = slider.valueToProportionOfLength (slider.getValue()) + direction * (coarse ? coarseStep : fineStep);
    const juce::Slider::ScopedDragNotification gesture (slider);
    slider.setValue (slider.proportionOfLengthToValue (juce::jlimit (0.0, 1.0, proportion)), juce::sendNotificationSync);
}

bool SableEditor::Control::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    const auto mods = key.getModifiers();

    if (key.isKeyCode (juce::KeyPress::returnKey) && ! mods.isAnyModifierKeyDown())
    {
        openValueField();
        return true;
    }

    if (key.isKeyCode (juce::KeyPress::F10Key) && mods.isShiftDown())
    {
        showMenu();
        return true;
    }

    if (isCombo() || mods.isCommandDown() || mods.isAltDown())
        return false;

    const auto code = key.getKeyCode();
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey)
        step (1, false);
    else if (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey)
        step (-1, false);
    else if (code == juce::KeyPress::pageUpKey)
        step (1, true);
    else if (code == juce::KeyPress::pageDownKey)
        step (-1, true);
    else
        return false;

    return true;
}
