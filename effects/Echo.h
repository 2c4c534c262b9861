#pragma once

#include "dsp/FastMath.h"
#include "effects/DelayLine.h"
#include "effects/EffectLines.h"
#include "effects/GoingQuiet.h"

#include <cstdint>

namespace stonefield::echo
{

// One call's settings, filled by the engine; the echo clamps them itself.
struct Params
{
    float timeMs = 250.0f; // echo time; 5 ms .. 2.5 s
    float feedback = 0.0f; // amount of each repeat fed back, 0 .. 1.1
    float mix = 0.0f;      // wet/dry balance, 0 .. 1
    float width = 1.0f;    // stereo width of the echoes, at most 1.5
    bool enabled = false;  // takes new input and applies its dry law
};

// A stereo tape-style echo: each repeat is band-limited and softly saturated, the
// time wanders with a slow wow and a fast flutter, and a new time glides in. It goes
// quiet (GoingQuiet) after a whole line length below -200 dB.
class Engine : public fxmath::GoingQuiet
{
public:
    // Sizes the lines (zeros, not yet written: see EffectLines) and arms the snap of every
    // smoothed value; the oscillator phases run on. The only place the echo allocates.
    void prepare (double sampleRate);

    // Off the audio thread: writes the lines' pages now, for an echo that sounds from its
    // first call. Otherwise its first call that reads or writes them takes written ones.
    void writeLinesNow();

    // Processes the span in place. inputSilent: the caller knows that every input sample
    // is +0, so the echo need not look; asleep (and skipWhenIdle), it then reads and writes
    // no sample, and left and right may be null. Returns true when every output sample is
    // +0: the input was silent and nothing sounded in the lines. While repeats still sound
    // it returns false, even where an output sample happens to be +0.
    bool run (float* left, float* right, int numSamples, const Params& params, bool inputSilent = false);

    // tanh (1.15 x) / 1.15: slope 1 at 0, bounded by 1 / 1.15.
    static float satAnalog (float x);

    // The settings of one call after clamping, and its coefficients (Echo.cpp).
    struct CallConstants;

    float sampleRate = 48000.0f;
    float delaySmooth = -1.0f; // samples; negative: the next call snaps to the target
    float wowPhase = 0.0f;
    float flutterPhase = 0.25f;
    tav::PhaseJump wowJump, flutterJump; // the idle path's memory of each phase's last jump
    float feedbackSmooth = -1.0f; // negative: the next call snaps all four values below
    float mixSmooth = -1.0f;
    float widthSmooth = -1.0f;
    float enableSmooth = 1.0f;
    tav::DelayLine lineL, lineR;
    tav::EffectLines lineMemory;
    float lowpass[2] = { 0.0f, 0.0f };
    float highpass[2] = { 0.0f, 0.0f };

private:
    CallConstants callConstants (const Params& params) const noexcept;

    // Coefficients that depend only on the rate, worked out in prepare.
    float timeCoef = 0.0f, paramCoef = 0.0f, lowpassCoef = 0.0f, highpassCoef = 0.0f;
};

} // namespace stonefield::echo
