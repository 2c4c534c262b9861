#pragma once
// The standalone as a client of a session manager (the Non/New Session Manager protocol, OSC
// over UDP). When a session manager starts Tavik it puts its address in NSM_URL; Tavik
// announces itself, waits for the session to open it in a folder of its own, then saves there
// when the session saves, shows or hides its window on request, and reports unsaved changes.
//
// Framework-free (std and liblo only). Every member runs on one thread, the application's
// message thread: the callbacks are called from waitForOpen and handlePending, never from
// another thread, and nothing here may be called from the audio thread (it sends on a socket).
#include <functional>
#include <memory>
#include <string>

namespace tav
{
// The codes a refusal carries back to the session manager (the protocol's integers).
enum class NsmErrorCode : int
{
    general = -1,
    noSessionOpen = -6,
    unsavedChanges = -7,
    notNow = -8,
    badProject = -9,   // an existing project was found to be corrupt
    createFailed = -10 // a new project could not be created
};

// What a callback fills in when it refuses: the code and a text the session manager shows.
struct NsmFailure
{
    NsmErrorCode code = NsmErrorCode::general;
    std::string message;
};

struct NsmCallbacks
{
    // The session opens this instance. projectPath is a folder of this instance's own, already
    // created; the application keeps its files in it under fixed names (NsmClient's
    // settingsFileName and stateFileName), loads them when they are there and starts from its
    // defaults when they are not. clientId is the name of the JACK client; displayName is for
    // the window's title. Return false, with failure filled in, to refuse.
    std::function<bool (const std::string& projectPath, const std::string& displayName,
        const std::string& clientId, NsmFailure& failure)>
        open;

    // The session saves: write the settings and the state into the project folder.
    std::function<bool (NsmFailure& failure)> save;

    // The session asks to show (true) or hide (false) the window. The application reports the
    // window's visibility back through NsmClient::guiShown when it has changed.
    std::function<void (bool visible)> showGui;
};

class NsmClient
{
public:
    static constexpr const char* applicationName = "Tavik";
    static constexpr const char* capabilities = ":optional-gui:dirty:";
    static constexpr int apiVersionMajor = 1;
    static constexpr int apiVersionMinor = 1;

    // The files of one instance inside its project folder. The state file holds the same bytes
    // as a state saved from the options menu, so it can be loaded outside the session too.
    static constexpr const char* settingsFileName = "Tavik.settings";
    static constexpr const char* stateFileName = "state.tavik";

    // Null, silently, when NSM_URL is unset or empty: no session manager. Null, with one line
    // on stderr, when NSM_URL cannot be used. Otherwise the client has announced itself (and
    // reported its window as hidden) and waits for the session to open it.
    static std::unique_ptr<NsmClient> connectFromEnvironment (const std::string& executableName,
        NsmCallbacks callbacks);

    // The same for a given address, "osc.udp://HOST:PORT/".
    static std::unique_ptr<NsmClient> connect (const std::string& url,
        const std::string& executableName, NsmCallbacks callbacks);

    ~NsmClient();
    NsmClient (const NsmClient&) = delete;
    NsmClient& operator= (const NsmClient&) = delete;

    // Answers messages until the session has opened this instance (true) or timeoutMs have
    // passed or the session manager has refused the announcement (false, with a line on
    // stderr). The application waits here before it opens its JACK client, whose name the
    // open gives.
    bool waitForOpen (int timeoutMs);

    // Answers whatever has arrived, without waiting.
    void handlePending();

    // The socket messages arrive on: readable when handlePending has something to answer.
    int socketFd() const;

    // Unsaved changes: sends is_dirty or is_clean when the value changes. A successful open
    // or save makes the instance clean.
    void setDirty (bool dirty);

    // The window's visibility: sends gui_is_shown or gui_is_hidden when it changes.
    void guiShown (bool visible);

    bool isOpen() const;
    bool isDirty() const;
    const std::string& projectPath() const;
    const std::string& displayName() const;
    const std::string& clientId() const;
    // The session manager's name, from its answer to the announcement (empty until then).
    const std::string& serverName() const;

    struct Impl;

private:
    explicit NsmClient (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;
};
} // namespace tav
