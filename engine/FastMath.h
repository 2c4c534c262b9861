#pragma once

#include <cmath>

namespace tav
{

inline float fastExp2 (float x) noexcept
{
    return std::exp2 (x);
}

// G = g / (1 + g) with g = tan (w), the one-pole gain of a trapezoidal ladder stage.
inline float ladderGain (float w) noexcept
{
    const float g = std::tan (w);
    return g / (1.0f + g);
}

} // namespace tav
