// The session manager's client against a small session manager of the test's own: an OSC
// server on localhost at a free port, which records what the client sends and sends what a
// session manager would (and what a broken one might).
#include "NsmClient.h"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using tav::NsmClient;

// One argument of a message, as the test writes and compares it.
using Arg = std::variant<std::string, int, float>;

// One message as the fake manager decoded it: its OSC path and its arguments in order. An argument
// of any type other than s, i or f is stored as the string "?" plus its type tag, so a comparison
// against the expected arguments fails visibly instead of silently dropping it.
struct Message
{
    std::string path;
    std::vector<Arg> args;
};

// Renders arguments for failure messages, each with a leading space so the text can follow a path
// or a word directly. For example, {"a", 7} gives " s:'a' i:7".
std::string describe (const std::vector<Arg>& args)
{
    std::string text;
    for (const auto& a : args)
    {
        if (const auto* s = std::get_if<std::string> (&a))
            text += " s:'" + *s + "'";
        else if (const auto* i = std::get_if<int> (&a))
            text += " i:" + std::to_string (*i);
        else
            text += " f:" + std::to_string (std::get<float> (a));
    }
    return text;
}

// Copies sizeof(T) bytes out of the liblo argument into a zero-initialized T rather than
// dereferencing the argument as a T. It is used for int32 and float, which are both 4 bytes.
template <typename T>
T readAs (const lo_arg* arg)
{
    T value {};
    std::memcpy (&value, arg, sizeof value);
    return value;
}

// A UDP OSC server that queues every message it receives, in arrival order. It keeps the source of
// the first message as the address to answer. Nothing runs in the background: messages reach
// onMessage only while next() is receiving.
class FakeSessionManager
{
public:
    FakeSessionManager()
    {
        // A null port lets liblo choose a free one. On failure the server stays null, which ok()
        // reports and every test asserts on before using the manager.
        server = lo_server_new_with_proto (nullptr, LO_UDP, nullptr);
        if (server != nullptr)
            lo_server_add_method (server, nullptr, nullptr, &FakeSessionManager::onMessage, this);
    }

    ~FakeSessionManager()
    {
        if (client != nullptr)
            lo_address_free (client);
        if (server != nullptr)
            lo_server_free (server);
    }

    bool ok() const { return server != nullptr; }

    std::string url() const { return "osc.udp://127.0.0.1:" + std::to_string (lo_server_get_port (server)) + "/"; }

    // The next message the client sent, waiting up to timeoutMs for it.
    std::optional<Message> next (int timeoutMs = 2000)
    {
        // The deadline is fixed once, and the remaining time is recomputed on each pass. A receive
        // that returns without queueing a message therefore cannot stretch the total wait beyond
        // timeoutMs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (received.empty())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            // Datagrams that arrived earlier sit in the socket until this call dispatches them to
            // onMessage.
            lo_server_recv_noblock (server, static_cast<int> (left));
        }
        // First in, first out: a copy of the oldest message is returned and then removed.
        Message m = received.front();
        received.erase (received.begin());
        return m;
    }

    // Sends to the address the client's messages came from, as a session manager does.
    void send (const std::string& path, const std::vector<Arg>& args = {})
    {
        // The client's address is learned only when next() dispatches its first message. A send
        // before that fails here, and the fatal assertion returns from send alone, not from the
        // calling test.
        ASSERT_NE (client, nullptr) << "the client has sent nothing yet";
        lo_message m = lo_message_new();
        for (const auto& a : args)
        {
            if (const auto* s = std::get_if<std::string> (&a))
                lo_message_add_string (m, s->c_str());
            else if (const auto* i = std::get_if<int> (&a))
                lo_message_add_int32 (m, *i);
            else
                lo_message_add_float (m, std::get<float> (a));
        }
        // Sending from the server's own socket makes the reply come from the port in url(), which
        // is the address the client announced to.
        lo_send_message_from (client, server, path.c_str(), m);
        lo_message_free (m);
    }

    // The reply to the announcement. Its third argument is what the client later reports as
    // serverName().
    void welcome() { send ("/reply", { "/nsm/server/announce", "Welcome", "Fake Session Manager", ":server-control:optional-gui:" }); }

private:
    // Returning 0 tells liblo that the message is handled.
    static int onMessage (const char* path, const char* types, lo_arg** argv, int argc, lo_message msg, void* user)
    {
        auto& self = *static_cast<FakeSessionManager*> (user);
        if (self.client == nullptr)
        {
            // The source address belongs to the message, so its host and port are copied into an
            // address the manager owns and frees in its destructor. Only the first sender is
            // remembered.
            lo_address source = lo_message_get_source (msg);
            self.client = lo_address_new (lo_address_get_hostname (source), lo_address_get_port (source));
        }
        Message m { path, {} };
        for (int i = 0; i < argc; ++i)
        {
            // Arguments are aligned to 4 bytes only: read their bytes.
            if (types[i] == 's')
                m.args.emplace_back (std::string (reinterpret_cast<const char*> (argv[i])));
            else if (types[i] == 'i')
                m.args.emplace_back (readAs<std::int32_t> (argv[i]));
            else if (types[i] == 'f')
                m.args.emplace_back (readAs<float> (argv[i]));
            else
                m.args.emplace_back (std::string ("?") + types[i]);
        }
        self.received.push_back (m);
        return 0;
    }

    // Null until construction succeeds; url() and next() assume it is set.
    lo_server server = nullptr;
    lo_address client = nullptr;
    // A vector used as a queue: next() reads and erases from the front.
    std::vector<Message> received;
};

// Takes the next message, fails fatally if none arrives within two seconds, and then compares the
// path and arguments. The expected arguments are variadic so that a braced list containing commas
// passes through the preprocessor; {} means no arguments. The do/while(false) makes the macro a
// single statement, as the if/else in the show and hide test needs.
#define EXPECT_MESSAGE(manager, expectedPath, ...)                                                   \
    do                                                                                               \
    {                                                                                                \
        const auto got = (manager).next();                                                           \
        ASSERT_TRUE (got.has_value()) << "nothing arrived; expected " << (expectedPath);             \
        EXPECT_EQ (got->path, (expectedPath));                                                       \
        const std::vector<Arg> want = __VA_ARGS__;                                                   \
        EXPECT_EQ (got->args, want) << "got" << describe (got->args) << ", want" << describe (want); \
    } while (false)

// A session with one client: what the application's callbacks saw, and what they answer.
struct NsmSession : ::testing::Test
{
    FakeSessionManager manager;
    // Declared after manager, so it is destroyed before the manager it talks to; TearDown also
    // resets it explicitly.
    std::unique_ptr<NsmClient> client;
    fs::path root;

    // What the callbacks recorded. Tests set openSucceeds, saveSucceeds and failureToGive to make
    // a callback refuse with that failure.
    int opens = 0, saves = 0;
    std::string openedPath, openedName, openedId;
    std::vector<bool> guiRequests;
    bool openSucceeds = true, saveSucceeds = true;
    tav::NsmFailure failureToGive;

    void SetUp() override
    {
        ASSERT_TRUE (manager.ok());
        // The process id and the test name keep concurrent runs and different tests in separate
        // folders. remove_all clears anything left by an earlier run that crashed.
        root = fs::temp_directory_path() / ("tavik-nsm-" + std::to_string (getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all (root);
        fs::create_directories (root);
    }

    void TearDown() override
    {
        // The client is destroyed before its folder is removed.
        client.reset();
        fs::remove_all (root);
    }

    tav::NsmCallbacks callbacks()
    {
        tav::NsmCallbacks c;
        // Records what it was asked to open. When openSucceeds is false it hands failureToGive
        // back through failure and returns false, which the client turns into an /error.
        c.open = [this] (const std::string& path, const std::string& name, const std::string& id, tav::NsmFailure& failure)
        {
            ++opens;
            openedPath = path;
            openedName = name;
            openedId = id;
            if (! openSucceeds)
                failure = failureToGive;
            return openSucceeds;
        };
        c.save = [this] (tav::NsmFailure& failure)
        {
            ++saves;
            if (! saveSucceeds)
                failure = failureToGive;
            return saveSucceeds;
        };
        // As the application does: the window changes, and its change is reported.
        c.showGui = [this] (bool visible)
        {
            guiRequests.push_back (visible);
            client->guiShown (visible);
        };
        return c;
    }

    // Connects and takes the announcement and the initial window state off the wire.
    void connect()
    {
        // connect() takes exactly two messages: the announcement and the initial gui_is_hidden, as
        // the first test checks. Taking them off the wire is also what teaches the manager the
        // client's address for later sends.
        client = NsmClient::connect (manager.url(), "tavik", callbacks());
        ASSERT_NE (client, nullptr);
        ASSERT_TRUE (manager.next().has_value());
        ASSERT_TRUE (manager.next().has_value());
    }

    std::string instancePath() const { return (root / "Tavik.nABCD").string(); }

    // Connects, is welcomed and opened, and takes the open's reply off the wire.
    void connectAndOpen()
    {
        connect();
        manager.welcome();
        manager.send ("/nsm/client/open", { instancePath(), "My Song", "Tavik.nABCD" });
        // Returns true once the open request has been handled successfully, and false at the
        // timeout or on a refusal.
        ASSERT_TRUE (client->waitForOpen (2000));
        const auto reply = manager.next();
        ASSERT_TRUE (reply.has_value());
        ASSERT_EQ (reply->path, "/reply");
    }

    // Lets the client answer what the manager sent.
    void pump()
    {
        // The 20 ms sleep gives the datagram time to reach the client's socket. handlePending does
        // not wait for one, as HandlePendingNeverWaitsAndTheSocketShowsWhatArrived shows.
        usleep (20000);
        client->handlePending();
    }

    void expectSilence()
    {
        // A short wait keeps the tests fast. The text after << is evaluated only when the
        // expectation fails, so got is non-empty whenever got->path is read.
        const auto got = manager.next (150);
        EXPECT_FALSE (got.has_value()) << "unexpected " << got->path << describe (got->args);
    }
};

TEST_F (NsmSession, AnnouncesItselfAndReportsItsWindowHidden)
{
    // The executable is announced exactly as given, while the name is "Tavik". The expected
    // announcement carries the name, the capabilities, the executable, the API version 1.1 and the
    // process id.
    client = NsmClient::connect (manager.url(), "/usr/bin/tavik", callbacks());
    ASSERT_NE (client, nullptr);
    EXPECT_MESSAGE (manager, "/nsm/server/announce",
        { "Tavik", ":optional-gui:dirty:", "/usr/bin/tavik", 1, 1, static_cast<int> (getpid()) });
    EXPECT_MESSAGE (manager, "/nsm/client/gui_is_hidden", {});
    EXPECT_FALSE (client->isOpen());
    EXPECT_GE (client->socketFd(), 0);

    // Being welcomed alone does not open anything.
    manager.welcome();
    pump();
    EXPECT_EQ (client->serverName(), "Fake Session Manager");
    EXPECT_EQ (opens, 0);
}

TEST_F (NsmSession, OpenCreatesTheFolderCallsTheApplicationAndReplies)
{
    connect();
    manager.welcome();
    // The parent folder "deeper" does not exist yet, so the client has to create missing parents
    // as well.
    const std::string path = (root / "deeper" / "Tavik.nXYZW").string();
    manager.send ("/nsm/client/open", { path, "Song for Two", "Tavik.nXYZW" });
    ASSERT_TRUE (client->waitForOpen (2000));

    EXPECT_EQ (opens, 1);
    EXPECT_EQ (openedPath, path);
    EXPECT_EQ (openedName, "Song for Two");
    EXPECT_EQ (openedId, "Tavik.nXYZW");
    EXPECT_TRUE (fs::is_directory (path));
    EXPECT_TRUE (client->isOpen());
    EXPECT_EQ (client->clientId(), "Tavik.nXYZW");
    EXPECT_EQ (client->projectPath(), path);
    EXPECT_EQ (client->displayName(), "Song for Two");
    EXPECT_MESSAGE (manager, "/reply", { "/nsm/client/open", "Tavik opened " + path });
    expectSilence();
}

TEST_F (NsmSession, OpenOfAnExistingFolderKeepsItsFiles)
{
    const fs::path folder = instancePath();
    fs::create_directories (folder);
    // An existing instance folder with a state file in it; the open must neither fail nor remove
    // the file.
    std::ofstream (folder / NsmClient::stateFileName) << "state";
    connectAndOpen();
    EXPECT_EQ (opens, 1);
    EXPECT_TRUE (fs::exists (folder / NsmClient::stateFileName));
}

TEST_F (NsmSession, SaveCallsTheApplicationAndReplies)
{
    connectAndOpen();
    manager.send ("/nsm/client/save");
    pump();
    EXPECT_EQ (saves, 1);
    EXPECT_MESSAGE (manager, "/reply", { "/nsm/client/save", "Tavik saved" });
    expectSilence();

    // A second save in a row is handled and answered the same way.
    manager.send ("/nsm/client/save");
    pump();
    EXPECT_EQ (saves, 2);
    EXPECT_MESSAGE (manager, "/reply", { "/nsm/client/save", "Tavik saved" });
}

// Each refusal reaches the session manager as an /error with the protocol's code for it.
TEST_F (NsmSession, RefusalsAnswerWithTheProtocolsErrorCodes)
{
    struct Case
    {
        const char* what;
        bool openFails;
        bool saveFails;
        tav::NsmErrorCode code;
        const char* path; // the request refused
    };
    const Case cases[] = {
        { "a corrupt project", true, false, tav::NsmErrorCode::badProject, "/nsm/client/open" },
        { "an open that cannot create", true, false, tav::NsmErrorCode::createFailed, "/nsm/client/open" },
        { "an open failing without a code", true, false, tav::NsmErrorCode::general, "/nsm/client/open" },
        { "a save failing without a code", false, true, tav::NsmErrorCode::general, "/nsm/client/save" },
        { "a save that cannot be done now", false, true, tav::NsmErrorCode::notNow, "/nsm/client/save" },
    };
    // Each case gets a fresh manager, so its client announces to a new server. The callbacks read
    // openSucceeds, saveSucceeds and failureToGive when they are called, so setting them before
    // connect is enough.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeSessionManager fresh;
        ASSERT_TRUE (fresh.ok());
        openSucceeds = ! c.openFails;
        saveSucceeds = ! c.saveFails;
        failureToGive = { c.code, std::string ("because of ") + c.what };
        client = NsmClient::connect (fresh.url(), "tavik", callbacks());
        ASSERT_NE (client, nullptr);
        ASSERT_TRUE (fresh.next().has_value());
        ASSERT_TRUE (fresh.next().has_value());
        fresh.welcome();
        fresh.send ("/nsm/client/open", { instancePath(), "Song", "Tavik.nABCD" });
        ::testing::internal::CaptureStderr();
        // A refused open ends the wait with false; 300 ms is enough for the successful ones too.
        EXPECT_EQ (client->waitForOpen (300), ! c.openFails);
        if (! c.openFails)
        {
            EXPECT_MESSAGE (fresh, "/reply", { "/nsm/client/open", "Tavik opened " + instancePath() });
            fresh.send ("/nsm/client/save");
            pump();
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE (said.find (std::string ("because of ") + c.what), std::string::npos) << said;
        // The callback's code goes out as an int, and its reason text as the error message.
        EXPECT_MESSAGE (fresh, "/error", { c.path, static_cast<int> (c.code), std::string ("because of ") + c.what });
        EXPECT_EQ (client->isOpen(), ! c.openFails);
        // Reset before fresh goes out of scope at the end of the iteration.
        client.reset();
    }
}

TEST_F (NsmSession, AFolderThatCannotBeCreatedIsRefusedBeforeTheApplicationIsAsked)
{
    // A regular file sits where a parent folder must go, so creating the instance folder beneath
    // it fails.
    std::ofstream (root / "a-file") << "in the way";
    connect();
    manager.welcome();
    manager.send ("/nsm/client/open", { (root / "a-file" / "Tavik.nABCD").string(), "Song", "Tavik.nABCD" });
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE (client->waitForOpen (300));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE (said.find ("cannot create the folder"), std::string::npos) << said;
    EXPECT_EQ (opens, 0);
    const auto got = manager.next();
    ASSERT_TRUE (got.has_value());
    EXPECT_EQ (got->path, "/error");
    // Only the request and the code are checked here, not the wording of the message.
    ASSERT_EQ (got->args.size(), 3u);
    EXPECT_EQ (got->args[0], Arg (std::string ("/nsm/client/open")));
    EXPECT_EQ (got->args[1], Arg (static_cast<int> (tav::NsmErrorCode::createFailed)));
}

TEST_F (NsmSession, RequestsOutOfOrderAreRefused)
{
    connect();
    manager.welcome();
    ::testing::internal::CaptureStderr();
    // A save before any open is refused with noSessionOpen and never reaches the application.
    manager.send ("/nsm/client/save");
    pump();
    EXPECT_EQ (saves, 0);
    EXPECT_MESSAGE (manager, "/error", { "/nsm/client/save", static_cast<int> (tav::NsmErrorCode::noSessionOpen), "Tavik has not been opened in a session yet" });

    // Without the switch capability an instance is opened once.
    manager.send ("/nsm/client/open", { instancePath(), "Song", "Tavik.nABCD" });
    ASSERT_TRUE (client->waitForOpen (2000));
    EXPECT_MESSAGE (manager, "/reply", { "/nsm/client/open", "Tavik opened " + instancePath() });
    // A second open for another instance is refused with notNow, and the first instance stays
    // current.
    manager.send ("/nsm/client/open", { (root / "other").string(), "Other", "Tavik.nOTHR" });
    pump();
    // One capture covers both refusals, so both lines are looked for in the same text.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE (said.find ("refused /nsm/client/save"), std::string::npos) << said;
    EXPECT_NE (said.find ("refused /nsm/client/open"), std::string::npos) << said;
    EXPECT_EQ (opens, 1);
    EXPECT_EQ (client->clientId(), "Tavik.nABCD");
    EXPECT_MESSAGE (manager, "/error", { "/nsm/client/open", static_cast<int> (tav::NsmErrorCode::notNow), "Tavik is already open in " + instancePath() });
}

TEST_F (NsmSession, ShowAndHideReachTheWindowAndItsStateIsReportedOncePerChange)
{
    connectAndOpen();
    struct Step
    {
        const char* request;
        bool visible;
        std::optional<const char*> report; // what the session manager hears back
    };
    // Each request reaches the window callback, but the session manager hears back only when
    // visibility actually changes; repeats produce silence.
    const Step steps[] = {
        { "/nsm/client/show_optional_gui", true, "/nsm/client/gui_is_shown" },
        { "/nsm/client/show_optional_gui", true, std::nullopt },
        { "/nsm/client/hide_optional_gui", false, "/nsm/client/gui_is_hidden" },
        { "/nsm/client/hide_optional_gui", false, std::nullopt },
        { "/nsm/client/show_optional_gui", true, "/nsm/client/gui_is_shown" },
    };
    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE (i);
        manager.send (steps[i].request);
        pump();
        // guiRequests grows on every step, repeats included.
        ASSERT_EQ (guiRequests.size(), i + 1);
        EXPECT_EQ (guiRequests.back(), steps[i].visible);
        if (steps[i].report)
            EXPECT_MESSAGE (manager, *steps[i].report, {});
        else
            expectSilence();
    }

    // The user closing the window is reported the same way.
    client->guiShown (false);
    EXPECT_MESSAGE (manager, "/nsm/client/gui_is_hidden", {});
}

TEST_F (NsmSession, DirtyStateIsSentOncePerChangeAndASaveCleansIt)
{
    connectAndOpen();
    struct Step
    {
        const char* what; // "dirty", "clean" or "save"
        std::vector<const char*> heard;
        bool dirtyAfter;
    };
    // setDirty reports only changes, and the first step is silent because the client starts clean.
    // A save while dirty sends its /reply and then is_clean, in that order; a save while clean
    // sends only the /reply.
    const Step steps[] = {
        { "clean", {}, false },
        { "dirty", { "/nsm/client/is_dirty" }, true },
        { "dirty", {}, true },
        { "clean", { "/nsm/client/is_clean" }, false },
        { "clean", {}, false },
        { "dirty", { "/nsm/client/is_dirty" }, true },
        { "save", { "/reply", "/nsm/client/is_clean" }, false },
        { "save", { "/reply" }, false },
        { "dirty", { "/nsm/client/is_dirty" }, true },
    };
    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE (std::to_string (i) + " " + steps[i].what);
        const std::string what = steps[i].what;
        if (what == "save")
        {
            manager.send ("/nsm/client/save");
            pump();
        }
        else
        {
            client->setDirty (what == "dirty");
        }
        for (const char* path : steps[i].heard)
        {
            const auto got = manager.next();
            ASSERT_TRUE (got.has_value()) << "expected " << path;
            EXPECT_EQ (got->path, path);
        }
        // Every step ends with silence, so any extra report is caught at the step that caused it.
        expectSilence();
        EXPECT_EQ (client->isDirty(), steps[i].dirtyAfter);
    }
}

TEST_F (NsmSession, AServerThatNeverAnswersEndsTheWaitAtItsTimeout)
{
    connect();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (client->waitForOpen (300));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The lower bound allows for timer granularity and the upper bound for a loaded machine; the
    // point is that the wait ends near its timeout.
    EXPECT_GE (waited, 290);
    EXPECT_LT (waited, 1500);
    EXPECT_NE (said.find ("no answer from " + manager.url()), std::string::npos) << said;
    EXPECT_FALSE (client->isOpen());

    // A session that answers but never opens is told apart.
    manager.welcome();
    ::testing::internal::CaptureStderr();
    // After a welcome, a wait that times out is reported differently from one that got no answer
    // at all.
    EXPECT_FALSE (client->waitForOpen (200));
    const std::string saidAgain = ::testing::internal::GetCapturedStderr();
    EXPECT_NE (saidAgain.find ("answered but sent nothing to open"), std::string::npos) << saidAgain;
}

TEST_F (NsmSession, ARefusedAnnouncementEndsTheWaitAtOnce)
{
    connect();
    manager.send ("/error", { "/nsm/server/announce", -3, "Tavik is blacklisted" });
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // The long timeout is deliberate: the wait must end well before it, because the announcement
    // was refused.
    EXPECT_FALSE (client->waitForOpen (5000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_LT (waited, 2000);
    EXPECT_NE (said.find ("refused Tavik: Tavik is blacklisted (code -3)"), std::string::npos) << said;
}

// Messages a broken or hostile sender might send: each is told on stderr, none crashes, the
// requests among them are refused, and the client still opens afterwards.
TEST_F (NsmSession, MessagesWithWrongArgumentsAreReportedAndSurvived)
{
    struct Case
    {
        const char* path;
        std::vector<Arg> args;
        bool refused; // answered with an /error
    };
    // Open and save requests with the wrong arguments are answered with a general /error. All
    // other cases are only reported on stderr.
    const Case cases[] = {
        { "/nsm/client/open", { "only a path" }, true },
        { "/nsm/client/open", { "path", "name", 7 }, true },
        { "/nsm/client/open", { 1, 2, 3 }, true },
        { "/nsm/client/open", { "path", "name", "id", "one too many" }, true },
        { "/nsm/client/save", { 1.5f }, true },
        { "/nsm/client/show_optional_gui", { "now" }, false },
        { "/nsm/client/hide_optional_gui", { 0 }, false },
        { "/reply", {}, false },
        { "/reply", { 3 }, false },
        { "/error", { "/nsm/server/announce" }, false },
        { "/error", { "/nsm/server/announce", "-1", "code as text" }, false },
        { "/nsm/something/else", { "x" }, false },
    };
    connect();
    manager.welcome();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path + describe (c.args));
        ::testing::internal::CaptureStderr();
        manager.send (c.path, c.args);
        pump();
        const std::string said = ::testing::internal::GetCapturedStderr();
        // Every case, refused or not, prints at least one line with this prefix.
        EXPECT_NE (said.find ("tavik: session manager: "), std::string::npos) << "nothing said";
        if (c.refused)
        {
            const auto got = manager.next();
            ASSERT_TRUE (got.has_value());
            EXPECT_EQ (got->path, "/error");
            ASSERT_EQ (got->args.size(), 3u);
            EXPECT_EQ (got->args[0], Arg (std::string (c.path)));
            EXPECT_EQ (got->args[1], Arg (static_cast<int> (tav::NsmErrorCode::general)));
        }
        else
        {
            expectSilence();
        }
    }
    // Packets that are not OSC at all.
    sockaddr_in address {};
    socklen_t length = sizeof address;
    // getsockname gives the client's port. The address is then set to loopback so the datagrams go
    // to this host whatever address the socket was bound to.
    ASSERT_EQ (getsockname (client->socketFd(), reinterpret_cast<sockaddr*> (&address), &length), 0);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const int raw = socket (AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE (raw, 0);
    // Three packets: plain text; an open path with a type tag for three strings but no string
    // data; and three bytes, shorter than any OSC message. The explicit length of 24 keeps the
    // embedded NUL bytes that would otherwise end the string.
    for (const std::string& packet : { std::string ("not OSC"), std::string ("/nsm/client/open\0\0\0\0,sss\0", 24), std::string (3, '\xff') })
    {
        SCOPED_TRACE (describe ({ packet }));
        ::testing::internal::CaptureStderr();
        ASSERT_EQ (sendto (raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*> (&address), sizeof address),
            static_cast<ssize_t> (packet.size()));
        pump();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE (said.find ("tavik: session manager: "), std::string::npos) << "nothing said";
        expectSilence();
    }
    close (raw);

    // None of the malformed messages reached the application's callbacks.
    EXPECT_EQ (opens, 0);
    EXPECT_EQ (saves, 0);
    EXPECT_TRUE (guiRequests.empty());

    // The client still accepts a proper open after all of the above.
    manager.send ("/nsm/client/open", { instancePath(), "Song", "Tavik.nABCD" });
    EXPECT_TRUE (client->waitForOpen (2000));
    EXPECT_EQ (opens, 1);
}

TEST_F (NsmSession, HandlePendingNeverWaitsAndTheSocketShowsWhatArrived)
{
    connect();
    const int fd = client->socketFd();
    pollfd p { fd, POLLIN, 0 };
    // A zero timeout makes poll only check readability, without waiting.
    EXPECT_EQ (poll (&p, 1, 0), 0) << "readable with nothing sent";

    const auto start = std::chrono::steady_clock::now();
    client->handlePending();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    // With nothing pending, handlePending returns at once rather than blocking.
    EXPECT_LT (took, 50);

    manager.welcome();
    EXPECT_EQ (poll (&p, 1, 2000), 1);
    client->handlePending();
    // One handlePending drained the socket completely.
    EXPECT_EQ (poll (&p, 1, 0), 0) << "still readable after the message was answered";
    EXPECT_EQ (client->serverName(), "Fake Session Manager");
}

TEST (NsmEnvironment, NoUrlMeansNoSessionAndNoWord)
{
    // An unset NSM_URL and an empty one are both treated as no session, and neither prints
    // anything.
    for (const char* value : { static_cast<const char*> (nullptr), "" })
    {
        if (value == nullptr)
            unsetenv ("NSM_URL");
        else
            setenv ("NSM_URL", value, 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ (NsmClient::connectFromEnvironment ("tavik", {}), nullptr);
        EXPECT_EQ (::testing::internal::GetCapturedStderr(), "");
    }
    unsetenv ("NSM_URL");
}

TEST (NsmEnvironment, TheUrlInTheEnvironmentIsAnnouncedTo)
{
    FakeSessionManager manager;
    ASSERT_TRUE (manager.ok());
    // NSM_URL is read at the time of the call, so it can be unset straight afterwards and no later
    // test sees it.
    setenv ("NSM_URL", manager.url().c_str(), 1);
    auto client = NsmClient::connectFromEnvironment ("tavik", {});
    unsetenv ("NSM_URL");
    ASSERT_NE (client, nullptr);
    const auto got = manager.next();
    ASSERT_TRUE (got.has_value());
    EXPECT_EQ (got->path, "/nsm/server/announce");
}

TEST (NsmEnvironment, AMalformedUrlIsToldAndLeavesNoClient)
{
    // Missing port, missing host, non-numeric, zero, above 65535, negative and overflowing ports,
    // then the wrong transport and the wrong scheme.
    const char* urls[] = {
        "garbage",
        "osc.udp://",
        "osc.udp://127.0.0.1/",
        "osc.udp://:7000/",
        "osc.udp://127.0.0.1:notaport/",
        "osc.udp://127.0.0.1:0/",
        "osc.udp://127.0.0.1:99999/",
        "osc.udp://127.0.0.1:-5/",
        "osc.udp://127.0.0.1:123456789012345678901234567890/",
        "osc.tcp://127.0.0.1:7000/",
        "http://127.0.0.1:7000/",
    };
    for (const char* url : urls)
    {
        SCOPED_TRACE (url);
        setenv ("NSM_URL", url, 1);
        ::testing::internal::CaptureStderr();
        const auto client = NsmClient::connectFromEnvironment ("tavik", {});
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ (client, nullptr);
        EXPECT_NE (said.find (std::string ("NSM_URL '") + url + "'"), std::string::npos) << said;
        EXPECT_NE (said.find ("running without a session"), std::string::npos) << said;
        // Exactly one line is printed, quoting the URL and saying that the program runs without a
        // session.
        EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;
    }
    unsetenv ("NSM_URL");
}
} // namespace
