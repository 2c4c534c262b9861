#pragma once

#include "dsp/Lanes.h"
#include "engine/Filters.h"

#include <algorithm>
#include <cmath>

// The last step of a call: the output gain and the soft clip, with the block's peak.
namespace tav
{

// Scales both buffers by the output gain and soft-clips them, four samples at a time and
// the rest one by one; returns the largest magnitude written. With Glide, the gain takes
// one step of its smoother toward target per sample (as the sample loop steps it),
// starting from gain; without, gain holds for the whole span.
template <bool Glide>
inline float applyOutputGain (float* left, float* right, int n, float gain, float target, float a) noexcept
{
    using dsp::Float4;
    Float4 peak4;
    Float4 gain4 (gain);
    int j = 0;
    for (; j + 4 <= n; j += 4)
    {
        if constexpr (Glide)
        {
            alignas (16) float g[4];
            for (float& x : g)
                x = gain += (target - gain) * a;
            gain4 = Float4::load (g);
        }
        const Float4 l = softClip (Float4::loadUnaligned (left + j) * gain4);
        const Float4 r = softClip (Float4::loadUnaligned (right + j) * gain4);
        l.storeUnaligned (left + j);
        r.storeUnaligned (right + j);
        peak4 = dsp::max (peak4, dsp::max (dsp::abs (l), dsp::abs (r)));
    }
    alignas (16) float peaks[4];
    peak4.store (peaks);
    float blockPeak = std::max (std::max (peaks[0], peaks[1]), std::max (peaks[2], peaks[3]));
    for (; j < n; ++j)
    {
        if constexpr (Glide)
            gain += (target - gain) * a;
        const float l = softClip (left[j] * gain);
        const float r = softClip (right[j] * gain);
        left[j] = l;
        right[j] = r;
        blockPeak = std::max (blockPeak, std::max (std::abs (l), std::abs (r)));
    }
    return blockPeak;
}

} // namespace tav
