#pragma once

#include "engine/Engine.h"
#include "plugin/ParamTable.h"

#include <cstring>
#include <memory>

namespace tavbench
{

// Fixed renders shared by the benchmarks and the instruction counter. Every scenario
// starts from the table defaults at 48 kHz in 256-sample blocks.
//   idle        no notes: the driver, smoothing, LFO and chorus alone
//   one         one voice sustained (four of its samples at a time)
//   one-grouped one voice sustained in a group of four lanes, as before the lone-voice path
//   two         two voices sustained (the chord's lowest two notes)
//   eight       a chord of eight held notes
//   eight-arp   eight held notes through the arpeggiator (UP, 3 octaves, 1/16)
//   eight-echo  eight held notes with the echo at 0.5
//   eight-reverb eight held notes with the reverb at 0.5
//   eight-fx    eight held notes with both echo and reverb at 0.5
inline constexpr const char* scenarioNames[] = { "idle", "one", "one-grouped", "two", "eight", "eight-arp", "eight-echo", "eight-reverb",
    "eight-fx" };

inline void setParam (tav::Engine& e, const char* id, float value)
{
    e.settings[tav::paramIndex (id)] = value;
}

// A prepared engine playing the scenario, or nullptr for an unknown name. wide: the
// eight-lane kernel where the processor has it (else the four-lane path alone).
inline std::unique_ptr<tav::Engine> makeScenario (const char* name, int blockSize = 256, bool wide = true)
{
    auto e = std::make_unique<tav::Engine>();
    for (int i = 0; i < tav::numParams; ++i)
        e->settings[i] = tav::paramTable()[i].defaultValue;
    e->allowWideKernel = wide;
    e->prepare (48000.0, blockSize);

    const int chord[8] = { 48, 52, 55, 59, 60, 64, 67, 71 };
    auto playChord = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
            e->noteOn (chord[i], 0.8f);
    };

    if (std::strcmp (name, "idle") == 0)
        return e;
    if (std::strcmp (name, "one") == 0 || std::strcmp (name, "one-grouped") == 0)
    {
        e->loneVoicePath = std::strcmp (name, "one") == 0;
        playChord (1);
        return e;
    }
    if (std::strcmp (name, "two") == 0)
    {
        playChord (2);
        return e;
    }
    if (std::strcmp (name, "eight") == 0)
    {
        playChord (8);
        return e;
    }
    if (std::strcmp (name, "eight-arp") == 0)
    {
        setParam (*e, "arp", 1.0f);
        setParam (*e, "arprange", 2.0f);
        setParam (*e, "arprate", 3.0f);
        playChord (8);
        return e;
    }
    if (std::strcmp (name, "eight-echo") == 0 || std::strcmp (name, "eight-reverb") == 0
        || std::strcmp (name, "eight-fx") == 0)
    {
        const bool fx = std::strcmp (name, "eight-fx") == 0;
        if (fx || std::strcmp (name, "eight-echo") == 0)
            setParam (*e, "dmix", 0.5f);
        if (fx || std::strcmp (name, "eight-reverb") == 0)
            setParam (*e, "rmix", 0.5f);
        playChord (8);
        return e;
    }
    return nullptr;
}

} // namespace tavbench
