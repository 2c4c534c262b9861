#pragma once

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"

// The filters of four voices at once: the one-pole high-pass and the four-stage
// zero-delay-feedback ladder with its saturating input; and the soft clip the ladder's
// input shares with the output stage.
namespace tav
{

namespace filter
{
// The ladder's corner is held within 16 Hz .. 0.45 x the sample rate.
constexpr float lowestCutoffHz = 16.0f, highestCutoffRatio = 0.45f;
// Reso 0 .. 1 is a feedback of 0 .. 4.1 (self-oscillation starts near 4); the input is
// raised by 0.3 x the feedback to make up the level the resonance takes.
constexpr float feedbackRange = 4.1f, makeUpPerFeedback = 0.3f;
// The ladder is driven at half the level of the oscillator mix.
constexpr float inputLevel = 0.5f;
// The filter envelope and the LFO move the cutoff by up to 7 and 3 octaves; bend by 2.
constexpr float envelopeOctaves = 7.0f, lfoOctaves = 3.0f, bendOctaves = 2.0f;
// The keyboard follows from middle C.
constexpr float keyFollowCentre = 60.0f;
// The high-pass corner: 18 Hz x 2^(6.2 x hpf); at 0.001 or below it is bypassed.
constexpr float highPassBaseHz = 18.0f, highPassOctaves = 6.2f, highPassOff = 0.001f;
} // namespace filter

// x (x^2 + 27) / (9 x^2 + 27): slope 1 at 0, reaching exactly +-1 at +-3 with zero slope,
// and held at +-1 beyond. Used at the ladder's input and on the final output.
template <class F>
inline F softClip (F x) noexcept
{
    x = dsp::clamp (x, F (-3.0f), F (3.0f));
    const F x2 = x * x;
    const F y = (x * (x2 + 27.0f)) / (F (9.0f) * x2 + 27.0f);
    // Rounding just inside the knee can land one step beyond full scale.
    return dsp::clamp (y, F (-1.0f), F (1.0f));
}

inline float softClip (float x) noexcept { return dsp::first (softClip (dsp::Float4 (x))); }

// One step of the one-pole high-pass: the state follows the input by h, the output is
// what the state has not caught.
template <class F>
inline F highPassStep (F x, F& state, F h) noexcept
{
    return x - onePole (state, x, h);
}

// One trapezoidal one-pole stage of the ladder with gain G: returns its output and
// moves its state.
template <class F>
inline F ladderStage (F in, F& state, F G) noexcept
{
    const F d = (in - state) * G;
    const F y = d + state;
    state = y + d;
    return y;
}

// The ladder's feedback solved in closed form divides by 1 + k G^4, which depends on the
// gain and feedback alone (so it can be worked out ahead of the states).
template <class F>
inline F ladderDenominator (F G, F k) noexcept
{
    const F G2 = G * G;
    return F (1.0f) + k * (G2 * G2);
}

// One sample of the four-stage ladder with feedback k: the output is estimated from the
// states (zero-delay feedback solved in closed form), the input saturated, then the four
// stages run in turn. den is ladderDenominator (G, k).
template <class F>
inline F ladder (F x, F (&s)[4], F G, F k, F den) noexcept
{
    const F one (1.0f);
    const F S = (G * (G * (G * s[0] + s[1]) + s[2]) + s[3]) * (one - G);
    const F u = softClip<F> ((x - k * S) / den);
    const F y0 = ladderStage (u, s[0], G);
    const F y1 = ladderStage (y0, s[1], G);
    const F y2 = ladderStage (y1, s[2], G);
    return ladderStage (y2, s[3], G);
}

template <class F>
inline F ladder (F x, F (&s)[4], F G, F k) noexcept
{
    return ladder (x, s, G, k, ladderDenominator (G, k));
}

} // namespace tav
