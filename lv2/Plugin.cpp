#include "lv2/Plugin.h"
#include "dsp/Lanes.h"
#include "instrument/ValueText.h"
#include "presets/Presets.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace tav::lv2
{

namespace
{

// Denormal results are flushed to zero for the duration of a run(): neither the engine nor
// the effects guard against them themselves.
using FlushDenormals = dsp::ScopedFlushDenormals;

// The instrument's scratch holds at least this many frames; longer blocks than the host
// announced are rendered in pieces of the scratch length.
constexpr int smallestScratch = 64;

std::uint32_t bitsOf (float x)
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof b);
    return b;
}

bool sameBits (float a, float b) { return bitsOf (a) == bitsOf (b); }

// Calls `f (key, type, value, valueSize)` for each property of an object whose body (with
// its header) is `size` bytes long; a property is read only when it lies wholly inside it.
template <typename F>
void forEachProperty (const LV2_Atom_Object_Body* body, std::uint32_t size, F&& f)
{
    std::uint32_t offset = sizeof (LV2_Atom_Object_Body);

    while (offset + sizeof (LV2_Atom_Property_Body) <= size)
    {
        const auto* prop = reinterpret_cast<const LV2_Atom_Property_Body*> (reinterpret_cast<const std::uint8_t*> (body) + offset);
        const std::uint32_t valueSize = prop->value.size;

        if (valueSize > size - offset - sizeof (LV2_Atom_Property_Body))
            return;

        f (prop->key, prop->value.type, static_cast<const void*> (prop + 1), valueSize);
        offset += (std::uint32_t) sizeof (LV2_Atom_Property_Body) + lv2_atom_pad_size (valueSize);
    }
}

} // namespace

Plugin::Plugin (double rate, int announcedMaxBlock, LV2_URID_Map& map)
    : sampleRate (rate), maxBlock (std::max (smallestScratch, announcedMaxBlock))
{
    auto m = [&map] (const char* uri) { return map.map (map.handle, uri); };
    uris.atomBlank = m (LV2_ATOM__Blank);
    uris.atomObject = m (LV2_ATOM__Object);
    uris.atomSequence = m (LV2_ATOM__Sequence);
    uris.atomFloat = m (LV2_ATOM__Float);
    uris.atomDouble = m (LV2_ATOM__Double);
    uris.atomInt = m (LV2_ATOM__Int);
    uris.atomLong = m (LV2_ATOM__Long);
    uris.atomString = m (LV2_ATOM__String);
    uris.midiEvent = m (LV2_MIDI__MidiEvent);
    uris.timePosition = m (LV2_TIME__Position);
    uris.timeBpm = m (LV2_TIME__beatsPerMinute);
    uris.stateString = m (stateStringUri);
    uris.program = m (programUri);
    uris.learnController = m (learnControllerUri);
    uris.forgetController = m (forgetControllerUri);
    uris.atomUrid = m (LV2_ATOM__URID);
    uris.patchSet = m (LV2_PATCH__Set);
    uris.patchProperty = m (LV2_PATCH__property);
    uris.patchValue = m (LV2_PATCH__value);
    uris.patchGet = m (LV2_PATCH__Get);
    uris.controllerMap = m (controllerMapUri);
    for (int i = 0; i < numParams; ++i)
        uris.parameter[i] = m ((std::string (pluginUri) + "#" + paramTable()[i].id).c_str());
    lv2_atom_forge_init (&forge, &map);
    std::fill (std::begin (reportedMap), std::end (reportedMap), (std::int8_t) -1);

    // The bank is built here, on the host's thread, never first in run().
    bankSize = (std::int32_t) presets().size();

    const auto* table = paramTable();
    for (int i = 0; i < numParams; ++i)
    {
        values[i].store (table[i].defaultValue, std::memory_order_relaxed);
        controls[i] = &lastPort[i];
    }

    instrument.prepare (sampleRate, maxBlock, Instrument::LongBlocks::inPieces);
    loadDefaultControllerMap (instrument.controllers);
}

void Plugin::connect (std::uint32_t port, void* data)
{
    if (port < (std::uint32_t) numParams)
    {
        connected[port] = data != nullptr;
        controls[port] = data != nullptr ? static_cast<const float*> (data) : &lastPort[port];
        controlsCurrent = false;
    }
    else if (port == midiInPort)
        midiIn = static_cast<const LV2_Atom_Sequence*> (data);
    else if (port == leftOutPort || port == rightOutPort)
        outputs[port - leftOutPort] = static_cast<float*> (data);
    else if (port == peakPort)
        peakOut = static_cast<float*> (data);
    else if (port == programPort)
        programOut = static_cast<float*> (data);
    else if (port == notifyPort)
        notifyOut = static_cast<LV2_Atom_Sequence*> (data);
}

void Plugin::activate()
{
    // Like a host's prepare: voices, held notes and effect tails start afresh; parameters,
    // program and tempo stay.
    instrument.prepare (sampleRate, maxBlock, Instrument::LongBlocks::inPieces);
    readyEffects();
}

void Plugin::readyEffects()
{
    // An effect the first blocks switch on gets its lines written here rather than from the
    // process's reserve, which a session starting many instances with it on would empty.
    // The ports as the host has set them so far, and the values they would replace.
    Settings ports {}, kept {};
    for (int i = 0; i < numParams; ++i)
    {
        kept[i] = value (i);
        ports[i] = connected[i] ? *controls[i] : kept[i];
    }
    engine.readyEffectsFor (kept);
    engine.readyEffectsFor (ports);
}

bool Plugin::portTakesOver (int i, float port) const
{
    if (portSeen[i] && sameBits (port, lastPort[i]))
        return false;

    // After a restore, a port still at its default is one the host holds no value for.
    return ! adoptPort[i] || ! sameBits (port, paramTable()[i].defaultValue);
}

void Plugin::readControls()
{
    // Most blocks move no port: one comparison of bits per port finds that.
    std::uint32_t moved = 0;
#pragma GCC unroll 8
    for (int i = 0; i < numParams; ++i)
        moved |= bitsOf (*controls[i]) ^ bitsOf (lastPort[i]);

    if (moved == 0 && controlsCurrent)
        return;

    const auto* table = paramTable();

    for (int i = 0; i < numParams; ++i)
    {
        const float port = *controls[i];

        // A port read before that still holds the same bits leaves its parameter as it is.
        if (controlsCurrent && sameBits (port, lastPort[i]))
            continue;

        float v = values[i].load (std::memory_order_relaxed);

        if (connected[i])
        {
            if (portTakesOver (i, port))
            {
                // A value that is not a number leaves the parameter as it was.
                v = legalValue (table[i], port, v);
                values[i].store (v, std::memory_order_relaxed);
            }

            lastPort[i] = port;
            portSeen[i] = true;
            adoptPort[i] = false;
        }

        instrument.setValue (i, v);
    }

    controlsCurrent = true;
}

void Plugin::readPosition (const LV2_Atom_Object_Body* body, std::uint32_t size)
{
    forEachProperty (body, size, [this] (LV2_URID key, LV2_URID type, const void* v, std::uint32_t valueSize)
        {
            if (key != uris.timeBpm)
                return;

            double bpm = 0.0;

            if (type == uris.atomFloat && valueSize == sizeof (float))
                bpm = (double) *static_cast<const float*> (v);
            else if (type == uris.atomDouble && valueSize == sizeof (double))
                bpm = *static_cast<const double*> (v);
            else if (type == uris.atomInt && valueSize == sizeof (std::int32_t))
                bpm = (double) *static_cast<const std::int32_t*> (v);
            else if (type == uris.atomLong && valueSize == sizeof (std::int64_t))
                bpm = (double) *static_cast<const std::int64_t*> (v);

            // Tempi out of range, and values that are not numbers, keep the last one.
            instrument.setTempo (bpm);
        });
}

void Plugin::readPatchSet (const LV2_Atom_Object_Body* body, std::uint32_t size)
{
    // The editor names one of its properties and a whole number; anything else is not for us.
    LV2_URID property = 0;
    bool hasValue = false;
    std::int32_t number = -1;

    forEachProperty (body, size, [&] (LV2_URID key, LV2_URID type, const void* v, std::uint32_t valueSize)
        {
            if (key == uris.patchProperty && type == uris.atomUrid && valueSize == sizeof (LV2_URID))
                property = *static_cast<const LV2_URID*> (v);
            else if (key == uris.patchValue && type == uris.atomInt && valueSize == sizeof (std::int32_t))
            {
                number = *static_cast<const std::int32_t*> (v);
                hasValue = true;
            }
        });

    if (! hasValue || property == 0)
        return;

    if (property == uris.program)
        readProgramChoice (number);
    else if (property == uris.learnController && number >= -1 && number < numParams)
        instrument.controllers.learn (number);
    else if (property == uris.forgetController && number >= 0 && number < numParams)
    {
        if (instrument.controllers.learningParameter() == number)
            instrument.controllers.learn (-1);
        instrument.controllers.forget (number);
    }
}

void Plugin::takeControllerMoves()
{
    for (int i = 0; i < numParams; ++i)
    {
        const float plain = instrument.controllerMove (i);

        if (! std::isnan (plain))
        {
            values[i].store (plain, std::memory_order_relaxed);
            instrument.settleControllerMove (i, plain);
            valueToReport[i] = true;
        }
    }
}

namespace
{
// One event: its time and header, the object's body, two properties of eight-byte values.
constexpr std::uint32_t reportBytes = 16 + 8 + 24 + 24;
} // namespace

bool Plugin::openReport (LV2_URID property, LV2_Atom_Forge_Frame& object)
{
    if (forge.offset + reportBytes > forge.size)
        return false;

    lv2_atom_forge_frame_time (&forge, 0);
    lv2_atom_forge_object (&forge, &object, 0, uris.patchSet);
    lv2_atom_forge_key (&forge, uris.patchProperty);
    lv2_atom_forge_urid (&forge, property);
    lv2_atom_forge_key (&forge, uris.patchValue);
    return true;
}

bool Plugin::reportOne (LV2_URID property, std::int32_t number)
{
    LV2_Atom_Forge_Frame object;
    if (! openReport (property, object))
        return false;
    lv2_atom_forge_int (&forge, number);
    lv2_atom_forge_pop (&forge, &object);
    return true;
}

bool Plugin::reportValue (LV2_URID property, float value)
{
    LV2_Atom_Forge_Frame object;
    if (! openReport (property, object))
        return false;
    lv2_atom_forge_float (&forge, value);
    lv2_atom_forge_pop (&forge, &object);
    return true;
}

void Plugin::reportControllers()
{
    if (notifyOut == nullptr)
        return;

    // The host gives the buffer's capacity in the sequence's size; the plug-in writes one
    // sequence, empty when nothing changed.
    lv2_atom_forge_set_buffer (&forge, reinterpret_cast<std::uint8_t*> (notifyOut), notifyOut->atom.size);
    LV2_Atom_Forge_Frame sequence;

    if (lv2_atom_forge_sequence_head (&forge, &sequence, 0) == 0)
        return;

    if (reportWholeMap && reportOne (uris.controllerMap, -1))
    {
        reportWholeMap = false;
        std::fill (std::begin (reportedMap), std::end (reportedMap), (std::int8_t) -1);
        reportedLearning = -2;
        reportedMapCurrent = false;
    }

    if (! reportWholeMap)
    {
        // The entries are compared only when the map has changed since they were last told:
        // most blocks, nothing to look at.
        const std::uint32_t changes = instrument.controllers.changeCount();

        if (! reportedMapCurrent || changes != reportedChanges)
        {
            bool told = true;

            for (int c = 0; c < ControllerMap::numControllers; ++c)
            {
                const int param = instrument.controllers.parameterFor (c);

                if (param == reportedMap[c])
                    continue;

                if (! reportOne (uris.controllerMap, c * 256 + param + 1))
                {
                    told = false;
                    break;
                }

                reportedMap[c] = (std::int8_t) param;
            }

            reportedMapCurrent = told;
            reportedChanges = changes;
        }

        const int waiting = instrument.controllers.learningParameter();

        if (waiting != reportedLearning && reportOne (uris.learnController, waiting))
            reportedLearning = waiting;

        for (int i = 0; i < numParams; ++i)
            if (valueToReport[i] && reportValue (uris.parameter[i], value (i)))
                valueToReport[i] = false;
    }

    lv2_atom_forge_pop (&forge, &sequence);
}

void Plugin::readProgramChoice (std::int32_t index)
{
    if (index < 0 || index >= bankSize)
        return;

    selectProgram (index);

    // The editor writes the program's values to the ports too, but a host may deliver them
    // a block later, or a port may still hold a value from before a restore: the ports as
    // they are now count as read, and only a port that moves from here on changes the sound.
    for (int i = 0; i < numParams; ++i)
    {
        lastPort[i] = *controls[i];
        portSeen[i] = true;
        adoptPort[i] = false;
    }
}

void Plugin::selectProgram (std::int32_t index)
{
    // As a preset of the earlier bundle restores it: the program's values and its number.
    float plain[numParams];
    if (instrument.selectProgram (index, plain))
        setAll (plain, index);
}

void Plugin::run (std::uint32_t frames)
{
    FlushDenormals flush;

    readControls();

    // An unconnected output, or a right one sharing the left's samples, is the instrument's
    // to render through its scratch.
    instrument.beginBlock (outputs[0], outputs[1], (int) std::min<std::uint32_t> (frames, INT32_MAX));

    if (midiIn != nullptr && midiIn->atom.type == uris.atomSequence)
    {
        // Walk the events by their own sizes, never past the sequence's end.
        const auto* base = reinterpret_cast<const std::uint8_t*> (&midiIn->body);
        const std::uint32_t size = midiIn->atom.size;
        std::uint32_t offset = sizeof (LV2_Atom_Sequence_Body);

        while (offset + sizeof (LV2_Atom_Event) <= size)
        {
            const auto* ev = reinterpret_cast<const LV2_Atom_Event*> (base + offset);
            const std::uint32_t bodySize = ev->body.size;

            if (bodySize > size - offset - sizeof (LV2_Atom_Event))
                break;

            instrument.renderUntil (ev->time.frames);

            const auto* body = reinterpret_cast<const std::uint8_t*> (ev + 1);

            if (ev->body.type == uris.midiEvent)
                instrument.dispatch (body, bodySize);
            else if ((ev->body.type == uris.atomObject || ev->body.type == uris.atomBlank)
                     && bodySize >= sizeof (LV2_Atom_Object_Body))
            {
                const auto* object = reinterpret_cast<const LV2_Atom_Object_Body*> (body);
                if (object->otype == uris.timePosition)
                    readPosition (object, bodySize);
                else if (object->otype == uris.patchSet)
                    readPatchSet (object, bodySize);
                else if (object->otype == uris.patchGet)
                    reportWholeMap = true;
            }

            offset += (std::uint32_t) sizeof (LV2_Atom_Event) + lv2_atom_pad_size (bodySize);
        }
    }

    instrument.endBlock();
    takeControllerMoves();
    reportControllers();

    if (peakOut != nullptr)
        *peakOut = instrument.peak();
    // Every block, so the editor shows a program a preset, a restored state or itself chose.
    if (programOut != nullptr)
        *programOut = (float) program();
}

void Plugin::setAll (const float* plain, std::int32_t program)
{
    for (int i = 0; i < numParams; ++i)
    {
        values[i].store (plain[i], std::memory_order_relaxed);
        portSeen[i] = false;
        adoptPort[i] = true;
    }
    controlsCurrent = false;

    instrument.currentProgram.store (program, std::memory_order_relaxed);
}

LV2_State_Status Plugin::save (LV2_State_Store_Function store, LV2_State_Handle handle)
{
    if (store == nullptr)
        return LV2_STATE_ERR_UNKNOWN;

    // The values run() last took. A port the host moved since then is saved by the host
    // itself with its ports, and takes over again when the state is restored. (save() may
    // run beside run(): it reads nothing else of run()'s.)
    float plain[numParams];
    for (int i = 0; i < numParams; ++i)
        plain[i] = value (i);

    // A tree with only its root writes as a state written from nothing does.
    StateElement tree;
    tree.tag = "Tavik";
    if (hasKeptTree)
        tree = keptTree;
    writeControllerMap (instrument.controllers, tree);

    const auto text = toBlockText (writeState (plain, program(), &tree));
    return store (handle, uris.stateString, text.c_str(), text.size() + 1, uris.atomString, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status Plugin::restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    if (retrieve == nullptr)
        return LV2_STATE_ERR_UNKNOWN;

    std::size_t size = 0;
    std::uint32_t type = 0, flags = 0;

    // A factory preset of the earlier bundle names only its program.
    if (const void* data = retrieve (handle, uris.program, &size, &type, &flags))
    {
        if (type != uris.atomInt || size != sizeof (std::int32_t))
            return LV2_STATE_ERR_BAD_TYPE;

        std::int32_t index = 0;
        std::memcpy (&index, data, sizeof index);

        if (index < 0 || index >= bankSize)
            return LV2_STATE_ERR_UNKNOWN;

        selectProgram (index);
        hasKeptTree = false;
        readyEffects();
        return LV2_STATE_SUCCESS;
    }

    const void* data = retrieve (handle, uris.stateString, &size, &type, &flags);

    if (data == nullptr)
        return LV2_STATE_ERR_NO_PROPERTY;

    if (type != uris.atomString)
        return LV2_STATE_ERR_BAD_TYPE;

    // A state is a few kilobytes; the cap keeps a damaged count from asking for gigabytes.
    constexpr std::size_t maxStateBytes = 1 << 20;
    std::vector<std::uint8_t> block;

    if (! fromBlockText (static_cast<const char*> (data), size, maxStateBytes, block))
        return LV2_STATE_ERR_UNKNOWN;

    StoredState stored;

    if (! readState (block.data(), block.size(), stored).empty())
        return LV2_STATE_ERR_UNKNOWN;

    const auto* table = paramTable();
    for (int i = 0; i < numParams; ++i)
        stored.values[i] = legalValue (table[i], stored.values[i], table[i].defaultValue);

    // Entries of the map this version cannot use are skipped; the rest apply.
    readControllerMap (stored.tree, instrument.controllers);

    setAll (stored.values, stored.program);
    keptTree = std::move (stored.tree);
    hasKeptTree = true;
    readyEffects();
    return LV2_STATE_SUCCESS;
}

// ---------------------------------------------------------------------------
// The C interface.

namespace
{

int optionInt (const LV2_Options_Option* options, LV2_URID key, LV2_URID atomInt, LV2_URID atomLong)
{
    for (auto* o = options; o != nullptr && o->key != 0; ++o)
    {
        if (o->key != key || o->value == nullptr)
            continue;
        if (o->type == atomInt && o->size == sizeof (std::int32_t))
            return *static_cast<const std::int32_t*> (o->value);
        if (o->type == atomLong && o->size == sizeof (std::int64_t))
            return (int) std::clamp<std::int64_t> (*static_cast<const std::int64_t*> (o->value), 0, 1 << 20);
    }
    return 0;
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
{
    LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;

    for (auto f = features; f != nullptr && *f != nullptr; ++f)
    {
        if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
            map = static_cast<LV2_URID_Map*> ((*f)->data);
        else if (std::strcmp ((*f)->URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*> ((*f)->data);
    }

    if (map == nullptr || ! (rate >= 8000.0 && rate <= 768000.0))
        return nullptr;

    int maxBlock = optionInt (options, map->map (map->handle, LV2_BUF_SIZE__maxBlockLength),
        map->map (map->handle, LV2_ATOM__Int), map->map (map->handle, LV2_ATOM__Long));

    // Without the announced maximum, a generous one; longer blocks are rendered in pieces.
    if (maxBlock <= 0)
        maxBlock = 4096;

    return new (std::nothrow) Plugin (rate, std::min (maxBlock, 1 << 16), *map);
}

Plugin& self (LV2_Handle h) { return *static_cast<Plugin*> (h); }

LV2_State_Status saveState (LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, std::uint32_t, const LV2_Feature* const*)
{
    return self (h).save (store, handle);
}

LV2_State_Status restoreState (LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, std::uint32_t, const LV2_Feature* const*)
{
    return self (h).restore (retrieve, handle);
}

const void* extensionData (const char* uri)
{
    static const LV2_State_Interface state { saveState, restoreState };
    return std::strcmp (uri, LV2_STATE__interface) == 0 ? &state : nullptr;
}

const LV2_Descriptor descriptor {
    pluginUri,
    instantiate,
    [] (LV2_Handle h, std::uint32_t port, void* data) { self (h).connect (port, data); },
    [] (LV2_Handle h) { self (h).activate(); },
    [] (LV2_Handle h, std::uint32_t frames) { self (h).run (frames); },
    [] (LV2_Handle) {},
    [] (LV2_Handle h) { delete static_cast<Plugin*> (h); },
    extensionData
};

} // namespace

} // namespace tav::lv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (std::uint32_t index)
{
    return index == 0 ? &tav::lv2::descriptor : nullptr;
}
