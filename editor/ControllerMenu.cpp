/*
 * Builds a parameter's controller-map menu entries and keeps a small badge on each of the editor's
 * controls. ControllerBadges fills two vectors in step, so index i pairs a control with the badge
 * it added to that control as a child. refresh repositions, raises and retexts every badge from
 * the learning state, and shows a new map message once. The destructor takes each badge off its
 * control, so the controls must still exist when it runs.
 */
#include "editor/ControllerMenu.h"

namespace
{
// The badge sits in the control's top right corner, below its name, clear of the fader's
// thumb (22 pixels wide about the middle of a control at least 49 wide).
constexpr int badgeWidth = 14;
constexpr int badgeHeight = 11;
} // namespace

void addControllerEntries (juce::PopupMenu& menu, ControllerLearning& learning, int param, std::function<void()> changed)
{
    const int controller = learning.controllerFor (param);
    const bool waiting = learning.isLearning (param);

    // The arguments are text, enabled and ticked: while the parameter waits, this entry is ticked
    // and disabled.
    menu.addItem ("Learn controller", ! waiting, waiting, [&learning, param, changed]
        {
            learning.learn (param);
            if (changed)
                changed();
        });
    // Enabled when the parameter has a controller or is waiting for one.
    menu.addItem ("Forget controller", controller >= 0 || waiting, false, [&learning, param, changed]
        {
            learning.forget (param);
            if (changed)
                changed();
        });
    menu.addItem ("Use these controllers in new instances", true, false, [&learning, changed]
        {
            learning.makeDefault();
            if (changed)
                changed();
        });
}

class ControllerBadges::Badge : public juce::Component
{
public:
    Badge() { setInterceptsMouseClicks (false, false); }

    void setText (const juce::String& t)
    {
        // refresh calls this on every timer tick, and an unchanged text skips the repaint.
        if (t == text)
            return;

        text = t;
        setVisible (text.isNotEmpty());
        repaint();
    }

    void paint (juce::Graphics& g) override
    {
        const auto b = getLocalBounds().toFloat();
        g.setColour (colours::accent);
        g.fillRoundedRectangle (b, 3.0f);
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (8.0f, juce::Font::bold));
        // The number alone, or an ellipsis while the control waits: the menu says the rest.
        const auto shown = text.startsWith ("CC ") ? text.substring (3) : juce::String::fromUTF8 ("\xe2\x80\xa6");
        g.drawFittedText (shown, getLocalBounds(), juce::Justification::centred, 1, 0.8f);
    }

    juce::String text;
};

ControllerBadges::ControllerBadges (ControllerLearning& l, const juce::OwnedArray<SableEditor::Control>& all)
    : learning (l)
{
    for (auto* control : all)
    {
        controls.push_back (control);
        auto badge = std::make_unique<Badge>();
        control->addChildComponent (*badge);
        // For a control 60 wide and 200 tall, the badge spans x 46 to 60 and y 14 to 25. A control
        // shorter than 14 puts the badge's top at the control's height.
        badge->setBounds (control->getWidth() - badgeWidth, std::min (control->getHeight(), 14), badgeWidth, badgeHeight);
        badges.push_back (std::move (badge));
    }

    refresh();
}

ControllerBadges::~ControllerBadges()
{

    for (std::size_t i = 0; i < controls.size(); ++i)
    {
        auto* control = controls[i];
        control->removeChildComponent (badges[i].get());
    }
}

juce::String ControllerBadges::badgeText (const SableEditor::Control& control) const
{
    const int param = tav::paramIndex (control.info->id);

    if (learning.isLearning (param))
        return juce::String::fromUTF8 ("learn\xe2\x80\xa6");

    const int controller = learning.controllerFor (param);
    return controller >= 0 ? "CC " + juce::String (controller) : juce::String();
}

void ControllerBadges::refresh()
{
    for (std::size_t i = 0; i < controls.size(); ++i)
    {
        auto* control = controls[i];
        auto& badge = *badges[i];
        badge.setBounds (control->getWidth() - badgeWidth, std::min (control->getHeight(), 14), badgeWidth, badgeHeight);
        // Raised on every refresh, so children added to the control later do not cover it. Passing
        // false leaves keyboard focus alone.
        badge.toFront (false);
        badge.setText (badgeText (*control));
    }

    // A message is shown once per distinct text. Because shownMessage is kept, one that goes empty
    // and comes back unchanged is not shown again.
    if (const auto message = learning.getMessage(); message.isNotEmpty() && message != shownMessage)
    {
        shownMessage = message;
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Controller map", shownMessage);
    }
}

juce::PopupMenu ControllerBadges::menuFor (const SableEditor::Control& control)
{
    juce::PopupMenu menu;
    // Refreshing after an entry updates the badge at once rather than at the next timer tick.
    addControllerEntries (menu, learning, tav::paramIndex (control.info->id), [this] { refresh(); });
    return menu;
}

