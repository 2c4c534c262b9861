#include "effects/Echo.h"

#include <cmath>

namespace stonefield::echo
{

void Engine::prepare (double) {}
void Engine::run (float*, float*, int, const Params&) {}
float Engine::satAnalog (float x) { return std::tanh (1.15f * x) / 1.15f; }

} // namespace stonefield::echo
