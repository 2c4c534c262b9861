/*
 * Builds the strip that sits in the title bar: a status label describing the open audio device and
 * its MIDI inputs, a settings button shown only while no device is open, a tempo field and a panic
 * button. TempoField shares a juce::Value with its owner: typed or wheeled tempos are written to
 * it only when StandalonePlayer::isTempoAccepted agrees, and its Follower redraws the text
 * whenever the value changes from elsewhere. StatusStrip rebuilds its text on every change
 * broadcast from the device manager. The two buttons only call the onPanic and onShowAudioSettings
 * functions the owner sets.
 */
#include "StatusStrip.h"

#include "StandalonePlayer.h"

namespace tav
{
TempoField::TempoField (juce::Value& tempoToShow)
{
    // referTo makes this field share the caller's underlying value, so a setValue here reaches
    // every Value referring to it, and changes made elsewhere reach the follower.
    tempo.referTo (tempoToShow);
    tempo.addListener (&follower);
    // Opens for editing on a single or a double click; with lossOfFocusDiscardsChanges false,
    // clicking away commits the typed text instead of dropping it.
    setEditable (true, true, false);
    setJustificationType (juce::Justification::centred);
    // Drawn as a field, so that it reads as something to type into.
    setColour (juce::Label::outlineColourId, juce::Colours::grey.withAlpha (0.6f));
    setTooltip ("Tempo of the arpeggiator and the echo, above 20 and below 400 bpm; "
                "a rolling JACK transport with a tempo sets its own.");
    // The follower reacts only to later changes, so the current tempo is written here once.
    show();
}

TempoField::~TempoField()
{
    tempo.removeListener (&follower);
}

juce::String TempoField::describe (double bpm)
{
    // A tempo within 0.005 of a whole number shows without decimals, otherwise with two: 120.004
    // gives "120 bpm", 120.5 gives "120.50 bpm".
    const double whole = std::round (bpm);
    return (std::abs (bpm - whole) < 0.005 ? juce::String ((int) whole) : juce::String (bpm, 2)) + " bpm";
}

bool TempoField::enter (const juce::String& text)
{
    // Only the text before the first space is read, so the field's own "132 bpm" reads back as
    // "132"; without a space the whole trimmed text is kept.
    const juce::String number = text.trim().upToFirstOccurrenceOf (" ", false, true).trim();
    // Only digits and dots pass, so a sign, an exponent or letters make the entry refused.
    const bool isNumber = number.isNotEmpty() && number.containsOnly ("0123456789.");
    const double bpm = number.getDoubleValue();
    const bool taken = isNumber && StandalonePlayer::isTempoAccepted (bpm);
    if (taken)
        tempo.setValue (bpm);
    // Runs whether or not the entry was taken: a refused entry reverts to the tempo there is, and
    // an accepted one is reformatted at once ("90.0" becomes "90 bpm") without waiting for the
    // follower's asynchronous call.
    show();
    return taken;
}

void TempoField::textWasEdited()
{
    // The result is dropped because enter has already redrawn the field either way.
    enter (getText());
}

void TempoField::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // A purely horizontal scroll has no vertical delta and changes nothing.
    if (wheel.deltaY == 0.0f)
        return;
    // One bpm per wheel event, whatever its size: 120.5 steps to 121.5. A step out of range is
    // refused, so 399 up gives 400, which is rejected and leaves 399.
    const double bpm = (double) tempo.getValue() + (wheel.deltaY > 0.0f ? 1.0 : -1.0);
    if (StandalonePlayer::isTempoAccepted (bpm))
        tempo.setValue (bpm);
    show();
}

void TempoField::show()
{
    // dontSendNotification keeps this redraw from counting as an edit.
    setText (describe ((double) tempo.getValue()), juce::dontSendNotification);
}

StatusStrip::StatusStrip (juce::AudioDeviceManager& devices, juce::Value& tempo, const juce::AudioIODeviceType* ownJackType,
    juce::String jackMidiInput)
    : tempoField (tempo)
    , deviceManager (devices)
    , ownJack (ownJackType)
    , jackMidiName (std::move (jackMidiInput))
{
    // Clicks between the strip's parts reach the title bar: the window is moved by it.
    setInterceptsMouseClicks (false, true);

    // Long device descriptions may squeeze to 70% width before they are cut short.
    status.setMinimumHorizontalScale (0.7f);
    status.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (status);
    // addChildComponent leaves the button hidden until refresh finds no device.
    addChildComponent (settingsButton);
    settingsButton.onClick = [this]
    {
        if (onShowAudioSettings != nullptr)
            onShowAudioSettings();
    };

    tempoLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (tempoLabel);
    addAndMakeVisible (tempoField);

    panicButton.setTooltip ("All notes and all sound off.");
    panicButton.onClick = [this]
    {
        if (onPanic != nullptr)
            onPanic();
    };
    addAndMakeVisible (panicButton);

    // Listening starts before the first refresh, so no change between the two is missed.
    deviceManager.addChangeListener (this);
    refresh();
}

StatusStrip::~StatusStrip()
{
    deviceManager.removeChangeListener (this);
}

juce::String StatusStrip::describe (juce::AudioDeviceManager& devices, const juce::AudioIODeviceType* ownJackType,
    const juce::String& jackMidiInput)
{
    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
        return noDeviceText;

    juce::StringArray midi;
    // The JACK MIDI input is listed first, and only while the current device type is this
    // application's own JACK type and a name was given.
    if (ownJackType != nullptr && devices.getCurrentDeviceTypeObject() == ownJackType && jackMidiInput.isNotEmpty())
        midi.add (jackMidiInput);
    for (const auto& input : juce::MidiInput::getAvailableDevices())
        if (devices.isMidiInputDeviceEnabled (input.identifier))
            midi.add (input.name);

    // The sample rate is rounded to whole hertz, e.g. "<type>: <device>, 44100 Hz, 256 samples;
    // MIDI: none".
    return device->getTypeName() + ": " + device->getName() + ", "
           + juce::String (juce::roundToInt (device->getCurrentSampleRate())) + " Hz, "
           + juce::String (device->getCurrentBufferSizeSamples()) + " samples; MIDI: "
           + (midi.isEmpty() ? juce::String ("none") : midi.joinIntoString (", "));
}

void StatusStrip::refresh()
{
    const juce::String text = describe (deviceManager, ownJack, jackMidiName);
    status.setText (text, juce::dontSendNotification);
    // The label may cut the text short, so the tooltip carries all of it.
    status.setTooltip (text);
    const bool noDevice = deviceManager.getCurrentAudioDevice() == nullptr;
    // The layout is redone only when the button's visibility flips, since resized takes the
    // button's space from the status label.
    if (settingsButton.isVisible() != noDevice)
    {
        settingsButton.setVisible (noDevice);
        resized();
    }
}

void StatusStrip::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refresh();
}

void StatusStrip::resized()
{
    // Two groups around the middle, where the window's title is written.
    auto area = getLocalBounds().reduced (0, 2);
    // Width 600: middle 300, the left group gets 255, a 90-pixel gap stays free for the title, and
    // the right group gets the remaining 255.
    const int middle = area.getWidth() / 2;
    auto left = area.removeFromLeft (juce::jmax (0, middle - 45));
    area.removeFromLeft (juce::jmin (area.getWidth(), 90));
    auto right = area;

    // The settings button takes at most half of the left group, capped at 150.
    if (settingsButton.isVisible())
        settingsButton.setBounds (left.removeFromRight (juce::jmin (left.getWidth() / 2, 150)).reduced (2, 0));
    status.setBounds (left);

    // The right group fills from its right edge: panic 60, field 80, label 50; any width left over
    // stays empty on its left.
    panicButton.setBounds (right.removeFromRight (juce::jmin (right.getWidth(), 60)).reduced (2, 0));
    tempoField.setBounds (right.removeFromRight (juce::jmin (right.getWidth(), 80)));
    tempoLabel.setBounds (right.removeFromRight (juce::jmin (right.getWidth(), 50)));
}
} // namespace tav
