// The standalone application object: one window, started with what the command line chose,
// or, under a session manager, with the files and the JACK client name the session gives.
#include "NsmClient.h"
#include "StartOptions.h"
#include "TavikWindow.h"
#include "instrument/StateCodec.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tav
{
StartOptions& startOptions()
{
    static StartOptions options;
    return options;
}

namespace
{
// SIGTERM (how a session manager, or `kill`, ends the application) reaches the message thread
// through a pipe: the handler only writes a byte, and the event loop reads it as it reads the
// display's connection.
int terminationPipe[2] = { -1, -1 };

extern "C" void onTerminationSignal (int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (terminationPipe[1], &byte, 1);
    errno = saved;
}

// The session's files are written only when the session saves: an existing one that cannot
// be read is refused rather than overwritten later with the defaults.
std::string whyUnreadable (const juce::File& settingsFile, const juce::File& stateFile)
{
    if (settingsFile.existsAsFile() && juce::XmlDocument::parse (settingsFile) == nullptr)
        return "the settings file " + settingsFile.getFullPathName().toStdString() + " is not a settings file";
    if (stateFile.exists())
    {
        juce::MemoryBlock data;
        if (! stateFile.loadFileAsData (data))
            return "cannot read " + stateFile.getFullPathName().toStdString();
        StoredState stored;
        if (const auto why = readState (data.getData(), data.getSize(), stored); ! why.empty())
            return "the state file " + stateFile.getFullPathName().toStdString() + " is not a Tavik state: " + why;
    }
    return {};
}

class TavikApp : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        listenForTermination();

        const StartOptions& start = startOptions();
        HostOptions& options = hostOptions;
        if (! start.settingsFile.empty())
            options.settingsFile = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (start.settingsFile));
        if (! start.stateFile.empty())
            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (start.stateFile));
        if (! start.jackName.empty())
            options.jackClientName = juce::String (start.jackName);
        options.openAudio = start.openAudio;

        // A session manager opens the instance before its JACK client exists: the client takes
        // the session's name for it when the device type is made. The session opens an
        // instance once (the client refuses a second open before asking), so this runs in
        // waitForOpen or never.
        NsmCallbacks callbacks;
        callbacks.open = [this] (const std::string& projectPath, const std::string& displayName,
                             const std::string& clientId, NsmFailure& failure)
        {
            const juce::File folder (juce::String::fromUTF8 (projectPath.c_str()));
            if (! folder.hasWriteAccess())
            {
                failure = { NsmErrorCode::createFailed, "cannot write in the folder " + projectPath };
                return false;
            }
            const auto settingsFile = folder.getChildFile (NsmClient::settingsFileName);
            const auto stateFile = folder.getChildFile (NsmClient::stateFileName);
            if (const auto why = whyUnreadable (settingsFile, stateFile); ! why.empty())
            {
                failure = { NsmErrorCode::badProject, why };
                return false;
            }
            hostOptions.settingsFile = settingsFile;
            hostOptions.stateFile = stateFile;
            hostOptions.jackClientName = juce::String::fromUTF8 (clientId.c_str());
            hostOptions.writeOnlyWhenSaved = true;
            newSession = ! settingsFile.existsAsFile() && ! stateFile.exists();
            sessionTitle = juce::String::fromUTF8 (displayName.c_str());
            return true;
        };
        callbacks.save = [this] (NsmFailure& failure)
        { return saveSession (failure); };
        callbacks.showGui = [this] (bool visible)
        {
            if (window != nullptr)
                window->setWindowVisible (visible);
        };

        session = NsmClient::connectFromEnvironment (start.executableName.empty() ? "tavik" : start.executableName,
            std::move (callbacks));
        if (session != nullptr && ! session->waitForOpen (5000))
            session = nullptr;

        window = std::make_unique<TavikWindow> (options);
        if (session == nullptr)
        {
            window->setVisible (true);
            return;
        }

        if (sessionTitle.isNotEmpty())
            window->setName (sessionTitle);
        window->onCloseButton = [this]
        { window->setWindowVisible (false); };
        window->onVisibilityChange = [this] (bool visible)
        {
            if (session != nullptr)
                session->guiShown (visible);
        };
        window->getHost().onChange = [this]
        {
            if (session != nullptr)
                session->setDirty (true);
        };
        juce::LinuxEventLoop::registerFdCallback (session->socketFd(), [this] (int)
            {
            if (session != nullptr)
                session->handlePending(); });

        // A session's new instance starts hidden; a reopened one as it was saved.
        const bool visible = ! newSession && window->getHost().getSettings().getBoolValue (windowVisibleKey, true);
        if (visible)
            window->setWindowVisible (true);
    }

    void shutdown() override
    {
        if (session != nullptr)
        {
            juce::LinuxEventLoop::unregisterFdCallback (session->socketFd());
            session = nullptr;
        }
        window = nullptr;
        if (terminationPipe[0] >= 0)
            juce::LinuxEventLoop::unregisterFdCallback (terminationPipe[0]);
    }

    void systemRequestedQuit() override
    {
        // Under a session only the session's save writes into its folder: quitting keeps
        // what was saved last.
        if (window != nullptr && session == nullptr)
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
    static constexpr const char* windowVisibleKey = "windowVisible";

    bool saveSession (NsmFailure& failure)
    {
        if (window == nullptr)
            return true;
        window->getHost().getSettings().setValue (windowVisibleKey, window->isVisible());
        if (window->saveEverything())
            return true;
        failure = { NsmErrorCode::general, "cannot write Tavik's files in " + session->projectPath() };
        return false;
    }

    void listenForTermination()
    {
        if (terminationPipe[0] >= 0 || ::pipe2 (terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        juce::LinuxEventLoop::registerFdCallback (terminationPipe[0], [this] (int fd)
            {
            char bytes[16];
            while (::read (fd, bytes, sizeof (bytes)) > 0)
            {
            }
            systemRequestedQuit(); });

        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGTERM, &action, nullptr);
    }

    // What the window is made with: the command line's choices, or the session's files.
    HostOptions hostOptions;
    bool newSession = false;
    juce::String sessionTitle;

    std::unique_ptr<NsmClient> session;
    std::unique_ptr<TavikWindow> window;
};
} // namespace
} // namespace tav

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new tav::TavikApp();
}
