#pragma once
// The standalone window's strip in its title bar: what plays (the audio device, its rate
// and block size, the MIDI inputs), the tempo and a panic button. It changes only when the
// device manager says something changed: no timer of its own.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tav
{
// The tempo as a small text field: typed (a number of beats per minute), or stepped by
// one with the mouse wheel. Only a tempo strictly between 20 and 400 bpm is taken; any
// other entry is refused and the field shows the tempo there is.
class TempoField : public juce::Label
{
public:
    explicit TempoField (juce::Value& tempoToShow);
    ~TempoField() override;

    // Takes a typed text as the tempo when it is one; returns whether it was.
    bool enter (const juce::String& text);

    static juce::String describe (double bpm);

    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel) override;

private:
    void textWasEdited() override;
    void show();

    struct Follower : juce::Value::Listener
    {
        explicit Follower (TempoField& f)
            : field (f)
        {
        }
        void valueChanged (juce::Value&) override { field.show(); }
        TempoField& field;
    };

    juce::Value tempo;
    Follower follower { *this };
};

class StatusStrip : public juce::Component, private juce::ChangeListener
{
public:
    // ownJackType: the device type whose devices have a JACK MIDI input (named
    // jackMidiInput), or null.
    StatusStrip (juce::AudioDeviceManager& devices, juce::Value& tempo, const juce::AudioIODeviceType* ownJackType,
        juce::String jackMidiInput);
    ~StatusStrip() override;

    std::function<void()> onPanic;
    std::function<void()> onShowAudioSettings;

    // The status as it reads now.
    juce::String getStatusText() const { return status.getText(); }
    bool isSettingsButtonShown() const { return settingsButton.isVisible(); }

    // The status line for a device manager: with no device open, the way to choose one.
    static juce::String describe (juce::AudioDeviceManager& devices, const juce::AudioIODeviceType* ownJackType,
        const juce::String& jackMidiInput);
    static constexpr const char* noDeviceText = "No audio device: choose one in Options";

    void resized() override;

    juce::Label status;
    juce::TextButton settingsButton { "Audio/MIDI Settings..." };
    juce::Label tempoLabel { {}, "Tempo" };
    TempoField tempoField;
    juce::TextButton panicButton { "Panic" };

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void refresh();

    juce::AudioDeviceManager& deviceManager;
    const juce::AudioIODeviceType* ownJack;
    juce::String jackMidiName;
};
} // namespace tav
