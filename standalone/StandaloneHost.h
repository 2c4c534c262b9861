#pragma once
// What the standalone application holds besides its window: the settings file, the
// processor, the audio and MIDI devices with the player, and the tempo. Everything a
// session manager needs is chosen before the device opens (the settings file, the state
// file, the JACK client's name) and reachable afterwards (save, open another pair of
// files, a signal when the sound changed since the last save).
#include "StandalonePlayer.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>

namespace tav
{
struct HostOptions
{
    juce::File settingsFile; // none: the user's own, StandaloneHost::defaultSettingsFile()
    juce::File stateFile;    // none: the sound is kept in the settings file's "filterState"
    juce::String jackClientName = "Tavik";
    bool openAudio = true; // false: no audio device until the user chooses one
    // The files belong to a session: they are written by saveEverything() alone, never
    // a few seconds after a change nor when the application quits.
    bool writeOnlyWhenSaved = false;
};

class StandaloneHost : private juce::AudioProcessorListener, private juce::AsyncUpdater, private juce::Value::Listener
{
public:
    explicit StandaloneHost (const HostOptions& options);
    ~StandaloneHost() override;

    // The settings file's options: the application's name, ".settings", the per-user
    // settings folder; saved 3 s after a change.
    static juce::PropertiesFile::Options settingsOptions();
    static juce::File defaultSettingsFile();

    juce::PropertiesFile& getSettings() noexcept { return *settings; }
    juce::AudioProcessor* getProcessor() const noexcept { return processor.get(); }
    const HostOptions& getOptions() const noexcept { return options; }
    // Our own JACK device type when it could be made, else null (the framework's is used).
    const juce::AudioIODeviceType* ownJackType() const noexcept { return ownJack; }

    // The processor's life, as the window's reset needs it: stop playing, delete, create,
    // play again. The processor never changes while the player runs it.
    void createPlugin();
    void deletePlugin();
    void startPlaying();
    void stopPlaying();

    // The sound: to and from the state file, or the settings file's "filterState". Saving
    // returns false when the state file could not be written.
    bool savePluginState();
    void reloadPluginState();
    void saveAudioDeviceState();

    // Writes the sound, the device setup and the tempo and saves the settings file now.
    // Returns false when a file could not be written.
    bool saveEverything();

    // Takes the settings and the sound from another pair of files (a session's): the device
    // setup, the tempo and the sound they hold, the defaults for what they lack. Returns false
    // when the state file exists but could not be read (the sound is then the defaults).
    bool openFrom (const juce::File& settingsFile, const juce::File& stateFile);

    // The sound, the tempo or the device setup changed since the last save or open.
    bool hasUnsavedChanges() const noexcept { return unsaved; }
    // Called on the message thread when the sound or the tempo changes.
    std::function<void()> onChange;

    // The "Options" menu's dialogs.
    void showAudioSettingsDialog();
    void askUserToSaveState();
    void askUserToLoadState();

    void panic() noexcept { player.panic(); }

    // Beats per minute, strictly between 20 and 400; a value outside is refused and the
    // tempo stays as it was.
    juce::Value tempo;

    StandalonePlayer player;
    juce::AudioDeviceManager deviceManager;

private:
    void registerDeviceTypes();
    void openAudioDevices();
    void readTempo();
    void markChanged();
    std::unique_ptr<juce::PropertiesFile> makeSettings (const juce::File& file) const;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void handleAsyncUpdate() override;
    void valueChanged (juce::Value&) override;

    HostOptions options;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::AudioProcessor> processor;
    const juce::AudioIODeviceType* ownJack = nullptr;
    bool shouldMuteInput = true;
    bool unsaved = false;
    std::unique_ptr<juce::FileChooser> stateFileChooser;

    JUCE_DECLARE_NON_COPYABLE (StandaloneHost)
};
} // namespace tav
