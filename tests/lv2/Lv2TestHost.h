#pragma once

// A minimal LV2 host for the tests and the fuzzer: URID mapping, the options the plug-in
// reads, an atom sequence to fill with MIDI, tempo and program choices, and one instance
// with every port connected to buffers of its own.

#include "lv2/Ports.h"

#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tavlv2
{

struct UridMap
{
    std::vector<std::string> uris;
    LV2_URID_Map map { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->id (uri); } };
    LV2_URID_Unmap unmap { this, [] (LV2_URID_Unmap_Handle h, LV2_URID id) -> const char*
        {
            auto& u = static_cast<UridMap*> (h)->uris;
            return id > 0 && id <= u.size() ? u[id - 1].c_str() : nullptr;
        } };

    LV2_URID id (const char* uri)
    {
        for (std::size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return (LV2_URID) i + 1;
        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }
};

// The features a host passes at instantiation.
struct Features
{
    explicit Features (std::int32_t maxBlockLength) : maxBlock (maxBlockLength)
    {
        options[0] = { LV2_OPTIONS_INSTANCE, 0, urids.id (LV2_BUF_SIZE__maxBlockLength), sizeof (std::int32_t),
            urids.id (LV2_ATOM__Int), &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
    }

    Features (const Features&) = delete;
    Features& operator= (const Features&) = delete;

    UridMap urids;
    std::int32_t maxBlock;
    LV2_Options_Option options[2] {};
    LV2_Feature mapFeature { LV2_URID__map, &urids.map };
    LV2_Feature unmapFeature { LV2_URID__unmap, &urids.unmap };
    LV2_Feature optionsFeature { LV2_OPTIONS__options, options };
    const LV2_Feature* list[4] { &mapFeature, &unmapFeature, &optionsFeature, nullptr };
};

// An atom sequence of MIDI events and tempo changes for one block.
class Sequence
{
public:
    Sequence (UridMap& urids, std::size_t capacity = 1 << 16) : buffer (capacity / 8 + 1)
    {
        lv2_atom_forge_init (&forge, &urids.map);
        midiEvent = urids.id (LV2_MIDI__MidiEvent);
        position = urids.id (LV2_TIME__Position);
        bpm = urids.id (LV2_TIME__beatsPerMinute);
        patchSet = urids.id (LV2_PATCH__Set);
        patchGetType = urids.id (LV2_PATCH__Get);
        patchProperty = urids.id (LV2_PATCH__property);
        patchValue = urids.id (LV2_PATCH__value);
        programProperty = urids.id (tav::lv2::programUri);
        clear();
    }

    void clear()
    {
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<std::uint8_t*> (buffer.data()), buffer.size() * 8);
        lv2_atom_forge_sequence_head (&forge, &frame, 0);
    }

    void midi (std::int64_t time, const std::uint8_t* bytes, std::uint32_t size)
    {
        lv2_atom_forge_frame_time (&forge, time);
        static const std::uint8_t nothing = 0;
        lv2_atom_forge_atom (&forge, size, midiEvent);
        lv2_atom_forge_write (&forge, bytes != nullptr ? bytes : &nothing, size);
    }

    void midi (std::int64_t time, std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
    {
        const std::uint8_t bytes[3] { status, data1, data2 };
        midi (time, bytes, 3);
    }

    void tempo (std::int64_t time, float beatsPerMinute)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, time);
        lv2_atom_forge_object (&forge, &object, 0, position);
        lv2_atom_forge_key (&forge, bpm);
        lv2_atom_forge_float (&forge, beatsPerMinute);
        lv2_atom_forge_pop (&forge, &object);
    }

    // A patch:Set of `property` (by default the program) to an int, as the editor sends its
    // program choice; `asFloat` sends the value as a float instead.
    void programChoice (std::int64_t time, std::int32_t program, LV2_URID property = 0, bool asFloat = false)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, time);
        lv2_atom_forge_object (&forge, &object, 0, patchSet);
        lv2_atom_forge_key (&forge, patchProperty);
        lv2_atom_forge_urid (&forge, property != 0 ? property : programProperty);
        lv2_atom_forge_key (&forge, patchValue);
        if (asFloat)
            lv2_atom_forge_float (&forge, (float) program);
        else
            lv2_atom_forge_int (&forge, program);
        lv2_atom_forge_pop (&forge, &object);
    }

    // A patch:Get with no properties, as the editor asks for everything it shows.
    void patchGet (std::int64_t time)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, time);
        lv2_atom_forge_object (&forge, &object, 0, patchGetType);
        lv2_atom_forge_pop (&forge, &object);
    }

    LV2_Atom_Sequence* atom() { return reinterpret_cast<LV2_Atom_Sequence*> (buffer.data()); }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*> (buffer.data()); }
    std::size_t capacity() const { return buffer.size() * 8; }

private:
    std::vector<std::uint64_t> buffer; // 64-bit aligned, as atoms require
    LV2_Atom_Forge forge {};
    LV2_Atom_Forge_Frame frame {};
    LV2_URID midiEvent = 0, position = 0, bpm = 0;
    LV2_URID patchSet = 0, patchProperty = 0, patchValue = 0, programProperty = 0, patchGetType = 0;
};

// One plug-in instance with its ports connected: the plug-in linked into the test, or one a
// host library loaded (`load` instantiates with the features given and returns the
// descriptor and handle; `unload` ends that instance).
class Instance
{
public:
    using Load = std::function<std::pair<const LV2_Descriptor*, LV2_Handle> (const LV2_Feature* const*)>;

    Instance (double rate, std::int32_t maxBlock)
        : Instance (maxBlock, [rate] (const LV2_Feature* const* f)
              {
                  const auto* d = lv2_descriptor (0);
                  return std::make_pair (d, d->instantiate (d, rate, "", f));
              })
    {
    }

    Instance (std::int32_t maxBlock, const Load& load, std::function<void()> unloadFn = {})
        : features (std::make_unique<Features> (maxBlock)), unload (std::move (unloadFn))
    {
        std::tie (descriptor, handle) = load (features->list);
        if (handle != nullptr)
            connectAll (maxBlock);
    }

    ~Instance()
    {
        if (unload)
            unload();
        else if (handle != nullptr)
            descriptor->cleanup (handle);
    }

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    void connectAll (std::int32_t maxBlock)
    {
        left.assign ((std::size_t) maxBlock, 0.0f);
        right.assign ((std::size_t) maxBlock, 0.0f);
        const auto* table = tav::paramTable();
        for (int i = 0; i < tav::numParams; ++i)
        {
            controls[(std::size_t) i] = table[i].defaultValue;
            descriptor->connect_port (handle, (std::uint32_t) i, &controls[(std::size_t) i]);
        }
        descriptor->connect_port (handle, tav::lv2::midiInPort, events.atom());
        descriptor->connect_port (handle, tav::lv2::leftOutPort, left.data());
        descriptor->connect_port (handle, tav::lv2::rightOutPort, right.data());
        descriptor->connect_port (handle, tav::lv2::peakPort, &peak);
        descriptor->connect_port (handle, tav::lv2::programPort, &program);
    }

    void activate() { descriptor->activate (handle); }

    // Runs one block of the events queued since the last run, then clears them.
    void run (std::uint32_t frames)
    {
        descriptor->run (handle, frames);
        events.clear();
    }

    void set (const char* id, float value) { controls[(std::size_t) tav::paramIndex (id)] = value; }

    template <typename T>
    const T* extension (const char* uri) const
    {
        return descriptor->extension_data != nullptr ? static_cast<const T*> (descriptor->extension_data (uri)) : nullptr;
    }

    std::unique_ptr<Features> features;
    std::function<void()> unload;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    std::array<float, tav::numParams> controls {};
    std::vector<float> left, right;
    float peak = -1.0f;
    float program = -1.0f;
    Sequence events { features->urids };
};

} // namespace tavlv2
