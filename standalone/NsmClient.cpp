/*
 * Speaks the session manager's OSC protocol over UDP through liblo. connect parses the address,
 * opens a socket, announces the application and reports its window hidden. Messages arriving on
 * that socket go to Impl::onMessage, which dispatches them to handlers that open or save through
 * the caller's callbacks and answer with /reply or /error. waitForOpen polls the socket until an
 * open succeeds, the announcement is refused or the time runs out; afterwards handlePending drains
 * waiting messages in bounded batches. Impl holds the state all these paths share: the socket, the
 * manager's address, the open project, and the dirty and GUI flags.
 */
#include "NsmClient.h"

#include <lo/lo.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tav
{
namespace
{
// Everything that goes wrong is told in one line on stderr, and the application goes on
// (without the session when the session cannot be reached).
void report (const std::string& text)
{
    std::fprintf (stderr, "tavik: session manager: %s\n", text.c_str());
}

// Passed to liblo as the server's error handler. Either text may be null, so each one is checked
// before use.
void reportOscError (int number, const char* message, const char* where)
{
    report (std::string ("OSC error ") + std::to_string (number) + ": "
            + (message != nullptr ? message : "") + (where != nullptr ? std::string (" (") + where + ")" : ""));
}

// The session manager's address, "osc.udp://HOST:PORT/". It is read here rather than by the
// OSC library, whose own reader accepts a missing host or an out-of-range port and then sends
// to an address made of whatever its memory held.
bool parseUdpUrl (const std::string& url, std::string& host, std::string& port, std::string& error)
{
    const std::string scheme = "osc.udp://";
    // A url shorter than the scheme also compares unequal and is refused.
    if (url.compare (0, scheme.size(), scheme) != 0)
    {
        error = "NSM_URL '" + url + "' is not an osc.udp:// address";
        return false;
    }
    std::string rest = url.substr (scheme.size());
    const auto slash = rest.find ('/');
    if (slash != std::string::npos)
        rest.resize (slash);
    // rfind splits "[::1]:7770" at its last colon. A colon at position 0 means the host is empty.
    const auto colon = rest.rfind (':');
    if (colon == std::string::npos || colon == 0)
    {
        error = "NSM_URL '" + url + "' has no host and port";
        return false;
    }
    host = rest.substr (0, colon);
    // "[::1]" becomes "::1". A bare "[]" is kept as it is, since its size is not above 2.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr (1, host.size() - 2);
    port = rest.substr (colon + 1);
    long number = 0;
    // The bound is checked before each multiplication, so a long digit string cannot overflow.
    // "70000" ends the loop at 70000 and is caught below. "0", an empty port or a non-digit (which
    // sets -1) are caught below as well.
    for (const char c : port)
    {
        if (c < '0' || c > '9' || number > 65535)
        {
            number = -1;
            break;
        }
        number = number * 10 + (c - '0');
    }
    if (port.empty() || number < 1 || number > 65535)
    {
        error = "NSM_URL '" + url + "' has no valid port";
        return false;
    }
    return true;
}

// The OSC library hands each argument as a pointer into the message, aligned to 4 bytes only:
// read through the bytes, never through its 8-byte-aligned union.
const char* stringArg (const lo_arg* arg) { return reinterpret_cast<const char*> (arg); }

// Copies the bytes, so the 4-byte alignment liblo gives is enough.
int intArg (const lo_arg* arg)
{
    std::int32_t value = 0;
    std::memcpy (&value, arg, sizeof value);
    return value;
}

bool typesAre (const char* types, const char* expected)
{
    return types != nullptr && std::strcmp (types, expected) == 0;
}
} // namespace

struct NsmClient::Impl
{
    lo_server server = nullptr;
    lo_address manager = nullptr;
    std::string url;
    NsmCallbacks callbacks;

    // announced is set when the manager replies to the announcement, refused when it answers it
    // with /error. open becomes true only after a successful open. dirty and guiVisible hold the
    // last state sent to the manager.
    bool announced = false;
    bool refused = false;
    bool open = false;
    bool dirty = false;
    bool guiVisible = false;
    std::string projectPath, displayName, clientId, serverName;

    ~Impl()
    {
        if (manager != nullptr)
            lo_address_free (manager);
        if (server != nullptr)
            lo_server_free (server);
    }

    // A negative result from liblo's send is a failure. The report appends consequence to say what
    // follows from it.
    bool check (int sendResult, const char* path, const char* consequence = "")
    {
        if (sendResult >= 0)
            return true;
        const char* why = lo_address_errstr (manager);
        report (std::string ("cannot send ") + path + " to " + url + ": " + (why != nullptr ? why : "unknown error") + consequence);
        return false;
    }

    bool send (const char* path)
    {
        return check (lo_send_from (manager, server, LO_TT_IMMEDIATE, path, ""), path);
    }

    void reply (const char* path, const std::string& message)
    {
        check (lo_send_from (manager, server, LO_TT_IMMEDIATE, "/reply", "ss", path, message.c_str()), "/reply");
    }

    void refuse (const char* path, const NsmFailure& failure)
    {
        report (std::string ("refused ") + path + ": " + failure.message);
        check (lo_send_from (manager, server, LO_TT_IMMEDIATE, "/error", "sis", path,
                   static_cast<int> (failure.code), failure.message.c_str()),
            "/error");
    }

    bool announce (const std::string& executableName)
    {
        return check (lo_send_from (manager, server, LO_TT_IMMEDIATE, "/nsm/server/announce", "sssiii",
                          applicationName, capabilities, executableName.c_str(), apiVersionMajor,
                          apiVersionMinor, static_cast<int> (getpid())),
            "/nsm/server/announce", "; running without a session");
    }

    // Sends only on a change, so repeated setDirty(true) calls tell the manager once.
    void setDirty (bool value)
    {
        if (value == dirty)
            return;
        dirty = value;
        send (value ? "/nsm/client/is_dirty" : "/nsm/client/is_clean");
    }

    void setGuiVisible (bool value)
    {
        if (value == guiVisible)
            return;
        guiVisible = value;
        send (value ? "/nsm/client/gui_is_shown" : "/nsm/client/gui_is_hidden");
    }

    void onOpen (const char* types, lo_arg** argv)
    {
        const char* path = "/nsm/client/open";
        // The type string is checked first, so argv[0] to argv[2] are known to be strings before
        // they are read.
        if (! typesAre (types, "sss"))
            return refuse (path, { NsmErrorCode::general, std::string ("unexpected arguments '") + types + "' to open" });
        // Without the switch capability a session opens an instance once; another project
        // needs another process.
        if (open)
            return refuse (path, { NsmErrorCode::notNow, "Tavik is already open in " + projectPath });

        const std::string folder = stringArg (argv[0]);
        if (folder.empty())
            return refuse (path, { NsmErrorCode::createFailed, "the session gave an empty path" });
        std::error_code error;
        // The error_code overload does not throw. The is_directory check below covers both a
        // folder that already existed and a creation that failed.
        std::filesystem::create_directories (folder, error);
        if (! std::filesystem::is_directory (folder))
            return refuse (path, { NsmErrorCode::createFailed, "cannot create the folder " + folder + (error ? ": " + error.message() : "") });

        NsmFailure failure;
        // With no open callback set, the open succeeds without loading anything. Otherwise the
        // callback fills failure when it declines.
        if (callbacks.open && ! callbacks.open (folder, stringArg (argv[1]), stringArg (argv[2]), failure))
            return refuse (path, failure);

        // State is set only after every check passed, so a refused open leaves open false and the
        // manager may try again.
        open = true;
        projectPath = folder;
        displayName = stringArg (argv[1]);
        clientId = stringArg (argv[2]);
        reply (path, "Tavik opened " + folder);
        // What was just loaded is what the folder holds.
        setDirty (false);
    }

    void onSave (const char* types)
    {
        const char* path = "/nsm/client/save";
        if (! typesAre (types, ""))
            return refuse (path, { NsmErrorCode::general, std::string ("unexpected arguments '") + types + "' to save" });
        // A save is accepted only with no arguments and after a successful open.
        if (! open)
            return refuse (path, { NsmErrorCode::noSessionOpen, "Tavik has not been opened in a session yet" });
        NsmFailure failure;
        if (callbacks.save && ! callbacks.save (failure))
            return refuse (path, failure);
        reply (path, "Tavik saved");
        // Sends is_clean only if the instance was marked dirty.
        setDirty (false);
    }

    void onShowGui (const char* path, const char* types, bool visible)
    {
        // A show or hide request carrying arguments is only reported; no /error is sent back.
        if (! typesAre (types, ""))
            return report (std::string ("ignored ") + path + " with unexpected arguments '" + types + "'");
        if (callbacks.showGui)
            callbacks.showGui (visible);
    }

    void onReply (const char* types, lo_arg** argv, int argc)
    {
        // types is never null here, and argc is checked before types[0] is read. Only the reply to
        // the announcement matters, and its third argument names the server when it is a string.
        if (argc < 1 || types[0] != 's')
            return report (std::string ("ignored a /reply with unexpected arguments '") + types + "'");
        if (std::strcmp (stringArg (argv[0]), "/nsm/server/announce") != 0)
            return;
        announced = true;
        if (argc >= 3 && types[2] == 's')
            serverName = stringArg (argv[2]);
    }

    void onError (const char* types, lo_arg** argv)
    {
        if (! typesAre (types, "sis"))
            return report (std::string ("ignored an /error with unexpected arguments '") + types + "'");
        const std::string about = stringArg (argv[0]);
        const std::string text = std::string (stringArg (argv[2])) + " (code " + std::to_string (intArg (argv[1])) + ")";
        // Setting refused ends waitForOpen's loop at once.
        if (about == "/nsm/server/announce")
        {
            refused = true;
            return report ("the session manager at " + url + " refused Tavik: " + text);
        }
        report ("the session manager answered " + about + " with an error: " + text);
    }

    // Registered for every path and type. Returning 0 tells liblo that the message was handled.
    // session_is_loaded is accepted silently.
    static int onMessage (const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* user)
    {
        auto& self = *static_cast<Impl*> (user);
        if (types == nullptr)
            types = "";
        const std::string p = path != nullptr ? path : "";
        if (p == "/nsm/client/open")
            self.onOpen (types, argv);
        else if (p == "/nsm/client/save")
            self.onSave (types);
        else if (p == "/nsm/client/show_optional_gui")
            self.onShowGui (path, types, true);
        else if (p == "/nsm/client/hide_optional_gui")
            self.onShowGui (path, types, false);
        else if (p == "/reply")
            self.onReply (types, argv, argc);
        else if (p == "/error")
            self.onError (types, argv);
        else if (p != "/nsm/client/session_is_loaded")
            report ("ignored an unexpected message " + p);
        return 0;
    }
};

std::unique_ptr<NsmClient> NsmClient::connectFromEnvironment (const std::string& executableName,
    NsmCallbacks callbacks)
{
    const char* url = std::getenv ("NSM_URL");
    // Without NSM_URL, or with an empty one, the application is not under a session: null is
    // returned and nothing is reported.
    if (url == nullptr || *url == '\0')
        return nullptr;
    return connect (url, executableName, std::move (callbacks));
}

std::unique_ptr<NsmClient> NsmClient::connect (const std::string& url, const std::string& executableName,
    NsmCallbacks callbacks)
{
    std::string host, port, error;
    if (! parseUdpUrl (url, host, port, error))
    {
        report (error + "; running without a session");
        return nullptr;
    }

    auto impl = std::make_unique<Impl>();
    impl->url = url;
    impl->callbacks = std::move (callbacks);
    // Replies and requests share the socket the announcement leaves from: the session manager
    // tells its clients apart by their return addresses.
    impl->server = lo_server_new_with_proto (nullptr, LO_UDP, reportOscError);
    impl->manager = lo_address_new (host.c_str(), port.c_str());
    // On failure the Impl destructor frees whichever of the two was created.
    if (impl->server == nullptr || impl->manager == nullptr)
    {
        report ("cannot open a socket for " + url + "; running without a session");
        return nullptr;
    }
    // Null path and types make this one handler receive every message.
    lo_server_add_method (impl->server, nullptr, nullptr, &Impl::onMessage, impl.get());

    // A failed send has already been reported; the null result lets the caller run without a
    // session.
    if (! impl->announce (executableName))
        return nullptr;
    // The window is not shown before the session has opened the instance; the session
    // manager learns that right after the announcement.
    impl->send ("/nsm/client/gui_is_hidden");
    return std::unique_ptr<NsmClient> (new NsmClient (std::move (impl)));
}

NsmClient::NsmClient (std::unique_ptr<Impl> i)
    : impl (std::move (i))
{
}

NsmClient::~NsmClient() = default;

bool NsmClient::waitForOpen (int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A zero or negative timeout gives a deadline of now, so the loop exits on its first check.
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs > 0 ? timeoutMs : 0);
    while (! impl->open && ! impl->refused)
    {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (remaining <= 0)
            break;
        // Waits at most the remaining milliseconds. The handlers run inside this call and may set
        // open or refused.
        lo_server_recv_noblock (impl->server, static_cast<int> (remaining));
    }
    if (impl->open)
        return true;
    // A refusal was already reported by onError. The timeout report tells whether the manager
    // answered the announcement at all.
    if (! impl->refused)
        report ("no session opened Tavik within " + std::to_string (timeoutMs) + " ms ("
                + (impl->announced ? "the session manager at " + impl->url + " answered but sent nothing to open"
                                   : "no answer from " + impl->url)
                + ")");
    return false;
}

// Handles up to 64 messages per call and stops earlier once none is waiting.
void NsmClient::handlePending()
{
    // Bounded, so that a flood of messages cannot hold the message thread.
    for (int i = 0; i < 64 && lo_server_recv_noblock (impl->server, 0) > 0; ++i)
    {
    }
}

// Lets the caller watch the socket for readability and then call handlePending.
int NsmClient::socketFd() const { return lo_server_get_socket_fd (impl->server); }

void NsmClient::setDirty (bool dirty) { impl->setDirty (dirty); }

void NsmClient::guiShown (bool visible) { impl->setGuiVisible (visible); }

bool NsmClient::isOpen() const { return impl->open; }
bool NsmClient::isDirty() const { return impl->dirty; }
const std::string& NsmClient::projectPath() const { return impl->projectPath; }
const std::string& NsmClient::displayName() const { return impl->displayName; }
const std::string& NsmClient::clientId() const { return impl->clientId; }
const std::string& NsmClient::serverName() const { return impl->serverName; }
} // namespace tav
