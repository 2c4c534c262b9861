#pragma once

#include "effects/DelayLine.h"
#include "effects/Echo.h"
#include "effects/Reverb.h"
#include "engine/Settings.h"
#include "engine/VoiceLanes.h"

#include <cstdint>
#include <vector>

namespace tav
{

// x (x^2 + 27) / (9 x^2 + 27): slope 1 at 0, reaching exactly +-1 at +-3 with zero slope,
// and held at +-1 beyond. Used at the ladder's input and on the final output.
inline float softClip (float x) noexcept
{
    x = x < -3.0f ? -3.0f : (x > 3.0f ? 3.0f : x);
    const float x2 = x * x;
    const float y = x * (x2 + 27.0f) / (9.0f * x2 + 27.0f);
    // Rounding just inside the knee can land one step beyond full scale.
    return y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
}

enum class EnvStage : std::int32_t
{
    Idle = 0,
    Attack = 1,
    Decay = 2,
    Sustain = 3,
    Release = 4
};

// One ADSR. The coefficients are recomputed only when a time setting changes.
struct Envelope
{
    float level = 0.0f;
    EnvStage stage = EnvStage::Idle;
    float sampleRate = 48000.0f;
    float sustain = 1.0f;
    float lastAttack = -1.0f, lastDecay = -1.0f, lastRelease = -1.0f;
    float attackCoef = 0.0f, attackStep = 0.0f;
    float decayCoef = 0.0f, releaseCoef = 0.0f;

    // Refreshes the coefficients whose time setting changed and takes the sustain level.
    void update (float attack, float decay, float sustainLevel, float release) noexcept;
};

struct Voice
{
    bool active = false;
    bool gate = false;
    bool sustained = false; // key released while the pedal was down
    std::int32_t note = -1;
    float velocity = 1.0f;
    float pitch = 60.0f; // gliding note number
    float targetPitch = 60.0f;
    float lfoFade = 1.0f;
    float gateLevel = 0.0f;
    float phase = 0.0f; // cycles, [0, 1)
    float subSign = 1.0f;
    float hpfState = 0.0f;
    float driftValue = 0.0f;
    float driftTarget = 0.0f;
    std::int32_t driftCountdown = 0;
    std::uint64_t startStamp = 0;
    Envelope env;
    float ladder[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    std::uint32_t rng = 2654435769u;
};

// The whole sound engine: eight voices, the LFO, the arpeggiator, the chorus, the echo
// and the reverb, with parameter smoothing and the output stage. Runs on the audio
// thread only; allocates only in prepare().
class Engine
{
public:
    Engine();

    // Sizes every buffer and list for the rate; call while no audio runs.
    void prepare (double sampleRate, int maxBlockSize);

    // Renders numSamples stereo samples, overwriting both buffers.
    void process (float* left, float* right, int numSamples);

    // Keys, pedal and the two kinds of all-notes-off (called between process calls).
    void noteOn (int note, float velocity);
    void noteOff (int note);
    void setSustain (bool down);
    void allNotesOff (bool hard);

    void voiceOn (int note, float velocity);
    void voiceOff (int note);

    // One arpeggiator step check; runs at the start of every rendered sample.
    void arpTick();

    Settings settings {}; // written by the processor before every block

    static constexpr int numVoices = 8;
    Voice voices[numVoices];

    std::int32_t lastNote = -1; // source pitch of glides
    std::uint64_t startCounter = 0;
    bool sustainDown = false;
    bool snapSmoothing = true; // the next call takes every smoothed target at once
    float sampleRate = 48000.0f;
    float smoothCoef = 0.01f;
    float bpm = 120.0f;      // tempo for the arpeggiator and the echo
    float pitchWheel = 0.0f; // -1 .. 8191/8192
    float modWheel = 0.0f;   // 0 .. 1

    float smoothLogCutoff = 11.0f; // log2 of Hz
    float smoothReso = 0.0f;
    float smoothSub = 0.0f;
    float smoothNoise = 0.0f;
    float smoothGain = 0.0f; // linear
    float smoothPwm = 0.0f;
    float smoothHpf = 0.0f;
    float smoothBend = 0.0f; // semitones

    float lfoPhase = 0.0f;

    DelayLine chorusLine;
    float chorusPhase = 0.0f;
    float chorusLp[2] = { 0.0f, 0.0f };
    float chorusLpCoef = 0.6f;

    float peak = 0.0f; // output peak meter, read after every block

    std::vector<std::int32_t> held;    // keys feeding the arpeggiator, in arrival order
    std::vector<std::int32_t> sorted;  // scratch: held, ascending
    std::vector<std::int32_t> pattern; // scratch: one pass over all octaves

    bool keyDown[128] = {};    // the key started its voice directly (arpeggiator off)
    bool keyPressed[128] = {}; // the key is physically down, whatever it played
    std::int32_t arpNote = -1;
    std::int32_t arpPos = -1;
    std::int32_t keysDown = 0; // distinct keys physically down: the keyPressed entries set
    float arpCounter = -1.0f;  // samples since the last step; negative = idle
    float arpVelocity = 0.8f;

    stonefield::echo::Engine echo;
    stonefield::reverb::Engine reverb;

    // With no voice sounding and the arpeggiator off, a call takes a shorter path that
    // gives the very same bits: the smoothers stop once they no longer move, and the
    // chorus stops computing once its line and low-pass hold only zeros. Tests turn it
    // off to compare the two.
    bool skipWhenIdle = true;
    std::int64_t silentSamples = 0; // samples rendered by the silent path (diagnostics)

private:
    // Zeros written into the chorus line in a row, up to its length (see chorusSilence).
    std::uint32_t chorusZeroRun = 0;

    // The high-pass coefficient depends only on smoothHpf; it is recomputed when that moves.
    float hpfCoefFor = -1.0f;
    float hpfCoef = 0.0f;

    // The voices' working copy while a call renders (see VoiceLanes).
    VoiceLanes lanes;
    bool lanesLive = false;
    float laneVelSens = 0.0f;

    // Puts a non-finite LFO or chorus phase, chorus low-pass or smoothed value back to a
    // finite start: the phases and the low-pass to 0, the smoothed values to their targets.
    void restoreFinite (float cutoffTarget, float gainTarget, float bendTarget) noexcept;

    void gatherLanes() noexcept;
    void scatterLanes() noexcept;
    void syncVoices() noexcept
    {
        if (lanesLive)
            scatterLanes();
    }
};

} // namespace tav
