// Drives the CLAP plug-in's process() with whatever a host can deliver: notes and MIDI of any
// key, channel and velocity (NaN too), parameter values of any id and value (NaN and
// infinities too), events of any type, space and claimed size, times inside and outside the
// block and out of order, blocks of any length up to and beyond the announced maximum,
// flushes, resets, activations again, and states of any bytes (a saved state damaged, or
// none at all).
//
// Whatever the bytes, every output sample must be finite and within [-1, 1], and every
// parameter's value must stay a finite number within its range.
#include "tests/clap/ClapTestHost.h"

#include "plugin/ParamTable.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

extern "C" const clap_plugin_entry_t clap_entry;
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
void fail (const char* what, double value, int block, int frame)
{
    std::fprintf (stderr, "CLAP process() fuzzer: %s (%g) in block %d at frame %d\n", what, value, block, frame);
    std::abort();
}

double pickValue (FuzzedDataProvider& in, const tav::ParamInfo& row)
{
    switch (in.ConsumeIntegralInRange<int> (0, 5))
    {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return in.ConsumeBool() ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        default:
            return row.minValue + in.ConsumeProbability<double>() * (row.maxValue - row.minValue);
    }
}

void fillEvents (tavclap::Events& events, FuzzedDataProvider& in, int blockLength)
{
    events.clear();
    const int count = in.ConsumeIntegralInRange<int> (0, 16);
    const auto* table = tav::paramTable();

    for (int e = 0; e < count && in.remaining_bytes() > 0; ++e)
    {
        const auto time = in.ConsumeBool() ? (std::uint32_t) in.ConsumeIntegralInRange<int> (0, std::max (0, blockLength))
                                           : in.ConsumeIntegral<std::uint32_t>();
        switch (in.ConsumeIntegralInRange<int> (0, 5))
        {
            case 0:
            case 1:
            {
                const double velocity = in.ConsumeBool() ? in.ConsumeProbability<double>() : in.ConsumeFloatingPoint<double>();
                events.note (time, in.ConsumeBool() ? CLAP_EVENT_NOTE_ON : (in.ConsumeBool() ? CLAP_EVENT_NOTE_OFF : CLAP_EVENT_NOTE_CHOKE),
                    in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, 127) : in.ConsumeIntegral<std::int16_t>(), velocity,
                    in.ConsumeIntegral<std::int16_t>());
                break;
            }
            case 2:
                events.midi (time, in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>());
                break;
            case 3:
            {
                const bool known = in.ConsumeBool();
                const auto id = known ? (clap_id) in.ConsumeIntegralInRange<int> (0, tav::numParams - 1) : in.ConsumeIntegral<clap_id>();
                events.param (time, id, pickValue (in, table[known ? id : 0]));
                break;
            }
            default:
            {
                // Any bytes, with a header of any type, space and claimed size.
                tavclap::Events::Event raw {};
                const auto bytes = in.ConsumeBytes<std::uint8_t> (sizeof raw);
                std::memcpy (&raw, bytes.data(), bytes.size());
                raw.header.time = time;
                if (in.ConsumeBool())
                    raw.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
                if (in.ConsumeBool())
                    raw.header.type = (std::uint16_t) in.ConsumeIntegralInRange<int> (0, CLAP_EVENT_MIDI2);
                events.raw (raw);
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);

    static const double rates[] { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    const double rate = rates[in.ConsumeIntegralInRange<std::size_t> (0, std::size (rates) - 1)];
    const auto maxBlock = in.ConsumeIntegralInRange<std::uint32_t> (1, 2048);

    tavclap::Instance clap (clap_entry);
    if (clap.plugin == nullptr)
        fail ("no instance", rate, 0, 0);
    if (! clap.activate (rate, maxBlock))
        fail ("not activated", rate, 0, 0);

    // Outputs long enough for the longest block tried, which is beyond the announced size.
    const int longest = 2 * (int) maxBlock + 64;
    clap.left.assign ((std::size_t) longest, 0.0f);
    clap.right.assign ((std::size_t) longest, 0.0f);

    const auto* table = tav::paramTable();
    const auto saved = clap.save();
    tavclap::Events events;

    for (int block = 0; block < 48 && in.remaining_bytes() > 0; ++block)
    {
        switch (in.ConsumeIntegralInRange<int> (0, 31))
        {
            case 0:
            {
                // A saved state with some of its bytes changed, cut short or grown.
                auto bytes = saved;
                const int edits = in.ConsumeIntegralInRange<int> (0, 8);
                for (int e = 0; e < edits && ! bytes.empty(); ++e)
                    bytes[in.ConsumeIntegralInRange<std::size_t> (0, bytes.size() - 1)] = in.ConsumeIntegral<std::uint8_t>();
                bytes.resize (in.ConsumeIntegralInRange<std::size_t> (0, bytes.size() + 16));
                clap.load (bytes);
                break;
            }
            case 1:
                clap.load (in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 512)));
                break;
            case 2:
                fillEvents (events, in, 0);
                clap.params->flush (clap.plugin, &events.in, nullptr);
                break;
            case 3:
                clap.plugin->reset (clap.plugin);
                break;
            case 4:
                clap.plugin->activate (clap.plugin, rate, 1, maxBlock);
                break;
            default:
                break;
        }

        const int n = in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, (int) maxBlock) : in.ConsumeIntegralInRange<int> (0, longest);
        fillEvents (events, in, n);
        if (clap.process ((std::uint32_t) n, events) != CLAP_PROCESS_CONTINUE)
            fail ("process refused", n, block, 0);

        for (int i = 0; i < n; ++i)
        {
            const float l = clap.left[(std::size_t) i], r = clap.right[(std::size_t) i];
            if (! std::isfinite (l) || std::abs (l) > 1.0f)
                fail ("left sample", l, block, i);
            if (! std::isfinite (r) || std::abs (r) > 1.0f)
                fail ("right sample", r, block, i);
        }
        for (int p = 0; p < tav::numParams; ++p)
        {
            const double v = clap.value ((clap_id) p);
            if (! std::isfinite (v) || v < table[p].minValue || v > table[p].maxValue)
                fail ("parameter value", v, block, p);
        }
    }

    return 0;
}
