#pragma once
// A JACK server of the test's own on the dummy driver, under a name no other test uses, and
// small clients of the test's beside the device: a MIDI sender, an audio recorder and a
// timebase master.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace jacktest
{
constexpr int sampleRate = 48000;
constexpr int framesPerCycle = 256;

// Polls until done() holds or the time is up; true when it held.
template <typename Condition>
bool waitFor (Condition done, std::chrono::milliseconds limit = std::chrono::seconds (10))
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;

    while (! done())
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return true;
}

class Server
{
public:
    // Every client this process opens from now on talks to this server.
    Server()
    {
        static int serversStarted = 0;
        name = "tavik-standalone-test-" + std::to_string (getpid()) + "-" + std::to_string (++serversStarted);
        logPath = "/tmp/" + name + ".log";
        unlink (logPath.c_str());
        setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        setenv ("JACK_NO_START_SERVER", "1", 1);

        // The library's complaints while the server starts, and as it goes, are expected.
        jack_set_error_function ([] (const char*) {});
        jack_set_info_function ([] (const char*) {});

        running = launch();
    }

    ~Server()
    {
        stop();
        unlink (logPath.c_str());
    }

    // Asks the server to shut down, as its user would, and waits until it has: it tells its
    // clients and gives its slot of the registry back. A server may yet die on its way out
    // (a client hanging up while the server says goodbye ends it by a broken pipe): its
    // slot is then only given back when a server of the same name starts, so one starts,
    // with no clients, and stops again.
    void stop()
    {
        if (pid <= 0)
            return;

        kill (pid, SIGTERM);
        int status = 0;
        waitpid (pid, &status, 0);
        pid = -1;

        if (WIFSIGNALED (status) && launch())
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    bool isRunning() const { return running; }
    std::string log() const
    {
        std::string text;

        if (auto* file = fopen (logPath.c_str(), "r"))
        {
            char buffer[4096];
            size_t n;

            while ((n = fread (buffer, 1, sizeof (buffer), file)) > 0)
                text.append (buffer, n);

            fclose (file);
        }

        return text;
    }

private:
    // Starts the server under this name; true once it answers.
    bool launch()
    {
        const std::string rate = std::to_string (sampleRate), period = std::to_string (framesPerCycle);

        // Synchronous: each cycle waits for every client (up to the timeout, in ms), so on a
        // busy machine a late cycle delays the stream instead of losing a cycle's MIDI.
        std::vector<std::string> args { "jackd", "--no-realtime", "--sync", "--timeout", "20000", "-n", name, "-d", "dummy", "-r", rate, "-p", period };
        std::vector<char*> argv;

        for (auto& arg : args)
            argv.push_back (arg.data());

        argv.push_back (nullptr);

        // Should this process die without stopping the server, the server is told to stop.
        pid = fork();

        if (pid == 0)
        {
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            const int log = open (logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2 (log, 1);
            dup2 (log, 2);
            execvp ("jackd", argv.data());
            _exit (127);
        }

        return pid > 0 && waitFor ([] {
            jack_status_t status {};
            auto* probe = jack_client_open ("probe", JackNoStartServer, &status);

            if (probe == nullptr)
                return false;

            jack_client_close (probe);
            return true;
        });
    }

    std::string name, logPath;
    pid_t pid = -1;
    bool running = false;
};

// What the sender writes into each cycle while it has cycles left to send.
enum class Traffic
{
    pattern,      // a few notes at fixed frames
    manyNotes,    // more note-ons than a cycle holds
    longMessages, // system-exclusive messages of a thousand bytes, more bytes than a cycle holds
};

struct PatternEvent
{
    int frame;
    unsigned char status, data1, data2;
};

// The first frame, the second, the middle and the last of a 256-frame cycle.
constexpr PatternEvent pattern[] = {
    { 0, 0x90, 60, 100 },
    { 1, 0x90, 64, 90 },
    { 128, 0x91, 67, 80 },
    { 200, 0x80, 60, 0 },
    { 255, 0x90, 72, 1 },
};

constexpr int manyNotesPerCycle = 1500;
constexpr int longMessagesPerCycle = 30;
constexpr int longMessageBytes = 1000;

class Client
{
public:
    explicit Client (const char* wantedName, JackOptions options = JackNullOption)
    {
        jack_status_t status {};
        client = jack_client_open (wantedName, (jack_options_t) (options | JackNoStartServer), &status);

        if (client == nullptr)
            return;

        midiOut = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        audioIn[0] = jack_port_register (client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        audioIn[1] = jack_port_register (client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (client, processCallback, this);
        jack_activate (client);
    }

    ~Client()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    jack_client_t* get() const { return client; }
    std::string name() const { return jack_get_client_name (client); }
    std::string port (const char* shortName) const { return name() + ":" + shortName; }

    bool connect (const std::string& from, const std::string& to) const { return jack_connect (client, from.c_str(), to.c_str()) == 0; }

    // The ports connected to a port of any client, by full name.
    std::vector<std::string> connectionsOf (const std::string& portName) const
    {
        std::vector<std::string> names;

        if (auto* port = jack_port_by_name (client, portName.c_str()))
            if (auto** connected = jack_port_get_all_connections (client, port))
            {
                for (int i = 0; connected[i] != nullptr; ++i)
                    names.push_back (connected[i]);

                jack_free (connected);
            }

        return names;
    }

    bool portExists (const std::string& portName) const
    {
        bool found = false;

        if (auto** ports = jack_get_ports (client, nullptr, nullptr, 0))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                found = found || portName == ports[i];

            jack_free (ports);
        }

        return found;
    }

    void send (Traffic what, int numCycles)
    {
        traffic = what;
        cyclesToSend = numCycles;
    }

    bool doneSending() const { return cyclesToSend.load() == 0; }

    // Tells the transport a tempo from this client's timebase callback; 0 gives the timebase up.
    void beTimebaseMaster (double bpm)
    {
        if (bpm > 0.0)
        {
            tempo = bpm;
            jack_set_timebase_callback (client, 0, timebaseCallback, this);
        }
        else
        {
            jack_release_timebase (client);
        }
    }

    std::atomic<long> eventsSent { 0 };
    std::atomic<int> fewestSentInACycle { 1 << 30 };
    std::atomic<float> lastSample[2] { 0.0f, 0.0f };

private:
    static int processCallback (jack_nframes_t numFrames, void* self) { return static_cast<Client*> (self)->process (numFrames); }

    int process (jack_nframes_t numFrames)
    {
        for (int i = 0; i < 2; ++i)
            lastSample[i] = static_cast<float*> (jack_port_get_buffer (audioIn[i], numFrames))[numFrames - 1];

        auto* midi = jack_port_get_buffer (midiOut, numFrames);
        jack_midi_clear_buffer (midi);

        if (cyclesToSend.load() <= 0)
            return 0;

        int sent = 0;

        if (traffic == Traffic::pattern)
        {
            for (auto& e : pattern)
            {
                const unsigned char bytes[] = { e.status, e.data1, e.data2 };
                sent += jack_midi_event_write (midi, (jack_nframes_t) e.frame, bytes, 3) == 0 ? 1 : 0;
            }
        }
        else if (traffic == Traffic::manyNotes)
        {
            for (int i = 0; i < manyNotesPerCycle; ++i)
            {
                const unsigned char bytes[] = { 0x90, (unsigned char) (i % 128), (unsigned char) (1 + i % 127) };
                const auto frame = (jack_nframes_t) ((long) i * (long) numFrames / manyNotesPerCycle);
                sent += jack_midi_event_write (midi, frame, bytes, 3) == 0 ? 1 : 0;
            }
        }
        else
        {
            unsigned char bytes[longMessageBytes];
            bytes[0] = 0xf0;
            bytes[longMessageBytes - 1] = 0xf7;

            for (int i = 0; i < longMessagesPerCycle; ++i)
            {
                for (int j = 1; j < longMessageBytes - 1; ++j)
                    bytes[j] = (unsigned char) (i % 100);

                sent += jack_midi_event_write (midi, (jack_nframes_t) i, bytes, longMessageBytes) == 0 ? 1 : 0;
            }
        }

        eventsSent += sent;

        if (sent < fewestSentInACycle.load())
            fewestSentInACycle = sent;

        --cyclesToSend;
        return 0;
    }

    static void timebaseCallback (jack_transport_state_t, jack_nframes_t, jack_position_t* position, int, void* self)
    {
        position->valid = JackPositionBBT;
        position->bar = 1;
        position->beat = 1;
        position->tick = 0;
        position->bar_start_tick = 0.0;
        position->beats_per_bar = 4.0f;
        position->beat_type = 4.0f;
        position->ticks_per_beat = 1920.0;
        position->beats_per_minute = static_cast<Client*> (self)->tempo.load();
    }

    jack_client_t* client = nullptr;
    jack_port_t* midiOut = nullptr;
    jack_port_t* audioIn[2] {};
    std::atomic<Traffic> traffic { Traffic::pattern };
    std::atomic<int> cyclesToSend { 0 };
    std::atomic<double> tempo { 0.0 };
};
} // namespace jacktest
