#include "engine/Engine.h"

namespace tav
{

Engine::Engine() = default;

void Engine::prepare (double, int) {}

void Engine::process (float* left, float* right, int numSamples)
{
    for (int i = 0; i < numSamples; ++i)
        left[i] = right[i] = 0.0f;
    peak *= 0.9f;
}

void Engine::noteOn (int, float) {}
void Engine::noteOff (int) {}
void Engine::setSustain (bool) {}
void Engine::allNotesOff (bool) {}
void Engine::voiceOn (int, float) {}
void Engine::voiceOff (int) {}

} // namespace tav
