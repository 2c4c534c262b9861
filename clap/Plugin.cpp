// The CLAP plug-in around the instrument: notes (CLAP and MIDI dialects), parameter values
// and tempo applied at their sample positions, a stereo output, the 38 parameters with their
// texts, the stored state block every other format reads and writes (with the controller
// map), and the presets a host finds through the discovery factory (clap/Presets.h).
//
// The audio thread (process, flush and reset while active) neither allocates, locks nor
// throws. A host that calls out of order (process before activate, activate twice, destroy
// while active) gets a refusal or a quiet recovery, never a crash; so does a host that calls
// from the wrong thread, when it offers the thread check that tells.
//
// With the framework linked in, the editor (clap/Gui.cpp) adds the gui extension and the
// timer and file descriptor callbacks that drive it; its edits reach the host as gestures and
// values out of the next process or flush.

#include "clap/Presets.h"
#include "clap/Gui.h"
#include "dsp/Lanes.h"
#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"
#include "instrument/ValueText.h"

#include <clap/clap.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace tav::clap
{

namespace
{

constexpr const char* pluginId = "org.tavik.tavik";

// As long as the processor reports its tail: the longest echo and reverb die away in it.
constexpr double tailSeconds = 12.0;

// Without an announced maximum a generous one; longer blocks are rendered in pieces.
constexpr std::uint32_t largestBlock = 1 << 16;

// A state is a few kilobytes; the cap keeps a damaged stream from asking for gigabytes.
constexpr std::size_t maxStateBytes = 1 << 20;

const char* const features[] = { CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_SYNTHESIZER,
    CLAP_PLUGIN_FEATURE_STEREO, nullptr };

const clap_plugin_descriptor_t descriptor {
    CLAP_VERSION_INIT,
    pluginId,
    "Tavik",
    "Tavik",
    "https://tavik.org",
    "",
    "",
    TAVIK_VERSION,
    "Eight-voice polyphonic subtractive synthesizer",
    features
};

void copyText (char* out, std::size_t capacity, const char* text)
{
    if (out == nullptr || capacity == 0)
        return;
    std::size_t n = std::min (capacity - 1, std::strlen (text));
    std::memcpy (out, text, n);
    out[n] = '\0';
}

class Plugin final : public EditorSide
{
public:
    explicit Plugin (const clap_host_t* h) : host (h)
    {
        plugin.desc = &descriptor;
        plugin.plugin_data = this;
        plugin.init = [] (const clap_plugin_t* p) { return self (p).init(); };
        plugin.destroy = [] (const clap_plugin_t* p)
        {
            auto& me = self (p);
            if (me.window != nullptr && editorHooks != nullptr)
                editorHooks->close (me);
            delete &me;
        };
        plugin.activate = [] (const clap_plugin_t* p, double rate, std::uint32_t, std::uint32_t maxFrames)
        { return self (p).onMainThread() && self (p).activate (rate, maxFrames); };
        plugin.deactivate = [] (const clap_plugin_t* p)
        {
            if (self (p).onMainThread())
                self (p).deactivate();
        };
        plugin.start_processing = [] (const clap_plugin_t* p) { return self (p).active; };
        plugin.stop_processing = [] (const clap_plugin_t*) {};
        plugin.reset = [] (const clap_plugin_t* p)
        {
            if (self (p).onAudioThread())
                self (p).reset();
        };
        plugin.process = [] (const clap_plugin_t* p, const clap_process_t* process) { return self (p).process (process); };
        plugin.get_extension = [] (const clap_plugin_t*, const char* id) { return extension (id); };
        plugin.on_main_thread = [] (const clap_plugin_t*) {};

        const auto* table = paramTable();
        for (int i = 0; i < numParams; ++i)
        {
            values[i].store (table[i].defaultValue, std::memory_order_relaxed);
            instrument.setValue (i, table[i].defaultValue);
        }
    }

    clap_plugin_t plugin {};

    static Plugin& self (const clap_plugin_t* p) { return *static_cast<Plugin*> (p->plugin_data); }
    static const void* extension (const char* id);

    bool init()
    {
        if (host != nullptr && host->get_extension != nullptr)
        {
            hostParams = static_cast<const clap_host_params_t*> (host->get_extension (host, CLAP_EXT_PARAMS));
            hostPresetLoad = static_cast<const clap_host_preset_load_t*> (host->get_extension (host, CLAP_EXT_PRESET_LOAD));
            if (hostPresetLoad == nullptr)
                hostPresetLoad = static_cast<const clap_host_preset_load_t*> (host->get_extension (host, CLAP_EXT_PRESET_LOAD_COMPAT));
            threadCheck = static_cast<const clap_host_thread_check_t*> (host->get_extension (host, CLAP_EXT_THREAD_CHECK));
            if (threadCheck != nullptr && (threadCheck->is_main_thread == nullptr || threadCheck->is_audio_thread == nullptr))
                threadCheck = nullptr;
        }
        // The map the player saved as the default, until a state brings its own.
        loadDefaultControllerMap (instrument.controllers);
        return true;
    }

    bool activate (double rate, std::uint32_t maxFrames)
    {
        if (! (rate >= 8000.0 && rate <= 768000.0))
            return false;

        // A second activate without a deactivate starts afresh at the new rate.
        active = false;
        sampleRate = rate;
        const int maxBlock = (int) std::clamp<std::uint32_t> (maxFrames, 1, largestBlock);
        instrument.prepare (sampleRate, maxBlock, Instrument::LongBlocks::inPieces);
        applyValues();
        readyEffects();
        active = true;
        return true;
    }

    void deactivate() { active = false; }

    void reset() noexcept
    {
        if (active)
            instrument.engine.allNotesOff (true);
    }

    clap_process_status process (const clap_process_t* p) noexcept;

    // Parameters.
    bool paramInfo (std::uint32_t index, clap_param_info_t* info) const;
    bool paramValue (clap_id id, double* value) const
    {
        if (id >= (clap_id) numParams || value == nullptr)
            return false;
        *value = (double) values[id].load (std::memory_order_relaxed);
        return true;
    }
    void flush (const clap_input_events_t* in, const clap_output_events_t* out) noexcept;

    // State.
    bool save (const clap_ostream_t* stream) const;
    bool load (const clap_istream_t* stream);

    // A preset a host found through the discovery factory.
    bool loadPreset (std::uint32_t kind, const char* location, const char* loadKey);

    double tail() const { return tailSeconds * sampleRate; }

    // A call from a thread the host says is the wrong one stops a debug build here; a release
    // build ignores the call rather than race the thread it belongs to. Without the host's
    // thread check every call is taken as on its right thread.
    bool onMainThread() const override
    {
        const bool right = threadCheck == nullptr || threadCheck->is_main_thread (host);
        assert (right);
        return right;
    }
    bool onAudioThread() const noexcept
    {
        const bool right = threadCheck == nullptr || threadCheck->is_audio_thread (host);
        assert (right);
        return right;
    }
    // flush runs on the audio thread while active, on the main thread otherwise.
    bool onFlushThread() const noexcept { return active ? onAudioThread() : onMainThread(); }

    // The editor's side.
    const clap_host_t* clapHost() const override { return host; }
    float value (int param) const override
    {
        return param >= 0 && param < numParams ? values[param].load (std::memory_order_relaxed) : 0.0f;
    }
    std::int32_t program() const override { return instrument.currentProgram.load (std::memory_order_relaxed); }
    float level() const override { return outputLevel.load (std::memory_order_relaxed); }
    void edit (const EditorEvent& e) override;
    void chooseProgram (std::int32_t number) override { instrument.currentProgram.store (number, std::memory_order_relaxed); }
    ControllerMap& controllerMap() override { return instrument.controllers; }

private:
    const clap_host_t* host;
    const clap_host_params_t* hostParams = nullptr;
    const clap_host_preset_load_t* hostPresetLoad = nullptr;
    const clap_host_thread_check_t* threadCheck = nullptr;
    Instrument instrument;
    double sampleRate = 0.0;
    bool active = false;

    // The plain value of each parameter as the host sees it; the audio thread takes them all
    // into the instrument at its next block when `valuesPending` says a state or a flush
    // changed them from outside process.
    std::atomic<float> values[numParams];
    std::atomic<bool> valuesPending { false };
    StateElement keptTree;
    bool hasKeptTree = false;

    // Values from outside process (a state, a preset) reach the sound: at once while
    // inactive, else at the next block; the host reads them anew.
    void takeValues (const float* plain)
    {
        for (int i = 0; i < numParams; ++i)
            values[i].store (plain[i], std::memory_order_relaxed);

        if (! active)
        {
            applyValues();
            readyEffects();
        }
        else
            valuesPending.store (true, std::memory_order_release);

        if (hostParams != nullptr && hostParams->rescan != nullptr)
            hostParams->rescan (host, CLAP_PARAM_RESCAN_VALUES);
    }

    // The editor's edits on their way to the host, and the level its lamp shows.
    EditorEvents editorEvents;
    std::atomic<float> outputLevel { 0.0f };

    // The editor's queued edits as the host's output events (its values already taken); the
    // keyboard's notes play when `play` (in process, at the block's start).
    bool sendEditorEvents (const clap_output_events_t* out, bool play) noexcept;

    void applyValues() noexcept
    {
        for (int i = 0; i < numParams; ++i)
            instrument.setValue (i, values[i].load (std::memory_order_relaxed));
    }

    // Off the audio thread: writes the lines of the effects the next blocks switch on, rather
    // than taking them from the process's reserve.
    void readyEffects()
    {
        Settings s {};
        for (int i = 0; i < numParams; ++i)
            s[i] = values[i].load (std::memory_order_relaxed);
        instrument.engine.readyEffectsFor (s);
    }

    // A parameter value event: the value as the parameter takes it (a value that is not a
    // number leaves it as it was). Returns the index, or -1 for an event that names none.
    int takeParamValue (const clap_event_param_value_t& ev) noexcept
    {
        if (ev.param_id >= (clap_id) numParams)
            return -1;
        const int i = (int) ev.param_id;
        const float v = legalValue (paramTable()[i], (float) ev.value, values[i].load (std::memory_order_relaxed));
        values[i].store (v, std::memory_order_relaxed);
        return i;
    }

    void playNote (int status, const clap_event_note_t& ev) noexcept
    {
        if (ev.key < 0 || ev.key > 127)
            return;
        // Velocity in MIDI's seven bits, as every other format receives it, so a note sounds
        // the same from either dialect; a note-on is never silent (a zero would end it).
        int velocity = 0;
        if (status == 0x90)
            velocity = std::isfinite (ev.velocity) ? (int) std::lround (std::clamp (ev.velocity, 0.0, 1.0) * 127.0) : 0;
        const std::uint8_t bytes[3] { (std::uint8_t) (status | std::clamp<int> (ev.channel, 0, 15)), (std::uint8_t) ev.key,
            (std::uint8_t) std::max (status == 0x90 ? 1 : 0, velocity) };
        instrument.dispatch (bytes, 3);
    }

    void handle (const clap_event_header_t* h) noexcept;

    // A mapped controller set a parameter in the instrument: the value becomes the plug-in's
    // own and the host hears of it at the controller's frame.
    void takeControllerMoves (std::uint32_t time, const clap_output_events_t* out) noexcept
    {
        for (int i = 0; i < numParams; ++i)
        {
            const float plain = instrument.controllerMove (i);
            if (std::isnan (plain))
                continue;
            values[i].store (plain, std::memory_order_relaxed);
            instrument.settleControllerMove (i, plain);
            if (out != nullptr && out->try_push != nullptr)
            {
                clap_event_param_value_t ev {};
                ev.header = { sizeof ev, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
                ev.param_id = (clap_id) i;
                ev.note_id = ev.port_index = ev.channel = ev.key = -1;
                ev.value = plain;
                out->try_push (out, &ev.header);
            }
        }
    }
};

void Plugin::handle (const clap_event_header_t* h) noexcept
{
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return;

    switch (h->type)
    {
        case CLAP_EVENT_NOTE_ON:
            if (h->size >= sizeof (clap_event_note_t))
                playNote (0x90, *reinterpret_cast<const clap_event_note_t*> (h));
            break;
        case CLAP_EVENT_NOTE_OFF:
        case CLAP_EVENT_NOTE_CHOKE:
            if (h->size >= sizeof (clap_event_note_t))
                playNote (0x80, *reinterpret_cast<const clap_event_note_t*> (h));
            break;
        case CLAP_EVENT_MIDI:
            if (h->size >= sizeof (clap_event_midi_t))
                instrument.dispatch (reinterpret_cast<const clap_event_midi_t*> (h)->data, 3);
            break;
        case CLAP_EVENT_PARAM_VALUE:
            if (h->size >= sizeof (clap_event_param_value_t))
                if (const int i = takeParamValue (*reinterpret_cast<const clap_event_param_value_t*> (h)); i >= 0)
                    instrument.setValue (i, values[i].load (std::memory_order_relaxed));
            break;
        case CLAP_EVENT_TRANSPORT:
        {
            const auto* t = reinterpret_cast<const clap_event_transport_t*> (h);
            if (h->size >= sizeof (clap_event_transport_t) && (t->flags & CLAP_TRANSPORT_HAS_TEMPO) != 0)
                instrument.setTempo (t->tempo);
            break;
        }
        default:
            break;
    }
}

clap_process_status Plugin::process (const clap_process_t* p) noexcept
{
    if (! active || p == nullptr || ! onAudioThread())
        return CLAP_PROCESS_ERROR;

    dsp::ScopedFlushDenormals flushDenormals;

    if (valuesPending.exchange (false, std::memory_order_acquire))
        applyValues();

    sendEditorEvents (p->out_events, true);

    if (p->transport != nullptr && (p->transport->flags & CLAP_TRANSPORT_HAS_TEMPO) != 0)
        instrument.setTempo (p->transport->tempo);

    // Without a stereo output the block is rendered into the instrument's scratch and dropped.
    float* left = nullptr;
    float* right = nullptr;
    if (p->audio_outputs_count >= 1 && p->audio_outputs != nullptr && p->audio_outputs[0].data32 != nullptr)
    {
        const auto& out = p->audio_outputs[0];
        if (out.channel_count >= 1)
            left = out.data32[0];
        if (out.channel_count >= 2)
            right = out.data32[1];
        p->audio_outputs[0].constant_mask = 0;
    }

    instrument.beginBlock (left, right, (int) std::min<std::uint32_t> (p->frames_count, INT32_MAX));

    if (const auto* in = p->in_events; in != nullptr && in->size != nullptr && in->get != nullptr)
    {
        const std::uint32_t n = in->size (in);
        for (std::uint32_t k = 0; k < n; ++k)
        {
            const clap_event_header_t* h = in->get (in, k);
            if (h == nullptr)
                continue;
            instrument.renderUntil (h->time);
            handle (h);
            if (h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_MIDI)
                takeControllerMoves (h->time, p->out_events);
        }
    }

    instrument.endBlock();
    outputLevel.store (instrument.peak(), std::memory_order_relaxed);
    return CLAP_PROCESS_CONTINUE;
}

bool Plugin::sendEditorEvents (const clap_output_events_t* out, bool play) noexcept
{
    const bool canSend = out != nullptr && out->try_push != nullptr;
    bool anyValue = false;
    EditorEvent e;
    while (editorEvents.pop (e))
    {
        if (e.kind == EditorEvent::midi)
        {
            if (play)
                instrument.dispatch (e.bytes, 3);
            continue;
        }

        if (e.param >= (std::uint32_t) numParams)
            continue;

        if (e.kind == EditorEvent::value)
        {
            anyValue = true;
            if (play)
                instrument.setValue ((int) e.param, values[e.param].load (std::memory_order_relaxed));
            if (canSend)
            {
                clap_event_param_value_t v {};
                v.header = { sizeof v, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
                v.param_id = e.param;
                v.note_id = -1;
                v.port_index = -1;
                v.channel = -1;
                v.key = -1;
                v.value = (double) e.plain;
                out->try_push (out, &v.header);
            }
        }
        else if (canSend)
        {
            clap_event_param_gesture_t g {};
            g.header = { sizeof g, 0, CLAP_CORE_EVENT_SPACE_ID,
                (std::uint16_t) (e.kind == EditorEvent::gestureBegin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END), 0 };
            g.param_id = e.param;
            out->try_push (out, &g.header);
        }
    }
    return anyValue;
}

void Plugin::edit (const EditorEvent& e)
{
    if (e.kind != EditorEvent::midi)
    {
        if (e.param >= (std::uint32_t) numParams)
            return;
        if (e.kind == EditorEvent::value)
            values[e.param].store (legalValue (paramTable()[e.param], e.plain, values[e.param].load (std::memory_order_relaxed)),
                std::memory_order_relaxed);
    }

    // A full queue loses the event, not the value, which the host reads back as it stands.
    EditorEvent queued = e;
    if (queued.kind == EditorEvent::value)
        queued.plain = values[e.param].load (std::memory_order_relaxed);
    editorEvents.push (queued);

    // The host calls process or flush soon, active or not.
    if (hostParams != nullptr && hostParams->request_flush != nullptr)
        hostParams->request_flush (host);
    else if (host != nullptr && host->request_process != nullptr)
        host->request_process (host);
}

void Plugin::flush (const clap_input_events_t* in, const clap_output_events_t* out) noexcept
{
    if (! onFlushThread())
        return;

    // The editor's values, like the host's, reach the instrument at the next block (or
    // activate); its notes are dropped, with no block to play them in.
    bool changed = sendEditorEvents (out, false);

    if (in == nullptr || in->size == nullptr || in->get == nullptr)
    {
        if (changed)
            valuesPending.store (true, std::memory_order_release);
        return;
    }

    // Values only: they reach the instrument at the next block (or activate).
    const std::uint32_t n = in->size (in);
    for (std::uint32_t k = 0; k < n; ++k)
    {
        const clap_event_header_t* h = in->get (in, k);
        if (h != nullptr && h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_PARAM_VALUE
            && h->size >= sizeof (clap_event_param_value_t))
            changed |= takeParamValue (*reinterpret_cast<const clap_event_param_value_t*> (h)) >= 0;
    }

    if (changed)
        valuesPending.store (true, std::memory_order_release);
}

bool Plugin::paramInfo (std::uint32_t index, clap_param_info_t* info) const
{
    if (index >= (std::uint32_t) numParams || info == nullptr)
        return false;

    const auto& row = paramTable()[index];
    *info = {};
    // A parameter's id is its row in the table, which never changes: the row is the key of
    // the processor's parameters and the LV2 plug-in's ports alike.
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (row.choices != nullptr)
        info->flags |= CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM;
    else if (std::strcmp (row.unit, "st") == 0)
        info->flags |= CLAP_PARAM_IS_STEPPED;
    copyText (info->name, sizeof info->name, row.name);
    copyText (info->module, sizeof info->module, row.section);
    info->min_value = row.minValue;
    info->max_value = row.maxValue;
    info->default_value = row.defaultValue;
    return true;
}

bool Plugin::save (const clap_ostream_t* stream) const
{
    if (stream == nullptr || stream->write == nullptr)
        return false;

    float plain[numParams];
    for (int i = 0; i < numParams; ++i)
        plain[i] = values[i].load (std::memory_order_relaxed);

    // A tree with only its root writes as a state written from nothing does.
    StateElement tree;
    tree.tag = "Tavik";
    if (hasKeptTree)
        tree = keptTree;
    writeControllerMap (instrument.controllers, tree);
    const auto block = writeState (plain, instrument.currentProgram.load (std::memory_order_relaxed), &tree);

    // A stream may take fewer bytes than it is offered.
    for (std::size_t done = 0; done < block.size();)
    {
        const std::int64_t n = stream->write (stream, block.data() + done, block.size() - done);
        if (n <= 0)
            return false;
        done += (std::size_t) n;
    }
    return true;
}

bool Plugin::load (const clap_istream_t* stream)
{
    if (stream == nullptr || stream->read == nullptr)
        return false;

    std::vector<std::uint8_t> block;
    std::uint8_t chunk[4096];
    for (;;)
    {
        const std::int64_t n = stream->read (stream, chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (block.size() + (std::size_t) n > maxStateBytes)
            return false;
        block.insert (block.end(), chunk, chunk + n);
    }

    StoredState stored;
    if (! readState (block.data(), block.size(), stored).empty())
        return false;

    const auto* table = paramTable();
    float plain[numParams];
    for (int i = 0; i < numParams; ++i)
        plain[i] = legalValue (table[i], stored.values[i], table[i].defaultValue);
    instrument.currentProgram.store (stored.program, std::memory_order_relaxed);

    // The map is the instrument's, written back from it with every state; entries this
    // version cannot use are skipped.
    readControllerMap (stored.tree, instrument.controllers);
    writeControllerMap (ControllerMap(), stored.tree);
    keptTree = std::move (stored.tree);
    hasKeptTree = true;
    takeValues (plain);
    return true;
}

bool Plugin::loadPreset (std::uint32_t kind, const char* location, const char* loadKey)
{
    PresetSound sound;
    if (auto why = readPreset (kind, location, loadKey, sound); ! why.empty())
    {
        if (hostPresetLoad != nullptr && hostPresetLoad->on_error != nullptr)
            hostPresetLoad->on_error (host, kind, location, loadKey, 0, why.c_str());
        return false;
    }

    // A factory program as a program change selects it; a preset file's values as the
    // editor applies a user preset, the current program left as it is.
    if (sound.program >= 0)
        instrument.selectProgram (sound.program, sound.values);
    takeValues (sound.values);

    if (hostPresetLoad != nullptr && hostPresetLoad->loaded != nullptr)
        hostPresetLoad->loaded (host, kind, location, sound.program >= 0 ? loadKey : nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// The extensions.

const clap_plugin_note_ports_t notePorts {
    [] (const clap_plugin_t*, bool isInput) -> std::uint32_t { return isInput ? 1 : 0; },
    [] (const clap_plugin_t*, std::uint32_t index, bool isInput, clap_note_port_info_t* info)
    {
        if (! isInput || index != 0 || info == nullptr)
            return false;
        *info = {};
        info->id = 0;
        info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
        info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
        copyText (info->name, sizeof info->name, "Notes");
        return true;
    }
};

const clap_plugin_audio_ports_t audioPorts {
    [] (const clap_plugin_t*, bool isInput) -> std::uint32_t { return isInput ? 0 : 1; },
    [] (const clap_plugin_t*, std::uint32_t index, bool isInput, clap_audio_port_info_t* info)
    {
        if (isInput || index != 0 || info == nullptr)
            return false;
        *info = {};
        info->id = 0;
        copyText (info->name, sizeof info->name, "Output");
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        info->channel_count = 2;
        info->port_type = CLAP_PORT_STEREO;
        info->in_place_pair = CLAP_INVALID_ID;
        return true;
    }
};

const clap_plugin_params_t params {
    [] (const clap_plugin_t*) -> std::uint32_t { return numParams; },
    [] (const clap_plugin_t* p, std::uint32_t index, clap_param_info_t* info) { return Plugin::self (p).paramInfo (index, info); },
    [] (const clap_plugin_t* p, clap_id id, double* value) { return Plugin::self (p).paramValue (id, value); },
    [] (const clap_plugin_t*, clap_id id, double value, char* out, std::uint32_t capacity)
    {
        if (id >= (clap_id) numParams || out == nullptr || capacity == 0)
            return false;
        copyText (out, capacity, valueText (paramTable()[id], (float) value).c_str());
        return true;
    },
    [] (const clap_plugin_t*, clap_id id, const char* text, double* value)
    {
        float v = 0.0f;
        if (id >= (clap_id) numParams || text == nullptr || value == nullptr || ! parseValue (paramTable()[id], text, v))
            return false;
        *value = (double) v;
        return true;
    },
    [] (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) { Plugin::self (p).flush (in, out); }
};

const clap_plugin_state_t state {
    [] (const clap_plugin_t* p, const clap_ostream_t* stream) { return Plugin::self (p).onMainThread() && Plugin::self (p).save (stream); },
    [] (const clap_plugin_t* p, const clap_istream_t* stream) { return Plugin::self (p).onMainThread() && Plugin::self (p).load (stream); }
};

const clap_plugin_latency_t latency { [] (const clap_plugin_t*) -> std::uint32_t { return 0; } };

const clap_plugin_tail_t tailExtension { [] (const clap_plugin_t* p) -> std::uint32_t
    { return (std::uint32_t) std::min (Plugin::self (p).tail(), (double) INT32_MAX); } };

const clap_plugin_render_t render {
    [] (const clap_plugin_t*) { return false; },
    [] (const clap_plugin_t*, clap_plugin_render_mode) { return true; }
};

const clap_plugin_preset_load_t presetLoad { [] (const clap_plugin_t* p, std::uint32_t kind, const char* location, const char* loadKey)
    { return Plugin::self (p).loadPreset (kind, location, loadKey); } };

const void* Plugin::extension (const char* id)
{
    if (id == nullptr)
        return nullptr;
    if (std::strcmp (id, CLAP_EXT_NOTE_PORTS) == 0)
        return &notePorts;
    if (std::strcmp (id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &audioPorts;
    if (std::strcmp (id, CLAP_EXT_PARAMS) == 0)
        return &params;
    if (std::strcmp (id, CLAP_EXT_STATE) == 0)
        return &state;
    if (std::strcmp (id, CLAP_EXT_LATENCY) == 0)
        return &latency;
    if (std::strcmp (id, CLAP_EXT_TAIL) == 0)
        return &tailExtension;
    if (std::strcmp (id, CLAP_EXT_RENDER) == 0)
        return &render;
    if (std::strcmp (id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp (id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0)
        return &presetLoad;
    if (editorHooks != nullptr)
    {
        if (std::strcmp (id, CLAP_EXT_GUI) == 0)
            return editorHooks->gui;
        if (std::strcmp (id, CLAP_EXT_TIMER_SUPPORT) == 0)
            return editorHooks->timer;
        if (std::strcmp (id, CLAP_EXT_POSIX_FD_SUPPORT) == 0)
            return editorHooks->fd;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The factory and the entry point.

const clap_plugin_factory_t factory {
    [] (const clap_plugin_factory_t*) -> std::uint32_t { return 1; },
    [] (const clap_plugin_factory_t*, std::uint32_t index) { return index == 0 ? &descriptor : nullptr; },
    [] (const clap_plugin_factory_t*, const clap_host_t* host, const char* id) -> const clap_plugin_t*
    {
        if (host == nullptr || id == nullptr || std::strcmp (id, pluginId) != 0 || ! clap_version_is_compatible (host->clap_version))
            return nullptr;
        auto* p = new (std::nothrow) Plugin (host);
        return p != nullptr ? &p->plugin : nullptr;
    }
};

} // namespace

EditorSide& editorSide (const clap_plugin_t* p) { return Plugin::self (p); }

// Set by the editor's registration when it is linked in.
const EditorHooks* editorHooks = nullptr;

} // namespace tav::clap

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry {
    CLAP_VERSION_INIT,
    [] (const char*) { return true; },
    [] () {},
    [] (const char* id) -> const void*
    {
        if (id == nullptr)
            return nullptr;
        if (std::strcmp (id, CLAP_PLUGIN_FACTORY_ID) == 0)
            return &tav::clap::factory;
        if (std::strcmp (id, CLAP_PRESET_DISCOVERY_FACTORY_ID) == 0 || std::strcmp (id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT) == 0)
            return tav::clap::presetDiscoveryFactory();
        return nullptr;
    }
};
