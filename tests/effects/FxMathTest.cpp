#include "effects/FxMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace stonefield;

// The idle paths jump the oscillator phases over whole spans; the jump must land on
// the very bits that stepping sample by sample gives.
TEST (FxMath, PhaseJumpsMatchStepByStepExactly)
{
    std::mt19937 gen (3);
    const float rates[] = { 0.31f, 0.43f, 0.57f, 0.67f, 0.79f, 0.89f, 1.03f, 1.13f, 0.55f, 6.3f, 8.0f };
    const float sampleRates[] = { 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f };
    int mismatches = 0;
    for (int t = 0; t < 3000; ++t)
    {
        float phase = std::uniform_real_distribution<float> (0.0f, 1.0f) (gen);
        if (t % 7 == 0)
            phase = 0.0f;
        float inc = rates[t % 11] / sampleRates[(t / 11) % 5];
        if (t % 13 == 0)
            inc = std::ldexp (1.5f, -(int) (gen() % 20)); // steps that fall on rounding ties
        const int n = 1 + (int) (gen() % 50000);
        float stepped = phase;
        for (int i = 0; i < n; ++i)
            stepped = tav::stepPhase (stepped, inc);
        const float jumped = fxmath::advancePhase (phase, inc, n);
        if (std::memcmp (&stepped, &jumped, sizeof (float)) != 0)
            ++mismatches;
    }
    EXPECT_EQ (mismatches, 0);

    // Phases that stand still (an LFO at rate 0) and signed zeros, which one step of
    // p + inc can turn from -0 to +0.
    const float edges[][2] = { { 0.25f, 0.0f }, { 0.0f, 0.0f }, { -0.0f, 0.0f }, { 0.0f, -0.0f }, { -0.0f, -0.0f },
        { 0.999f, 0.0f }, { 1.0f, 0.0f }, { 1.5f, 0.0f }, { -0.0f, 1.0e-3f }, { 0.5f, -0.0f } };
    for (const auto& e : edges)
        for (int n : { 1, 2, 256 })
        {
            float stepped = e[0];
            for (int i = 0; i < n; ++i)
                stepped = fxmath::stepPhase (stepped, e[1]);
            const float jumped = fxmath::advancePhase (e[0], e[1], n);
            EXPECT_EQ (0, std::memcmp (&stepped, &jumped, sizeof (float)))
                << "phase " << e[0] << " inc " << e[1] << " n " << n << ": " << stepped << " vs " << jumped;
        }
}
