#pragma once

// The echo's loop steps, written once for every lane type: four lanes (dsp/Lanes.h)
// hold a sample's left and right twice over (two samples at once), eight (dsp/Lanes8.h,
// in effects/EchoAvx2.cpp, the one echo file built for AVX2) four samples. Each pair of
// lanes does what the pair of the four-lane loop does, so every sample keeps its bits.

#include "dsp/FastMath.h"
#include "effects/FxMath.h"

#include <cstdint>

namespace stonefield::echo::loop
{

constexpr float satScale = 1.15f; // the saturation is tanh (1.15 x) / 1.15

// The loop's terms that follow from the smoothed values, as single values: the read
// distance of a side is base + slope x m (the left side's slope is 1), two samples beyond
// the delay; the feedback gain with the saturation's input scale folded in; the mix law's
// gains; half the width.
struct TermValues
{
    float baseL, baseR, slopeR, gains, wet, dry, halfWidth;
};

// left, right, left, right ... across the lanes of F.
template <class F>
inline F pairLanes (float left, float right) noexcept
{
    if constexpr (sizeof (F) == 4 * sizeof (float))
        return F::set (left, right, left, right);
    else
        return F::set (left, right, left, right, left, right, left, right);
}

// The terms on lanes: even lanes the left side, odd lanes the right.
template <class F>
struct Terms
{
    F base, slope, gains, wet, dry, halfWidth;

    explicit Terms (const TermValues& v) noexcept
        : base (pairLanes<F> (v.baseL, v.baseR))
        , slope (pairLanes<F> (1.0f, v.slopeR))
        , gains (v.gains)
        , wet (v.wet)
        , dry (v.dry)
        , halfWidth (v.halfWidth)
    {
    }
};

// The time's wander in samples from the wow and flutter phases (wow, flutter, wow,
// flutter ...): both sides move by the sum of the two oscillators at their sample.
template <class F>
inline F wander (F phases, F depth) noexcept
{
    using tav::dsp::shuffle;
    const F osc = tav::fastSin2pi (phases) * depth;
    return osc + shuffle<1, 0, 3, 2> (osc, osc);
}

template <class F>
inline F readDistance (const Terms<F>& t, F wander, F maxDist) noexcept
{
    return min (max (t.base + t.slope * wander, F (1.0f)), maxDist);
}

// The next repeat from a tap: band-limited to about 90 Hz .. 2.1 kHz and saturated before
// it goes round again (the first echo, the tap itself, is heard unfiltered).
template <class F>
inline F bandOf (F& lowpass, F& highpass, F tap, F aL, F aH) noexcept
{
    tav::onePole (lowpass, tap, aL);
    tav::onePole (highpass, lowpass, aH);
    return lowpass - highpass;
}

template <class F>
inline F feedbackOf (F band, F gains) noexcept
{
    return tav::fastTanh (band * gains) * F (1.0f / satScale);
}

// Mid and side of the taps (each side's tap in a pair of lanes), the side scaled by the
// width, mixed with the input: with width 1 left hears the left tap.
template <class F>
inline F outputOf (const Terms<F>& t, F in, F tap) noexcept
{
    using tav::dsp::shuffle;
    const F swapped = shuffle<1, 0, 3, 2> (tap, tap);
    const F mid = F (0.5f) * (tap + swapped);
    const F side = t.halfWidth * (tap - swapped);
    return fxmath::mixDryWet (t.dry, in, t.wet, mid + side);
}

// Whether the eight-lane loop is built in and the processor runs it (the engine's run-time
// check: AVX2 and TAVIK_NO_AVX2 unset).
bool eightLanes() noexcept;

// What the settled loop carries from sample to sample: the wow and flutter phases, the
// feedback filters' left and right, the lines' write position.
struct Moving
{
    float phase[2], lowpass[2], highpass[2];
    int writePos;
};

// The settled loop's constants.
struct Fixed
{
    float wowInc, flutterInc, wowDepth, flutterDepth, aL, aH, enable;
};

// The settled loop four samples at a time on eight lanes, from begin on while four remain
// before end, every read distance exceeds 5 samples (then no read of the four reaches a
// slot the four write) and the four writes do not straddle the lines' wrap; returns where
// it stopped. Only when eightLanes () said yes.
int renderSafeQuads (float* lineL, float* lineR, int length, const TermValues& v, const Fixed& k, Moving& m, float* left,
    float* right, int begin, int end) noexcept;

} // namespace stonefield::echo::loop
