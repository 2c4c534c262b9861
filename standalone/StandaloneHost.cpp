/*
 * Builds the standalone's pieces in a fixed order (settings file, tempo, processor and its saved
 * sound, device types, MIDI input routing, player, audio device) and tears them down in reverse
 * while writing the settings back. The sound lives either in a separate state file or
 * base64-encoded in the settings' "filterState"; saving, reloading and openFrom choose between the
 * two the same way. Tempo edits and processor changes go through markChanged, which sets unsaved
 * and posts an async update, so onChange runs later on the message thread. saveEverything and
 * openFrom clear unsaved.
 */
#include "StandaloneHost.h"

namespace tav
{
namespace
{
// The settings dialog: the framework's device selector with the audio outputs the
// processor has and the MIDI inputs, keeping to the selector's own height.
class SettingsComponent : public juce::Component
{
public:
    // The selector shows no audio inputs, up to maxOutputs outputs and the MIDI inputs, following
    // the framework selector's argument order.
    SettingsComponent (juce::AudioDeviceManager& deviceManager, int maxOutputs)
        : selector (deviceManager, 0, 0, 0, maxOutputs, true, false, true, false)
    {
        setOpaque (true);
        addAndMakeVisible (selector);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
    }

    void resized() override
    {
        // While this component sets the selector's bounds, isResizing tells childBoundsChanged to
        // ignore the resulting change, so the two resizes cannot chase each other.
        const juce::ScopedValueSetter<bool> scope (isResizing, true);
        selector.setBounds (getLocalBounds());
    }

    void childBoundsChanged (juce::Component* child) override
    {
        // When the selector changes its own height, for example after another device type is
        // chosen, the dialog follows it.
        if (! isResizing && child == &selector)
            setToRecommendedSize();
    }

    // Only the height follows the selector; the width set by the caller stays.
    void setToRecommendedSize() { setSize (getWidth(), selector.getHeight()); }

private:
    juce::AudioDeviceSelectorComponent selector;
    bool isResizing = false;
};
} // namespace

StandaloneHost::StandaloneHost (const HostOptions& optionsToUse)
    : options (optionsToUse)
{
    if (options.jackClientName.isEmpty())
        options.jackClientName = JucePlugin_Name;
    if (options.settingsFile == juce::File())
        options.settingsFile = defaultSettingsFile();
    // The settings must exist before anything below reads from them.
    settings = makeSettings (options.settingsFile);

    readTempo();
    tempo.addListener (this);

    // createPlugin comes before reloadPluginState, which uses the processor without checking for
    // null.
    createPlugin();
    reloadPluginState();

    // The device types must be registered before startPlaying and openAudioDevices first use the
    // device manager.
    registerDeviceTypes();
    deviceManager.addMidiInputDeviceCallback ({}, &player.midiInputs());
    shouldMuteInput = settings->getBoolValue ("shouldMuteInput", true);
    // The player is added as a callback before the device opens, so the device's start prepares
    // the processor.
    startPlaying();
    if (options.openAudio)
        openAudioDevices();

    // What the start restored is what was saved.
    unsaved = false;
}

StandaloneHost::~StandaloneHost()
{
    // Drops a queued update so onChange is not called while the host is being destroyed.
    cancelPendingUpdate();
    tempo.removeListener (this);
    // deletePlugin stops playing first, so the device no longer calls into the processor when it
    // is freed.
    deletePlugin();
    saveAudioDeviceState();
    settings->setValue ("tempo", player.getTempo());
    deviceManager.removeMidiInputDeviceCallback ({}, &player.midiInputs());
    // A session's settings keep only what saveEverything wrote: the pending changes are dropped
    // rather than written.
    if (options.writeOnlyWhenSaved)
        settings->setNeedsToBeSaved (false);
    else
        settings->saveIfNeeded();
}

std::unique_ptr<juce::PropertiesFile> StandaloneHost::makeSettings (const juce::File& file) const
{
    auto o = settingsOptions();
    // A negative delay turns off the timed save, so only an explicit save writes the file.
    if (options.writeOnlyWhenSaved)
        o.millisecondsBeforeSaving = -1;
    return std::make_unique<juce::PropertiesFile> (file, o);
}

juce::PropertiesFile::Options StandaloneHost::settingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = JucePlugin_Name;
    o.filenameSuffix = ".settings";
    o.osxLibrarySubFolder = "Application Support";
#if JUCE_LINUX || JUCE_BSD
    o.folderName = "~/.config";
#else
    o.folderName = "";
#endif
    return o;
}

juce::File StandaloneHost::defaultSettingsFile()
{
    return settingsOptions().getDefaultFile();
}

void StandaloneHost::registerDeviceTypes()
{
    // Added before the device manager is first used, these are its device types: it makes
    // its own only when it has none.
    deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()));

    const bool connectOutputs = settings->getBoolValue ("jackConnectOutputs", true);
    auto jack = makeJackDeviceType (options.jackClientName, player, connectOutputs);
    // Recorded before any replacement: it stays null when our own type could not be made, so
    // ownJackType reports the framework's type as null.
    ownJack = jack.get();
    if (jack == nullptr)
        jack.reset (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    deviceManager.addAudioDeviceType (std::move (jack));
}

void StandaloneHost::openAudioDevices()
{
    const auto savedState = settings->getXmlValue ("audioSetup");
    // Asks the device for as many outputs as the processor's main bus has, or 2 when there is no
    // processor.
    const int outputs = processor != nullptr ? processor->getMainBusNumOutputChannels() : 2;
    // The saved XML picks the device; when it is missing or unusable, the final true lets the
    // manager fall back to its default device.
    deviceManager.initialise (0, outputs, savedState.get(), true);
}

void StandaloneHost::createPlugin()
{
    // The wrapper type is set only around this creation, so processors created elsewhere are not
    // marked as standalone.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    processor.reset (createPluginFilter());
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    processor->disableNonMainBuses();
    // Until the player prepares it for the device, the processor is given 44100 Hz and blocks of
    // 512.
    processor->setRateAndBufferSizeDetails (44100, 512);
    processor->addListener (this);
}

void StandaloneHost::deletePlugin()
{
    stopPlaying();
    if (processor != nullptr)
        processor->removeListener (this);
    // Freed only after stopPlaying, once the player no longer holds it.
    processor = nullptr;
}

void StandaloneHost::startPlaying()
{
    // Adding the player to a running device prepares the processor.
    player.setProcessor (processor.get());
    deviceManager.addAudioCallback (&player);
}

void StandaloneHost::stopPlaying()
{
    deviceManager.removeAudioCallback (&player);
    player.setProcessor (nullptr);
}

bool StandaloneHost::savePluginState()
{
    // With no processor there is nothing to write, and that counts as success.
    if (processor == nullptr)
        return true;
    juce::MemoryBlock data;
    processor->getStateInformation (data);
    if (options.stateFile != juce::File())
        return options.stateFile.replaceWithData (data.getData(), data.getSize());
    settings->setValue ("filterState", data.toBase64Encoding());
    return true;
}

void StandaloneHost::reloadPluginState()
{
    juce::MemoryBlock data;
    if (options.stateFile != juce::File())
    {
        if (options.stateFile.existsAsFile())
            options.stateFile.loadFileAsData (data);
    }
    else
    {
        // An unreadable or empty "filterState" leaves the data empty, so nothing is applied.
        if (! data.fromBase64Encoding (settings->getValue ("filterState")))
            data.reset();
    }
    // When nothing was loaded, the processor keeps the state it already has.
    if (data.getSize() > 0)
        processor->setStateInformation (data.getData(), (int) data.getSize());
}

void StandaloneHost::saveAudioDeviceState()
{
    const auto xml = deviceManager.createStateXml();
    // Started without a device and none chosen since: the stored setup stays for next time.
    if (xml != nullptr || options.openAudio)
        settings->setValue ("audioSetup", xml.get());
    settings->setValue ("shouldMuteInput", shouldMuteInput);
}

bool StandaloneHost::saveEverything()
{
    bool written = savePluginState();
    saveAudioDeviceState();
    settings->setValue ("tempo", player.getTempo());
    // settings->save() is called first, so the settings are written even when the state file
    // failed; both must succeed for true.
    written = settings->save() && written;
    if (written)
        unsaved = false;
    return written;
}

bool StandaloneHost::openFrom (const juce::File& settingsFile, const juce::File& stateFile)
{
    options.settingsFile = settingsFile;
    options.stateFile = stateFile;
    settings = makeSettings (settingsFile);
    shouldMuteInput = settings->getBoolValue ("shouldMuteInput", true);

    // A fresh processor's state is the defaults; what the files hold goes over it.
    bool read = true;
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        std::unique_ptr<juce::AudioProcessor> fresh (createPluginFilter());
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        juce::MemoryBlock defaults;
        fresh->getStateInformation (defaults);
        processor->setStateInformation (defaults.getData(), (int) defaults.getSize());
    }
    // A missing state file falls to reloadPluginState: with a state file named but absent it loads
    // nothing and the defaults stay; with none named it reads "filterState" from the new settings.
    if (stateFile != juce::File() && stateFile.exists())
    {
        juce::MemoryBlock data;
        read = stateFile.loadFileAsData (data);
        // An empty file counts as read but leaves the defaults in place.
        if (read && data.getSize() > 0)
            processor->setStateInformation (data.getData(), (int) data.getSize());
    }
    else
    {
        reloadPluginState();
    }

    readTempo();
    // Opens the device again with the new settings' "audioSetup".
    if (options.openAudio)
        openAudioDevices();
    // Loading the state above set unsaved through the listener; clearing it here also makes the
    // update already queued skip onChange.
    unsaved = false;
    return read;
}

void StandaloneHost::readTempo()
{
    const double stored = settings->getDoubleValue ("tempo", StandalonePlayer::defaultTempo);
    // A stored tempo the player would refuse, or none at all, becomes the default.
    const double bpm = StandalonePlayer::isTempoAccepted (stored) ? stored : StandalonePlayer::defaultTempo;
    player.setTempo (bpm);
    tempo.setValue (bpm);
}

void StandaloneHost::valueChanged (juce::Value&)
{
    const double bpm = tempo.getValue();
    // The tempo read from a settings file is in force already: only the window changes it.
    if (bpm == player.getTempo())
        return;
    if (! player.setTempo (bpm))
    {
        // Refused: the value shows the tempo there is.
        tempo.setValue (player.getTempo());
        return;
    }
    settings->setValue ("tempo", bpm);
    // For example, a change from 120 to 130 is accepted by the player, stored in the settings and
    // marked unsaved.
    markChanged();
}

void StandaloneHost::markChanged()
{
    unsaved = true;
    // Many changes before the message thread runs lead to a single onChange call.
    triggerAsyncUpdate();
}

void StandaloneHost::audioProcessorParameterChanged (juce::AudioProcessor*, int, float) { markChanged(); }

void StandaloneHost::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.programChanged || details.nonParameterStateChanged)
        markChanged();
}

void StandaloneHost::handleAsyncUpdate()
{
    // unsaved is checked again because a save or open may have cleared it after the update was
    // queued.
    if (unsaved && onChange != nullptr)
        onChange();
}

void StandaloneHost::showAudioSettingsDialog()
{
    int maxOutputs = 2;
    // The dialog offers as many outputs as the main output bus's default layout has channels, or 2
    // without a processor.
    if (auto* bus = processor != nullptr ? processor->getBus (false, 0) : nullptr)
        maxOutputs = juce::jmax (0, bus->getDefaultLayout().size());

    auto content = std::make_unique<SettingsComponent> (deviceManager, maxOutputs);
    // The width of 500 stays; setToRecommendedSize replaces the height with the selector's.
    content->setSize (500, 550);
    content->setToRecommendedSize();

    juce::DialogWindow::LaunchOptions o;
    o.content.setOwned (content.release());
    o.dialogTitle = TRANS ("Audio/MIDI Settings");
    o.dialogBackgroundColour = o.content->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    o.escapeKeyTriggersCloseButton = true;
    o.useNativeTitleBar = true;
    o.resizable = false;
    o.launchAsync();
}

namespace
{
juce::File lastStateFile (juce::PropertiesFile& settings)
{
    juce::File f (settings.getValue ("lastStateFile"));
    // Without a remembered path, the chooser starts in the user's documents folder.
    if (f == juce::File())
        f = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    return f;
}
} // namespace

void StandaloneHost::askUserToSaveState()
{
    // The chooser is kept as a member so it outlives the asynchronous launch; a new one replaces
    // any earlier one.
    stateFileChooser = std::make_unique<juce::FileChooser> (TRANS ("Save current state"), lastStateFile (*settings), juce::String());
    const auto flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                       | juce::FileBrowserComponent::warnAboutOverwriting;
    stateFileChooser->launchAsync (flags, [this] (const juce::FileChooser& fc)
        {
            // A cancelled chooser gives an empty file, and nothing is written.
            if (fc.getResult() == juce::File() || processor == nullptr)
                return;
            // The path is remembered even if writing to it then fails.
            settings->setValue ("lastStateFile", fc.getResult().getFullPathName());
            juce::MemoryBlock data;
            processor->getStateInformation (data);
            if (! fc.getResult().replaceWithData (data.getData(), data.getSize()))
                juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon,
                    TRANS ("Error whilst saving"), TRANS ("Couldn't write to the specified file!")); });
}

void StandaloneHost::askUserToLoadState()
{
    stateFileChooser = std::make_unique<juce::FileChooser> (TRANS ("Load a saved state"), lastStateFile (*settings), juce::String());
    const auto flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    stateFileChooser->launchAsync (flags, [this] (const juce::FileChooser& fc)
        {
            if (fc.getResult() == juce::File() || processor == nullptr)
                return;
            settings->setValue ("lastStateFile", fc.getResult().getFullPathName());
            juce::MemoryBlock data;
            // When the file cannot be read, a warning is shown and the processor keeps its current
            // state.
            if (fc.getResult().loadFileAsData (data))
                processor->setStateInformation (data.getData(), (int) data.getSize());
            else
                juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon,
                    TRANS ("Error whilst loading"), TRANS ("Couldn't read from the specified file!")); });
}
} // namespace tav
