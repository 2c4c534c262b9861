// Builds without the eight-lane loop (processors other than x86-64): the echo keeps to
// four lanes.
#include "effects/EchoLoop.h"

namespace stonefield::echo::loop
{

bool eightLanes() noexcept { return false; }

int renderSafeQuads (float*, float*, int, const TermValues&, const Fixed&, Moving&, float*, float*, int begin, int) noexcept
{
    return begin;
}

} // namespace stonefield::echo::loop
