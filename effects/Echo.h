#pragma once

#include "effects/DelayLine.h"

namespace stonefield::echo
{

struct Params
{
    float timeMs = 250.0f;
    float feedback = 0.0f;
    float mix = 0.0f;
    float width = 1.0f;
    bool enabled = false;
};

class Engine
{
public:
    void prepare (double sampleRate);
    void run (float* left, float* right, int numSamples, const Params& params);
    static float satAnalog (float x);
};

} // namespace stonefield::echo
