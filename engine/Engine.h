#pragma once

// The sound engine. Where each step of a voice's sample lives, in the order they run:
//
//   Engine.cpp        Engine::process: the order of the steps below, once per call, and
//                     the spans of up to 256 samples it renders them in
//   VoiceBank.cpp     keys, pedal, voice allocation and stealing; the voices' lanes
//   Arpeggiator.cpp   the arpeggiator's step check, run before every sample
//   Smoothers.h       the eight smoothed controls (cutoff, reso, levels, gain, bend)
//   VoiceKernel.h     one sample of four voices (or of all eight: WideKernel.h; or four
//                     samples of a voice sounding alone: LoneVoice.h), calling in turn:
//     (VoiceKernel.h)   glide, LFO fade-in and drift
//     Envelope.h        the ADSR's step (its coefficients: Envelope.cpp)
//     dsp/FastMath.h    exp2 and the ladder's gain; the phase step, one-pole and triangle
//                       shared with the chorus, the LFO and the effects
//     Oscillators.h     band-limited saw and pulse, sub square, noise (the phase steps
//                       through dsp/FastMath.h)
//     Filters.h         high-pass, the ladder with its saturating input, soft clip
//     (VoiceKernel.h)   the amplifier and the check that ends a voice
//   Chorus.h          the voices' mono sum to stereo through the chorus, a span at a time
//   effects/Echo.h    the echo, over the whole call
//   effects/Reverb.h  the reverb, in pieces it can take
//   OutputStage.h     output gain, soft clip and the peak meter
//
// VoiceLanes.h holds the eight voices' per-sample state side by side, four lanes of
// dsp/Lanes.h at a time, or eight of dsp/Lanes8.h where the processor has AVX2 and both
// groups of four sound; Settings.h the plain settings block the processor fills.

#include "effects/DelayLine.h"
#include "effects/Echo.h"
#include "effects/Reverb.h"
#include "engine/Chorus.h"
#include "engine/Envelope.h"
#include "engine/Filters.h"
#include "engine/Settings.h"
#include "engine/Smoothers.h"
#include "engine/VoiceKernel.h"
#include "engine/VoiceLanes.h"
#include "engine/WideKernel.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace tav
{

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

// What the echo and the reverb are set from: the tempo and five settings.
struct EffectSettings
{
    float bpm, dsync, dfb, dmix, rmix, rdecay;
};

// The whole sound engine: eight voices, the LFO, the arpeggiator, the chorus, the echo
// and the reverb, with parameter smoothing and the output stage. Runs on the audio
// thread only; allocates only in prepare().
class Engine
{
public:
    Engine();

    // Sizes every buffer and list for the rate; call while no audio runs. The echo's and
    // the reverb's lines take memory only once they sound (effects/EffectLines.h).
    void prepare (double sampleRate, int maxBlockSize);

    // After prepare, while no audio runs: writes the lines of the effects that the settings
    // s switch on, so that they sound from the first call without taking the reserve's.
    void readyEffectsFor (const Settings& s);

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
    // Takes as many of the next n step checks (0 .. n) in a row as leave the voices as
    // they are, and returns how many it took.
    int arpQuietTicks (int n) noexcept;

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

    // Where the processor has AVX2, voices in both groups of four render in one eight-lane
    // pass with the same bits (see engine/WideKernel.h). Tests turn it off before prepare
    // to compare the two paths.
    bool allowWideKernel = true;
    std::int64_t wideSamples = 0; // samples rendered by the eight-lane kernel (diagnostics)

    // Without the eight-lane kernel, voices in both groups render in one pass of paired
    // four-lane vectors, the two groups' steps interleaved; the same bits as one group
    // after the other. Tests turn it off to compare.
    bool pairedGroups = true;
    std::int64_t pairedSamples = 0; // samples rendered by the paired groups (diagnostics)

    // A voice sounding alone renders four of its samples at a time (engine/LoneVoice.h),
    // with the same bits as in a group of four. Tests turn it off to compare.
    bool loneVoicePath = true;
    std::int64_t loneSamples = 0;   // samples rendered by the lone-voice path (diagnostics)
    std::int64_t silentSamples = 0; // samples rendered by the silent path (diagnostics)

private:
    // The chorus's constants for the setting they were worked out for, since prepare.
    bool chorusSetupCurrent = false;
    float chorusSetupFor = 0.0f;
    ChorusSetup chorusSetupNow;

    // Zeros written into the chorus line in a row, up to its length (see chorusSilence).
    std::uint32_t chorusZeroRun = 0;

    // The silent path's memory of the LFO's and the chorus's last phase jumps.
    PhaseJump lfoJump, chorusJump;

    // Smoothed values found at rest toward these targets in the silent path.
    bool controlsAtRest = false;
    SmoothedControls restingControls {}, restingTargets {};

    // The settings the envelopes were last updated with (all eight voices share them).
    bool envelopesCurrent = false;
    float envelopeFor[4] = {};
    // The last cutoff and volume settings and their smoothers' targets.
    float cutoffFor = std::numeric_limits<float>::quiet_NaN(), logCutoffTarget = 0.0f;
    float volumeFor = std::numeric_limits<float>::quiet_NaN(), gainTarget = 1.0f;

    // The values of the effects' last calls, and the samples of silent calls they are owed
    // since (see runEffects).
    EffectSettings effectsFor {};
    int effectsOwed = 0;

    // The high-pass coefficient depends only on smoothHpf; it is recomputed when that moves.
    float hpfCoefFor = -1.0f;
    float hpfCoef = 0.0f;

    // The eight-lane kernel, when prepare found it usable, and its per-call constants.
    bool wideKernel = false;
    bool wideThisCall = false;
    wide::Constants wideConstants;

    // The voices' working copy while a call renders (see VoiceLanes), the voice each lane
    // holds and the lane each voice sits in.
    std::int8_t laneVoice[numVoices] = { 0, 1, 2, 3, 4, 5, 6, 7 };
    VoiceLanes lanes;
    bool lanesLive = false;
    float laneVelSens = 0.0f;

    // A call renders in spans of at most spanLength samples in which the arpeggiator
    // leaves the voices alone: first the values every voice shares at each sample, then
    // the voices sample by sample (eight outputs per sample), their mono sum, the chorus.
    static constexpr int spanLength = SpanValues::capacity;
    alignas (32) float voiceOuts[spanLength * numVoices];
    SpanValues spanValues;
    VoiceLanes spanStart; // the lanes as the span began, for the guard on the mono sum

    // Puts a non-finite LFO or chorus phase, chorus low-pass or smoothed value back to a
    // finite start: the phases and the low-pass to 0, the smoothed values to start.
    void restoreFinite (const SmoothedControls& start) noexcept;

    void gatherLanes() noexcept;
    void scatterLanes() noexcept;
    int arpNextNote() noexcept;

    // The steps of process, in the order it takes them.
    struct CallState;
    SmoothedControls beginCall() noexcept;
    void loadCallState (CallState& call) noexcept;
    bool renderSilence (CallState& call, float* left, float* right, int numSamples) noexcept;
    void renderSamples (CallState& call, float* left, float* right, int numSamples) noexcept;
    void storeCallState (const CallState& call) noexcept;
    void applyOutput (const CallState& call, float* left, float* right, int numSamples, bool silent) noexcept;
    SmoothedControls controlTargets() noexcept;
    SmoothedControls loadControls() const noexcept;
    void storeControls (const SmoothedControls& c) noexcept;
    void updateHpfCoef (float h) noexcept;
    bool anyVoiceActive() const noexcept;
    void fillSpanValues (CallState& call, bool resting, const VoiceConstants<dsp::Float4>& k, int n) noexcept;
    int activeLanes() const noexcept;
    void renderVoices (const VoiceConstants<dsp::Float4>& k, const VoiceConstants<dsp::Float4x2>* pair, bool varying,
        int from, int to, float* mono) noexcept;
    void renderGroup (int b, const VoiceConstants<dsp::Float4>& k, bool varying, int from, int to) noexcept;
    void mixVoices (int bits, int from, int to, float* mono) const noexcept;
    float arpStepLength() const noexcept;
    void endVoices (int bits) noexcept;
    void runEffects (float* left, float* right, int numSamples, bool inputSilent, bool asleep) noexcept;
    void payEffects() noexcept;
    void syncVoices() noexcept
    {
        if (lanesLive)
            scatterLanes();
    }
};

} // namespace tav
