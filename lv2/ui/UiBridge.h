#pragma once

// The LV2 editor's model: a processor that never renders, whose parameters mirror the
// plug-in's control ports. The editor works on it as it does in every other format; what it
// changes leaves through the ports (values) and the event input (the on-screen keyboard, the
// program chosen), and what the plug-in reports (port values, the peak, the program it holds)
// comes back in through portEvent.

#include "plugin/SableProcessor.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tav::lv2
{

class UiBridge : private juce::AudioProcessorValueTreeState::Listener,
                 private juce::MidiKeyboardState::Listener,
                 private juce::AudioProcessorListener
{
public:
    // Writes one control port value (index, plain value).
    using WritePort = std::function<void (std::uint32_t, float)>;
    // Writes one MIDI message to the plug-in's event input.
    using WriteMidi = std::function<void (const std::uint8_t*, std::uint32_t)>;
    // Tells the plug-in, through its event input, the program chosen in the editor.
    using WriteProgram = std::function<void (std::int32_t)>;

    // Tells the plug-in, through its event input, a controller map edit made in the editor:
    // learn for a parameter (-1: stop waiting), or forget one.
    using WriteControllerEdit = std::function<void (std::int32_t param, bool learn)>;

    UiBridge (WritePort, WriteMidi, WriteProgram);
    ~UiBridge() override;

    // Where the editor's controller map edits go; without it they stay in the model.
    void setControllerEdits (WriteControllerEdit);

    // What the plug-in reports of its controller map (see the notify port): one controller's
    // entry or a cleared map, or the parameter waiting to learn one. The editor shows it.
    void controllerMapReport (std::int32_t number);
    void learningReport (std::int32_t param);
    // The value a controller gave a parameter: the editor shows it, and the port keeps the
    // host's value until the host or the editor moves it.
    void controllerValueReport (int param, float value);

    // A value the host reports for one of the plug-in's ports.
    void portEvent (std::uint32_t port, float value);

    SableProcessor& processor() { return *model; }

private:
    std::unique_ptr<SableProcessor> model;
    WritePort writePort;
    WriteMidi writeMidi;
    WriteProgram writeProgram;
    int receivingPort = -1; // the port whose reported value is being applied, not echoed
    // The program port's last reported value. Only a change moves the editor's program: a
    // report sent before the plug-in heard the editor's choice does not undo that choice.
    float reportedProgram = -1.0f;

    void parameterChanged (const juce::String& id, float newValue) override;
    void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float velocity) override;

    // A program chosen in the editor writes every port, so it fully defines the sound.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
};

} // namespace tav::lv2
