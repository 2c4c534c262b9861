#pragma once

#include "engine/Chorus.h"

#include <cmath>
#include <vector>

// The chorus alone at 48 kHz in 256-sample blocks on a loud tone, for bench/chorus_bench.cpp
// and bench/chorus_render.cpp: its sample step in a loop against its block form.
namespace tavchorus
{
constexpr int rate = 48000, block = 256;

struct Scenario
{
    tav::DelayLine line;
    tav::ChorusSetup setup;
    tav::ChorusState state { 0.0f, 0.0f, 0.0f, 0 };
    std::vector<float> mono, left, right;
    long done = 0;

    // setting: 1 I, 2 II, 3 I+II.
    explicit Scenario (float setting)
        : mono (rate + block)
        , left (block)
        , right (block)
    {
        tav::prepareChorus (line, (float) rate);
        setup = tav::chorusSetup (setting, (float) rate, line);
        for (int j = 0; j < rate + block; ++j)
            mono[(size_t) j] = 0.8f * (float) std::sin (2.0 * M_PI * 220.0 * j / rate);
    }

    // One block through the block form (or sample by sample), the input going round a
    // second of the tone.
    void renderBlock (bool steps) noexcept
    {
        const float* x = mono.data() + done % rate;
        const auto length = (std::uint32_t) line.buffer.size();
        if (steps)
            for (int j = 0; j < block; ++j)
                tav::chorusStep (setup, line.buffer.data(), length, state, 0.6f, x[j], left[(size_t) j], right[(size_t) j]);
        else
            tav::chorusBlock (setup, line.buffer.data(), length, state, 0.6f, x, left.data(), right.data(), block);
        done += block;
    }
};
} // namespace tavchorus
