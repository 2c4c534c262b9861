// Drives the LV2 plug-in's run() with whatever a host can deliver: any control port values
// (NaN and infinities too), atom sequences of MIDI bytes, tempo objects, program choices and
// events of any type and claimed size, event times inside and outside the block, blocks of any length up
// to and beyond the announced maximum, ports left unconnected, and states of any text.
//
// Whatever the bytes, every output sample must be finite and within [-1, 1], and so must the
// peak port; the program port holds a whole number.
#include "tests/lv2/Lv2TestHost.h"

#include <lv2/state/state.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
void fail (const char* what, double value, int block, int frame)
{
    std::fprintf (stderr, "LV2 run() fuzzer: %s (%g) in block %d at frame %d\n", what, value, block, frame);
    std::abort();
}

float pickControlValue (FuzzedDataProvider& in, const tav::ParamInfo& row)
{
    switch (in.ConsumeIntegralInRange<int> (0, 5))
    {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return in.ConsumeBool() ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        case 2:
            return in.ConsumeFloatingPoint<float>();
        default:
            return row.minValue + in.ConsumeProbability<float>() * (row.maxValue - row.minValue);
    }
}

// Raw events written straight into the sequence: any type, any claimed size, any time.
void addRawEvent (tavlv2::Sequence& seq, FuzzedDataProvider& in, std::uint32_t midiType)
{
    auto* atom = seq.atom();
    const std::size_t used = sizeof (LV2_Atom) + atom->atom.size;
    const std::size_t room = seq.capacity() - used;
    const auto bytes = in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 64));
    if (sizeof (LV2_Atom_Event) + bytes.size() + 8 > room)
        return;

    auto* ev = reinterpret_cast<LV2_Atom_Event*> (seq.bytes() + used);
    ev->time.frames = in.ConsumeIntegral<std::int64_t>();
    ev->body.type = in.ConsumeBool() ? midiType : in.ConsumeIntegral<std::uint32_t>();
    ev->body.size = in.ConsumeBool() ? (std::uint32_t) bytes.size() : in.ConsumeIntegral<std::uint32_t>();
    std::memcpy (ev + 1, bytes.data(), bytes.size());
    atom->atom.size += (std::uint32_t) (sizeof (LV2_Atom_Event) + lv2_atom_pad_size ((std::uint32_t) bytes.size()));
}

void fillEvents (tavlv2::Instance& plugin, FuzzedDataProvider& in, int blockLength)
{
    const int events = in.ConsumeIntegralInRange<int> (0, 16);
    const auto midiType = plugin.features->urids.id (LV2_MIDI__MidiEvent);

    for (int e = 0; e < events && in.remaining_bytes() > 0; ++e)
    {
        const std::int64_t time = in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, std::max (0, blockLength)) : in.ConsumeIntegral<std::int32_t>();

        switch (in.ConsumeIntegralInRange<int> (0, 4))
        {
            case 0:
            {
                const auto bytes = in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 6));
                plugin.events.midi (time, bytes.data(), (std::uint32_t) bytes.size());
                break;
            }
            case 1:
                plugin.events.tempo (time, in.ConsumeBool() ? in.ConsumeFloatingPoint<float>() : in.ConsumeFloatingPointInRange<float> (0.0f, 500.0f));
                break;
            case 2:
                addRawEvent (plugin.events, in, midiType);
                break;
            case 3:
                // The editor's program choice, in the bank or not, now and then as a float.
                plugin.events.programChoice (time, in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, 31) : in.ConsumeIntegral<std::int32_t>(), 0,
                    in.ConsumeIntegralInRange<int> (0, 7) == 0);
                break;
            default:
                plugin.events.midi (time, (std::uint8_t) (0x80 | in.ConsumeIntegralInRange<int> (0, 0x7f)), in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>());
        }
    }

    // Now and then a sequence that claims more than it holds, or is no sequence at all.
    if (in.ConsumeIntegralInRange<int> (0, 31) == 0)
        plugin.events.atom()->atom.size += in.ConsumeIntegralInRange<std::uint32_t> (0, 256);
    if (in.ConsumeIntegralInRange<int> (0, 63) == 0)
        plugin.events.atom()->atom.type = in.ConsumeIntegral<std::uint32_t>();
}

void restoreFrom (tavlv2::Instance& plugin, FuzzedDataProvider& in)
{
    struct Context
    {
        std::string text;
        std::uint32_t key, type;
    } context { in.ConsumeRandomLengthString (2048), plugin.features->urids.id (tav::lv2::stateStringUri),
        in.ConsumeBool() ? plugin.features->urids.id (LV2_ATOM__String) : in.ConsumeIntegral<std::uint32_t>() };

    if (in.ConsumeBool())
        context.key = plugin.features->urids.id (tav::lv2::programUri);

    const auto* iface = plugin.extension<LV2_State_Interface> (LV2_STATE__interface);
    iface->restore (
        plugin.handle,
        [] (LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags) -> const void*
        {
            auto& c = *static_cast<Context*> (h);
            if (key != c.key)
                return nullptr;
            *size = c.text.size() + 1;
            *type = c.type;
            *flags = LV2_STATE_IS_POD;
            return c.text.c_str();
        },
        &context, 0, plugin.features->list);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);

    static const double rates[] { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    const double rate = rates[in.ConsumeIntegralInRange<std::size_t> (0, std::size (rates) - 1)];
    const int maxBlock = in.ConsumeIntegralInRange<int> (1, 2048);

    tavlv2::Instance plugin (rate, maxBlock);
    if (plugin.handle == nullptr)
        fail ("no instance", rate, 0, 0);
    plugin.activate();

    // Outputs long enough for the longest block tried, which is beyond the announced size.
    const int longest = 2 * maxBlock + 64;
    plugin.left.assign ((std::size_t) longest, 0.0f);
    plugin.right.assign ((std::size_t) longest, 0.0f);
    plugin.descriptor->connect_port (plugin.handle, tav::lv2::leftOutPort, plugin.left.data());
    plugin.descriptor->connect_port (plugin.handle, tav::lv2::rightOutPort, plugin.right.data());

    const auto* table = tav::paramTable();

    for (int block = 0; block < 48 && in.remaining_bytes() > 0; ++block)
    {
        const int changes = in.ConsumeIntegralInRange<int> (0, 8);
        for (int c = 0; c < changes; ++c)
        {
            const int i = in.ConsumeIntegralInRange<int> (0, tav::numParams - 1);
            plugin.controls[(std::size_t) i] = pickControlValue (in, table[i]);
        }

        // Ports come and go as a host reconnects them.
        if (in.ConsumeIntegralInRange<int> (0, 15) == 0)
        {
            const auto port = in.ConsumeIntegralInRange<std::uint32_t> (0, tav::lv2::numPorts + 2);
            plugin.descriptor->connect_port (plugin.handle, port, nullptr);
        }
        if (in.ConsumeIntegralInRange<int> (0, 15) == 0)
        {
            plugin.connectAll (longest);
        }
        if (in.ConsumeIntegralInRange<int> (0, 15) == 0)
            restoreFrom (plugin, in);
        if (in.ConsumeIntegralInRange<int> (0, 31) == 0)
            plugin.activate();

        const int n = in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, maxBlock) : in.ConsumeIntegralInRange<int> (0, longest);
        fillEvents (plugin, in, n);
        plugin.peak = 0.0f;
        plugin.run ((std::uint32_t) n);

        for (int i = 0; i < n; ++i)
        {
            const float l = plugin.left[(std::size_t) i], r = plugin.right[(std::size_t) i];
            if (! std::isfinite (l) || std::abs (l) > 1.0f)
                fail ("left sample", l, block, i);
            if (! std::isfinite (r) || std::abs (r) > 1.0f)
                fail ("right sample", r, block, i);
        }
        if (! std::isfinite (plugin.peak) || plugin.peak < 0.0f || plugin.peak > 1.0f)
            fail ("peak", plugin.peak, block, n);
        if (! std::isfinite (plugin.program) || plugin.program != std::round (plugin.program))
            fail ("program", plugin.program, block, n);
    }

    return 0;
}
