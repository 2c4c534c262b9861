#pragma once

#include "instrument/Instrument.h"
#include "plugin/ControllerLearning.h"
#include "plugin/ParamTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

// The plug-in object the framework drives: owns the 38 parameters, the keyboard state
// shared with the on-screen keyboard, and the instrument, which it plays through the
// framework's buffers. It is the only code that runs in the audio callback.
class SableProcessor : public juce::AudioProcessor
{
public:
    SableProcessor();
    ~SableProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Restores a stored state as setStateInformation does. Returns an empty text when the
    // block was applied, otherwise one line saying why it was refused (nothing changed then).
    juce::String restoreState (const void* data, int sizeInBytes);

    tav::Instrument instrument;
    juce::AudioProcessorValueTreeState parameters;
    juce::MidiKeyboardState keyboardState;
    std::atomic<float> outputPeak { 0.0f };
    // The instrument's own, under the names the editor and the tests know.
    std::atomic<std::int32_t>& currentProgram = instrument.currentProgram;
    tav::Engine& engine = instrument.engine;
    std::array<std::atomic<float>*, tav::numParams> rawValues {};
    std::vector<float> scratchLeft, scratchRight;
    // The edits made in this instance's editor, kept while the editor is closed and reopened.
    juce::UndoManager undoManager;

    // The controller map as the editor works on it; moves learned controllers' parameters.
    ControllerLearning controllerLearning { instrument, parameters };

private:
    // Keeps a restored state's values, for a moment after the restore, against a host that
    // selects the program the state records again: just before the restore (the program's
    // values, which this processor announced to the host, are then still on their way back)
    // or just after it. Its timer runs on the message thread; the audio thread never sees it.
    class RestoreGuard : private juce::Timer
    {
    public:
        explicit RestoreGuard (SableProcessor& processorToGuard)
            : processor (processorToGuard)
        {
        }
        ~RestoreGuard() override { stopTimer(); }

        void arm();
        void disarm();
        bool isArmed();

    private:
        void timerCallback() override;

        SableProcessor& processor;
        juce::CriticalSection lock;
        std::array<float, tav::numParams> restored {}, programValues {};
        std::array<bool, tav::numParams> watched {};
        bool armed = false, announced = false;
        juce::uint32 armedAtMs = 0;
        juce::int64 blocksAtArm = 0;
    };

    // Blocks rendered so far; the guard lets go once the host has delivered a few.
    std::atomic<juce::int64> blocksProcessed { 0 };
    RestoreGuard restoreGuard { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SableProcessor)
};
