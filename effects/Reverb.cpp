#include "effects/Reverb.h"

namespace stonefield::reverb
{

void Engine::prepare (double, int maxBlockSize) { blockCapacity = maxBlockSize < 64 ? 64 : maxBlockSize; }
void Engine::run (float*, float*, int, const Params&) {}

} // namespace stonefield::reverb
