#pragma once

#include "dsp/FastMath.h"
#include "effects/DelayLine.h"
#include "effects/EffectLines.h"
#include "effects/GoingQuiet.h"

#include <cstdint>
#include <limits>

namespace stonefield::reverb
{

// One call's settings, filled by the engine; the reverb clamps them itself.
struct Params
{
    int mode = 1;              // network variant; 1 is the room network
    float decaySeconds = 2.0f; // time to fall by 60 dB, 0.2 .. 20 s
    float preDelayMs = 15.0f;  // 0 .. 250 ms
    float brightness = 0.55f;  // the lines' damping corner is 1500 x 10^brightness Hz
    float modDepth = 0.3f;     // line modulation, in units of 0.9 ms
    float lowCutHz = 120.0f;   // input high-pass corner, 20 .. 600 Hz
    float width = 1.1f;        // wet stereo width, 0 .. 1.5 (1 = as rendered)
    float mix = 0.0f;          // wet/dry balance, 0 .. 1
    float gainDb = 0.0f;       // output gain, -36 .. 12 dB
    bool freeze = false;       // not used by the room network
    bool enabled = false;      // takes new input and applies its dry law
};

// A stereo room: pre-delay, a 12 dB/octave low cut, four allpass diffusers per side
// and eight modulated, damped lines coupled by a Hadamard matrix, with a soft limiter
// in the loop so that nothing can run away. It goes quiet (GoingQuiet) after the longest
// line's length below -200 dB.
class Engine : public fxmath::GoingQuiet
{
public:
    static constexpr int numLines = 8;

    // Modulation rates of the eight lines, Hz.
    static constexpr float kModHz[numLines] = { 0.31f, 0.43f, 0.57f, 0.67f, 0.79f, 0.89f, 1.03f, 1.13f };

    // Lengths of the eight lines in seconds; the read distance of line k is
    // lineSeconds[k] x rate + 2 samples, plus the modulation.
    static constexpr float lineSeconds[numLines] = { 0.0113f, 0.0149f, 0.0187f, 0.0221f,
        0.0269f, 0.0313f, 0.0359f, 0.0417f };

    // Sizes every line (zeros, not yet written: see EffectLines), clears every state, sets
    // blockCapacity and arms the snap of the smoothed values; the modulator phases run on.
    // The only place the reverb allocates.
    void prepare (double sampleRate, int maxBlockSize);

    // Off the audio thread: writes the lines' pages now, for a reverb that sounds from its
    // first call. Otherwise its first call that reads or writes them takes written ones.
    void writeLinesNow();

    // Processes numSamples (at most blockCapacity) samples in place. inputSilent: the
    // caller knows that every input sample is +0, so the reverb need not look; asleep (and
    // skipWhenIdle), it then reads and writes no sample, left and right may be null and
    // numSamples may exceed blockCapacity.
    void run (float* left, float* right, int numSamples, const Params& params, bool inputSilent = false);

    // Per-pass gains of the lines for a decay time (clamped to 0.2 .. 20 s): each pass
    // through line k loses 60 dB x lineSeconds[k] / decay.
    static void lineGains (float decaySeconds, float* gains) noexcept;

    // x below 1.5 in magnitude; above, it bends smoothly towards (and never reaches) 2.
    static float softLimit (float x) noexcept;

    // The settings of one call after clamping, and its coefficients (Reverb.cpp).
    struct CallConstants;

    float sampleRate = 48000.0f;
    tav::DelayLine preDelay[2];
    tav::DelayLine lines[numLines];
    tav::DelayLine diffusers[8]; // allpasses: 0..3 left chain, 4..7 right chain
    tav::EffectLines lineMemory;
    float damping[numLines] = {};
    float lowCut[4] = {}; // stage 1 left, stage 1 right, stage 2 left, stage 2 right
    float modPhase[numLines] = { 0.0f, 0.13f, 0.27f, 0.41f, 0.55f, 0.66f, 0.79f, 0.91f };
    tav::PhaseJump modJump[numLines]; // the idle path's memory of each phase's last jump
    int blockCapacity = 0;
    bool firstRun = true;
    float inputGain = 1.0f;
    float gainSmooth = 1.0f;
    float mixSmooth = 0.3f;
    float widthSmooth = 1.0f;
    float enabledSmooth = 1.0f;
    float preDelaySmooth = 1.0f; // read distance, samples

    bool runInStages = true; // false: every piece sample by sample (for tests)

private:
    static constexpr int numAllLines = 2 + numLines + 8;
    void allLines (tav::DelayLine* (&all)[numAllLines]) noexcept;
    void clearTail() noexcept;
    CallConstants callConstants (const Params& params) noexcept;

    // Coefficients worked out in prepare, and those of the last settings seen: a call
    // would otherwise spend ten powers and four exponentials on them.
    float coef20 = 0.0f, coef100 = 0.0f;
    static constexpr float unset = std::numeric_limits<float>::quiet_NaN(); // equals nothing
    float gainsDecay = unset;
    float gainsCache[numLines] = {};
    float dampingFor = unset, dampingCoef = 0.0f;
    float lowCutFor = unset, lowCutCoef = 0.0f;
    float outputFor = unset, outputGain = 1.0f;
};

} // namespace stonefield::reverb
