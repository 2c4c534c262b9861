// The standalone application object: one window, started with what the command line chose.
#include "StartOptions.h"
#include "TavikWindow.h"

namespace tav
{
StartOptions& startOptions()
{
    static StartOptions options;
    return options;
}

namespace
{
class TavikApp : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        const StartOptions& start = startOptions();
        HostOptions options;
        if (! start.settingsFile.empty())
            options.settingsFile = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (start.settingsFile));
        if (! start.stateFile.empty())
            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (start.stateFile));
        if (! start.jackName.empty())
            options.jackClientName = juce::String (start.jackName);
        options.openAudio = start.openAudio;

        window = std::make_unique<TavikWindow> (options);
        window->setVisible (true);
    }

    void shutdown() override { window = nullptr; }

    void systemRequestedQuit() override
    {
        if (window != nullptr)
            window->getHost().savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
                {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit(); });
        }
        else
        {
            quit();
        }
    }

private:
    std::unique_ptr<TavikWindow> window;
};
} // namespace
} // namespace tav

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new tav::TavikApp();
}
