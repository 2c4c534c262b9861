#pragma once

#include "effects/DelayLine.h"

namespace stonefield::reverb
{

struct Params
{
    int mode = 1;
    float decaySeconds = 2.0f;
    float preDelayMs = 15.0f;
    float brightness = 0.55f;
    float modDepth = 0.3f;
    float lowCutHz = 120.0f;
    float width = 1.1f;
    float mix = 0.0f;
    float gainDb = 0.0f;
    bool freeze = false;
    bool enabled = false;
};

class Engine
{
public:
    void prepare (double sampleRate, int maxBlockSize);
    void run (float* left, float* right, int numSamples, const Params& params);

    int blockCapacity = 0;
};

} // namespace stonefield::reverb
