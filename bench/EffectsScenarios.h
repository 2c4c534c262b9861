#pragma once

#include "effects/Echo.h"
#include "effects/Reverb.h"
#include "engine/Engine.h"
#include "plugin/ParamTable.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace tavfx
{

// Fixed workloads for the effects' benchmarks and instruction counts, all at 48 kHz
// in 256-sample blocks:
//   echo          the echo alone on a chord-like stereo signal: "1/8T", repeats 0.35, level 0.5
//   reverb        the reverb alone on the same signal: level 0.5, size 2 s
//   echo-idle     the echo at level 0 with silent input, its lines empty
//   reverb-idle   the reverb at level 0 with silent input, its lines empty
//   full          the instrument: eight held notes, chorus "II", echo and reverb at 0.5
//   idle          the instrument with no notes, echo and reverb at 0, tails died away
inline constexpr const char* scenarioNames[] = { "echo", "reverb", "echo-idle", "reverb-idle", "full", "idle" };

constexpr double rate = 48000.0;
constexpr int block = 256;

// A stereo test signal: a few detuned partials, so the echo and reverb see music, not noise.
inline void fillSignal (std::vector<float>& left, std::vector<float>& right, long start)
{
    for (size_t i = 0; i < left.size(); ++i)
    {
        const double t = (double) (start + (long) i) / rate;
        left[i] = (float) (0.3 * std::sin (2.0 * M_PI * 220.0 * t) + 0.2 * std::sin (2.0 * M_PI * 331.0 * t));
        right[i] = (float) (0.3 * std::sin (2.0 * M_PI * 221.0 * t) + 0.2 * std::sin (2.0 * M_PI * 442.5 * t));
    }
}

struct Scenario
{
    enum Kind
    {
        echoOnly,
        reverbOnly,
        instrument
    };
    Kind kind = echoOnly;
    bool silentInput = false;
    stonefield::echo::Engine echo;
    stonefield::reverb::Engine reverb;
    stonefield::echo::Params echoParams;
    stonefield::reverb::Params reverbParams;
    std::unique_ptr<tav::Engine> engine;
    std::vector<float> inLeft, inRight, left, right;

    // Renders one block into left and right.
    void renderBlock()
    {
        if (kind == instrument)
        {
            engine->process (left.data(), right.data(), block);
            return;
        }
        std::memcpy (left.data(), inLeft.data(), sizeof (float) * block);
        std::memcpy (right.data(), inRight.data(), sizeof (float) * block);
        if (kind == echoOnly)
            echo.run (left.data(), right.data(), block, echoParams);
        else
            reverb.run (left.data(), right.data(), block, reverbParams);
    }
};

inline void setParam (tav::Engine& e, const char* id, float value)
{
    e.settings[tav::paramIndex (id)] = value;
}

// A prepared scenario, or nullptr for an unknown name.
inline std::unique_ptr<Scenario> makeScenario (const char* name)
{
    auto s = std::make_unique<Scenario>();
    s->inLeft.assign (block, 0.0f);
    s->inRight.assign (block, 0.0f);
    s->left.assign (block, 0.0f);
    s->right.assign (block, 0.0f);

    const bool idle = std::strstr (name, "idle") != nullptr;
    if (std::strncmp (name, "echo", 4) == 0)
    {
        s->kind = Scenario::echoOnly;
        s->echo.prepare (rate);
        s->echoParams = { 60000.0f / 120.0f / 3.0f, 0.9f * 0.35f, idle ? 0.0f : 0.25f, 1.0f, ! idle };
    }
    else if (std::strncmp (name, "reverb", 6) == 0)
    {
        s->kind = Scenario::reverbOnly;
        s->reverb.prepare (rate, block);
        const float rmix = idle ? 0.0f : 0.5f;
        s->reverbParams = { 1, 2.0f, 15.0f, 0.55f, 0.3f, 120.0f, 1.1f, 0.5f * rmix, 0.0f, false, rmix > 0.001f };
    }
    else if (std::strcmp (name, "full") == 0 || std::strcmp (name, "idle") == 0)
    {
        s->kind = Scenario::instrument;
        s->engine = std::make_unique<tav::Engine>();
        auto& e = *s->engine;
        for (int i = 0; i < tav::numParams; ++i)
            e.settings[i] = tav::paramTable()[i].defaultValue;
        e.prepare (rate, block);
        if (! idle)
        {
            setParam (e, "chorus", 2.0f);
            setParam (e, "dmix", 0.5f);
            setParam (e, "rmix", 0.5f);
            const int chord[8] = { 48, 52, 55, 59, 60, 64, 67, 71 };
            for (int note : chord)
                e.noteOn (note, 0.8f);
        }
        else
        {
            setParam (e, "dmix", 0.0f);
            setParam (e, "rmix", 0.0f);
        }
    }
    else
    {
        return nullptr;
    }

    if (! idle && s->kind != Scenario::instrument)
        fillSignal (s->inLeft, s->inRight, 0);
    return s;
}

} // namespace tavfx
