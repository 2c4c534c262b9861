#pragma once

// A minimal CLAP host for the tests and the fuzzer: an entry point (linked in or loaded from
// the built Tavik.clap), one plug-in instance from its factory, the extensions it offers, an
// input event list, stereo output buffers, memory streams for the state, and the parameter
// events the plug-in sends out. A test may offer the plug-in more host extensions.

#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavclap
{

// The events of one block, in the order they are added (a host sends them in time order).
class Events
{
public:
    union Event
    {
        clap_event_header_t header;
        clap_event_note_t note;
        clap_event_midi_t midi;
        clap_event_param_value_t param;
        clap_event_transport_t transport;
    };

    Events() { events.reserve (256); }
    // A copy lists its own events.
    Events (const Events& other) : events (other.events) {}
    Events& operator= (const Events& other)
    {
        events = other.events;
        return *this;
    }

    void note (std::uint32_t time, std::uint16_t type, int key, double velocity, int channel = 0)
    {
        Event e {};
        e.note = { header (time, type, sizeof (clap_event_note_t)), -1, 0, (std::int16_t) channel, (std::int16_t) key, velocity };
        events.push_back (e);
    }

    void midi (std::uint32_t time, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
    {
        Event e {};
        e.midi = { header (time, CLAP_EVENT_MIDI, sizeof (clap_event_midi_t)), 0, { b0, b1, b2 } };
        events.push_back (e);
    }

    void param (std::uint32_t time, clap_id id, double value)
    {
        Event e {};
        e.param = { header (time, CLAP_EVENT_PARAM_VALUE, sizeof (clap_event_param_value_t)), id, nullptr, -1, -1, -1, -1, value };
        events.push_back (e);
    }

    // Any event as it stands, for the fuzzer: any type, space, claimed size and time.
    void raw (const Event& e) { events.push_back (e); }

    void clear() { events.clear(); }
    const std::vector<Event>& all() const { return events; }

    clap_input_events_t in { this,
        [] (const clap_input_events_t* l) { return (std::uint32_t) static_cast<const Events*> (l->ctx)->events.size(); },
        [] (const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t*
        {
            const auto& ev = static_cast<const Events*> (l->ctx)->events;
            return i < ev.size() ? &ev[i].header : nullptr;
        } };

private:
    std::vector<Event> events;

    static clap_event_header_t header (std::uint32_t time, std::uint16_t type, std::uint32_t size)
    {
        return { size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0 };
    }
};

// A state stream in memory; `chunk` limits what one call moves, as a host's stream may.
struct Stream
{
    std::vector<std::uint8_t> bytes;
    std::size_t readAt = 0;
    std::size_t chunk = 1000;

    clap_ostream_t out { this, [] (const clap_ostream_t* s, const void* data, std::uint64_t size) -> std::int64_t
        {
            auto& self = *static_cast<Stream*> (s->ctx);
            const auto n = std::min<std::uint64_t> (size, (std::uint64_t) self.chunk);
            const auto* p = static_cast<const std::uint8_t*> (data);
            self.bytes.insert (self.bytes.end(), p, p + n);
            return (std::int64_t) n;
        } };
    clap_istream_t in { this, [] (const clap_istream_t* s, void* data, std::uint64_t size) -> std::int64_t
        {
            auto& self = *static_cast<Stream*> (s->ctx);
            const auto n = std::min<std::uint64_t> ({ size, (std::uint64_t) self.chunk, (std::uint64_t) (self.bytes.size() - self.readAt) });
            if (n > 0)
                std::memcpy (data, self.bytes.data() + self.readAt, n);
            self.readAt += n;
            return (std::int64_t) n;
        } };
};

// A parameter event the plug-in sent: a gesture's begin or end, or a value.
struct Sent
{
    std::uint16_t type;
    clap_id param;
    double value;       // for a value
    std::uint32_t time; // the frame within the block

    bool operator== (const Sent& o) const { return type == o.type && param == o.param && value == o.value; }
};

// Host extensions beyond the parameters', as a test offers them: `get` answers an id with the
// extension or null.
struct MoreExtensions
{
    const void* (*get) (void* context, const char* id) = nullptr;
    void* context = nullptr;
};

// One instance of the plug-in with its extensions.
class Instance
{
public:
    explicit Instance (const clap_plugin_entry_t& e, const char* id = "org.tavik.tavik", MoreExtensions more = {})
        : entry (e), moreExtensions (more)
    {
        sent.reserve (4096);
        entry.init ("");
        factory = static_cast<const clap_plugin_factory_t*> (entry.get_factory (CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr)
            return;
        plugin = factory->create_plugin (factory, &host, id);
        if (plugin == nullptr || ! plugin->init (plugin))
            return;
        params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*> (plugin->get_extension (plugin, CLAP_EXT_STATE));
    }

    ~Instance()
    {
        if (plugin != nullptr)
            plugin->destroy (plugin);
        entry.deinit();
    }

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    bool activate (double rate = 48000.0, std::uint32_t maxFrames = 512)
    {
        left.assign (maxFrames, 0.0f);
        right.assign (maxFrames, 0.0f);
        return plugin->activate (plugin, rate, 1, maxFrames) && plugin->start_processing (plugin);
    }

    // One block of `frames` (no more than activate's maximum) with these events.
    clap_process_status process (std::uint32_t frames, const Events& events)
    {
        float* channels[2] { left.data(), right.data() };
        clap_audio_buffer_t out {};
        out.data32 = channels;
        out.channel_count = 2;
        clap_process_t p {};
        p.steady_time = -1;
        p.frames_count = frames;
        p.audio_outputs = &out;
        p.audio_outputs_count = 1;
        p.in_events = &events.in;
        p.out_events = &outEvents;
        return plugin->process (plugin, &p);
    }

    // params.flush with no input events; what it sends lands in `sent`.
    void flush()
    {
        const Events none;
        params->flush (plugin, &none.in, &outEvents);
    }

    double value (clap_id id) const
    {
        double v = -12345.0;
        params->get_value (plugin, id, &v);
        return v;
    }

    std::vector<std::uint8_t> save() const
    {
        Stream s;
        return state->save (plugin, &s.out) ? s.bytes : std::vector<std::uint8_t> {};
    }

    bool load (const std::vector<std::uint8_t>& bytes)
    {
        Stream s;
        s.bytes = bytes;
        return state->load (plugin, &s.in);
    }

    const void* extension (const char* id) const { return plugin->get_extension (plugin, id); }
    // The context of the host extensions the test offered.
    void* extensionsContext() const { return moreExtensions.context; }

    const clap_plugin_entry_t& entry;
    const clap_plugin_factory_t* factory = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    std::vector<float> left, right;
    int rescans = 0;
    int flushRequests = 0;   // host_params.request_flush
    int processRequests = 0; // host.request_process
    std::vector<Sent> sent;  // the parameter events sent out of process and flush

    // What the plug-in reported of each preset it was asked to load.
    struct PresetReport
    {
        bool failed = false;
        std::uint32_t kind = 0;
        std::string location, loadKey; // "(null)" for a null pointer
        std::string message;
    };
    std::vector<PresetReport> presetReports;

    clap_host_t host { CLAP_VERSION_INIT, this, "Tavik tests", "Tavik", "https://tavik.org", "1",
        [] (const clap_host_t* h, const char* id) -> const void*
        {
            auto& self = *static_cast<Instance*> (h->host_data);
            if (std::strcmp (id, CLAP_EXT_PARAMS) == 0)
                return &self.hostParams;
            if (std::strcmp (id, CLAP_EXT_PRESET_LOAD) == 0)
                return &self.hostPresetLoad;
            return self.moreExtensions.get != nullptr ? self.moreExtensions.get (self.moreExtensions.context, id) : nullptr;
        },
        [] (const clap_host_t*) {}, [] (const clap_host_t* h) { ++static_cast<Instance*> (h->host_data)->processRequests; },
        [] (const clap_host_t*) {} };

private:
    MoreExtensions moreExtensions;
    clap_host_params_t hostParams { [] (const clap_host_t* h, clap_param_rescan_flags) { ++static_cast<Instance*> (h->host_data)->rescans; },
        [] (const clap_host_t*, clap_id, clap_param_clear_flags) {},
        [] (const clap_host_t* h) { ++static_cast<Instance*> (h->host_data)->flushRequests; } };
    clap_output_events_t outEvents { this, [] (const clap_output_events_t* list, const clap_event_header_t* e)
        {
            auto& self = *static_cast<Instance*> (list->ctx);
            if (e->space_id != CLAP_CORE_EVENT_SPACE_ID)
                return false;
            if (e->type == CLAP_EVENT_PARAM_VALUE && e->size >= sizeof (clap_event_param_value_t))
            {
                const auto* v = reinterpret_cast<const clap_event_param_value_t*> (e);
                self.sent.push_back ({ e->type, v->param_id, v->value, e->time });
                return true;
            }
            if ((e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END)
                && e->size >= sizeof (clap_event_param_gesture_t))
            {
                self.sent.push_back ({ e->type, reinterpret_cast<const clap_event_param_gesture_t*> (e)->param_id, 0.0, e->time });
                return true;
            }
            return false;
        } };

    static std::string text (const char* s) { return s != nullptr ? s : "(null)"; }
    clap_host_preset_load_t hostPresetLoad {
        [] (const clap_host_t* h, std::uint32_t kind, const char* location, const char* key, std::int32_t, const char* message)
        { static_cast<Instance*> (h->host_data)->presetReports.push_back ({ true, kind, text (location), text (key), text (message) }); },
        [] (const clap_host_t* h, std::uint32_t kind, const char* location, const char* key)
        { static_cast<Instance*> (h->host_data)->presetReports.push_back ({ false, kind, text (location), text (key), {} }); }
    };
};

} // namespace tavclap
