#pragma once

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"
#include "engine/Envelope.h"
#include "engine/Filters.h"
#include "engine/Oscillators.h"
#include "engine/Settings.h"
#include "engine/Smoothers.h"
#include "engine/VoiceLanes.h"

#include <cmath>
#include <cstdint>

// One sample of four voices, start to finish: glide, fade-in, drift, envelope, phase,
// oscillators, noise, high-pass, ladder and amplifier. Each step is a short function of
// its own file; this one pass strings them together so that a voice's state is loaded
// once and stored once per sample.
namespace tav
{

namespace voice
{
// The oscillator mix of saw, pulse, sub and noise is halved before the filters; the
// amplifier's output is raised by 2.2, the level a full chord was voiced for.
constexpr float mixGain = 0.5f, outputGain = 2.2f;
// Noise is mixed at 0.8 of its setting.
constexpr float noiseGain = 0.8f;
// The oscillator's increment stays below 0.45 cycles per sample.
constexpr float maxIncrement = 0.45f;
// Drift: a new random target every 0.4 s of a voice's active time, approached with a
// time constant of 0.35 s, moving the pitch by up to 0.15 semitones (drift squared).
constexpr float driftPeriodSeconds = 0.4f, driftSeconds = 0.35f, driftSemitones = 0.15f;
// The amplifier's GATE mode opens and closes in 2 ms and ends the voice below 0.0001.
constexpr float gateSeconds = 0.002f, gateEndLevel = 0.0001f;
// The LFO's vibrato reaches 1.5 semitones (the setting squared); the mod wheel adds 0.5.
constexpr float vibratoSemitones = 1.5f, modWheelSemitones = 0.5f;
} // namespace voice

// Everything the voices need that changes at most once per call, in every lane of F.
template <class F>
struct VoiceConstants
{
    F vibratoDepth, driftDepth, driftRate, glideCoef, fadeStep, gateCoef, envToCutoff, lfoToCutoff, keyFollow,
        bendToCutoff;
    F pitchBase;                    // log2 (440 / rate) - 69 / 12: dt = 2^(p / 12 + pitchBase)
    F cutoffScale;                  // log2 (pi / rate): pi fc / rate = 2^(c + cutoffScale)
    F minW, maxW;                   // pi x 16 / rate and pi x 0.45
    F pwmFixed, pwmByLfo, pwmByEnv; // pulse-width amount = pwm x (fixed + byLfo x lfo + byEnv x env)
    F sawOn, pulseOn;
    F gateAmpMask; // all ones in GATE mode
    EnvelopeLanes<F> envelope;
    std::int32_t driftPeriod;
    float octaveOffset;

    VoiceConstants (const Settings& s, float sampleRate, float modWheel, float pitchWheel, const Envelope& env0) noexcept;
};

template <class F>
inline VoiceConstants<F>::VoiceConstants (const Settings& s, float sampleRate, float modWheel, float pitchWheel,
    const Envelope& env0) noexcept
    : vibratoDepth (voice::vibratoSemitones * s.olfo * s.olfo + voice::modWheelSemitones * modWheel)
    , driftDepth (voice::driftSemitones * s.drift * s.drift)
    , driftRate (1.0f / (voice::driftSeconds * sampleRate))
    , glideCoef (s.glide > 0.0005f ? std::exp (-1.0f / (s.glide * sampleRate)) : 0.0f)
    , fadeStep (s.ldelay > 0.01f ? 1.0f / (sampleRate * s.ldelay) : 1.0f)
    , gateCoef (1.0f - std::exp (-1.0f / (voice::gateSeconds * sampleRate)))
    , envToCutoff ((s.envpol > 0.5f ? -s.fenv : s.fenv) * filter::envelopeOctaves)
    , lfoToCutoff (s.flfo * filter::lfoOctaves)
    , keyFollow (s.fkey / 12.0f) // octaves per semitone
    , bendToCutoff (s.bendvcf * pitchWheel * filter::bendOctaves)
    , pitchBase (std::log2 (440.0f / sampleRate) - 69.0f / 12.0f)
    , cutoffScale (std::log2 (pi / sampleRate))
    , minW (pi * filter::lowestCutoffHz / sampleRate)
    , maxW (pi * filter::highestCutoffRatio)
    , sawOn (s.saw > 0.5f ? 1.0f : 0.0f)
    , pulseOn (s.pulse > 0.5f ? 1.0f : 0.0f)
    , gateAmpMask (dsp::asFloat (decltype (dsp::asInt (F())) (s.vca > 0.5f ? -1 : 0)))
    , envelope (env0)
    , driftPeriod ((std::int32_t) (voice::driftPeriodSeconds * sampleRate))
    , octaveOffset (12.0f * (float) (truncClamp (s.range, -100, 100) - 1))
{
    // The pulse-width source: 0 the LFO (around half depth), 1 fixed, 2 the envelope.
    const int pwmSource = truncClamp (s.pwmsrc, -100, 100);
    pwmFixed = pwmSource == 0 ? 0.5f : (pwmSource == 1 ? 1.0f : 0.0f);
    pwmByLfo = pwmSource == 0 ? 0.5f : 0.0f;
    pwmByEnv = pwmSource == 0 || pwmSource == 1 ? 0.0f : 1.0f;
}

// Values shared by all voices in one sample: from the smoothed controls, the LFO, the
// high-pass coefficient and the range's octave offset.
struct SampleValues
{
    float lfo, pitchOffset, h, inputGain, reso, cutoffBase, subLevel, noiseLevel, pwmAmount;

    SampleValues() = default;
    SampleValues (const SmoothedControls& c, float lfoValue, float hpfCoef, float octaveOffset) noexcept
        : lfo (lfoValue)
        , pitchOffset (octaveOffset + c[SmoothedControls::bend])
        , h (hpfCoef)
        , inputGain ((1.0f + filter::makeUpPerFeedback * (filter::feedbackRange * c[SmoothedControls::reso]))
                     * filter::inputLevel)
        , reso (filter::feedbackRange * c[SmoothedControls::reso])
        , cutoffBase (c[SmoothedControls::logCutoff])
        , subLevel (c[SmoothedControls::sub])
        , noiseLevel (c[SmoothedControls::noise] * voice::noiseGain)
        , pwmAmount (c[SmoothedControls::pwm])
    {
    }
};

// The same in every lane of F.
template <class F>
struct SampleLanes
{
    F lfo, pitchOffset, h, inputGain, reso, cutoffBase, subLevel, noiseLevel, pwmAmount;
    bool hpfOn;

    explicit SampleLanes (const SampleValues& v) noexcept
        : lfo (v.lfo)
        , pitchOffset (v.pitchOffset)
        , h (v.h)
        , inputGain (v.inputGain)
        , reso (v.reso)
        , cutoffBase (v.cutoffBase)
        , subLevel (v.subLevel)
        , noiseLevel (v.noiseLevel)
        , pwmAmount (v.pwmAmount)
        , hpfOn (v.h > 0.0f)
    {
    }
};

// The shared values sample by sample over a span of at most `capacity` samples, one array
// per value (so that a run of four samples loads as one vector; four more floats of room
// keep such a load at the span's end in bounds).
struct SpanValues
{
    static constexpr int capacity = 256;
    alignas (16) float lfo[capacity + 4] = {};
    alignas (16) float pitchOffset[capacity + 4] = {};
    alignas (16) float h[capacity + 4] = {};
    alignas (16) float inputGain[capacity + 4] = {};
    alignas (16) float reso[capacity + 4] = {};
    alignas (16) float cutoffBase[capacity + 4] = {};
    alignas (16) float subLevel[capacity + 4] = {};
    alignas (16) float noiseLevel[capacity + 4] = {};
    alignas (16) float pwmAmount[capacity + 4] = {};

    void set (int j, const SampleValues& v) noexcept
    {
        lfo[j] = v.lfo;
        pitchOffset[j] = v.pitchOffset;
        h[j] = v.h;
        inputGain[j] = v.inputGain;
        reso[j] = v.reso;
        cutoffBase[j] = v.cutoffBase;
        subLevel[j] = v.subLevel;
        noiseLevel[j] = v.noiseLevel;
        pwmAmount[j] = v.pwmAmount;
    }

    SampleValues at (int j) const noexcept
    {
        SampleValues v;
        v.lfo = lfo[j];
        v.pitchOffset = pitchOffset[j];
        v.h = h[j];
        v.inputGain = inputGain[j];
        v.reso = reso[j];
        v.cutoffBase = cutoffBase[j];
        v.subLevel = subLevel[j];
        v.noiseLevel = noiseLevel[j];
        v.pwmAmount = pwmAmount[j];
        return v;
    }
};

// The steps of a voice's sample that are written once here and run both across voices
// (renderLanes, each lane a voice) and across samples (LoneVoice.h, each lane a sample
// of one voice; the steps from one sample to the next in plain floats).

// Glide: a one-pole toward the target written from the target's side,
// pitch = target + (pitch - target) x c, with c = exp (-1 / (glide x rate)).
template <class F>
inline F glideStep (F pitch, F target, F coef) noexcept
{
    return (pitch - target) * coef + target;
}

// The LFO's fade-in, up to 1.
template <class F>
inline F fadeInStep (F fade, F step) noexcept
{
    const F one (1.0f);
    return dsp::select (fade < one, dsp::min (fade + step, one), fade);
}

// The oscillator's increment in cycles per sample from the pitch, the faded LFO and drift.
template <class F>
inline F increment (F pitchOffset, F pitch, F fadedLfo, F drift, const VoiceConstants<F>& k) noexcept
{
    const F p = ((pitchOffset + pitch) + fadedLfo * k.vibratoDepth) + drift * k.driftDepth;
    return dsp::min (fastExp2 (p * (1.0f / 12.0f) + k.pitchBase), F (voice::maxIncrement));
}

// The pulse-width modulation amount from its source.
template <class F>
inline F pulseWidthAmount (F pwmAmount, F fadedLfo, F env, const VoiceConstants<F>& k) noexcept
{
    return pwmAmount * ((k.pwmFixed + k.pwmByLfo * fadedLfo) + k.pwmByEnv * env);
}

// Saw, pulse, noise and sub mixed ahead of the filters.
template <class F>
inline F oscillatorMix (const OscillatorOutputs<F>& o, F noise, F noiseLevel, F subLevel) noexcept
{
    return ((o.saw + o.pulse) + (noise * noiseLevel + o.sub * subLevel)) * voice::mixGain;
}

// The ladder's gain: the cutoff in octaves, then straight to pi fc / rate, kept within
// 16 Hz .. 0.45 x rate.
template <class F>
inline F cutoffGain (F cutoffBase, F env, F fadedLfo, F pitch, F velCut, const VoiceConstants<F>& k) noexcept
{
    F c = cutoffBase + k.envToCutoff * env;
    c = c + k.lfoToCutoff * fadedLfo;
    c = c + (pitch - filter::keyFollowCentre) * k.keyFollow;
    c = c + k.bendToCutoff;
    c = c + velCut;
    return ladderGain (dsp::clamp (fastExp2 (c + k.cutoffScale), k.minW, k.maxW));
}

// The amplifier: the filter's output times the velocity gain and the envelope (or gate).
template <class F>
inline F amplify (F y, F velGain, F amp) noexcept
{
    return ((y * velGain) * amp) * voice::outputGain;
}

// True when a and b hold the same bits in every lane.
template <class F>
inline bool sameLanes (F a, F b) noexcept
{
    return dsp::all (dsp::asInt (a) == dsp::asInt (b));
}

// Which of the voices' steps rest in every lane of a run: a step that leaves the bits of
// its state as they are will leave them so, being the same step on the same values with
// the call's constants, so a run whose lanes all rest leaves those steps out. Glide and
// the LFO's fade-in rest soon after a note starts, the gate soon after its key moved.
struct VoiceRests
{
    bool glide, gate;
};

template <class F>
inline VoiceRests voiceRests (const VoiceLanes& L, int b, const VoiceConstants<F>& k) noexcept
{
    const F pitch = F::load (L.pitch + b), fade = F::load (L.lfoFade + b), gate = F::load (L.gateLevel + b);
    F nextGate = gate;
    onePole (nextGate, F::load (L.keyHeld + b), k.gateCoef);
    return { sameLanes (glideStep (pitch, F::load (L.targetPitch + b), k.glideCoef), pitch)
                 && sameLanes (fadeInStep (fade, k.fadeStep), fade),
        sameLanes (nextGate, gate) };
}

// The voices in lanes b .. b + width - 1 for one sample, as many as F has lanes. Returns
// their outputs (0 for inactive voices) and sets the bits of the voices that ended. Every
// lane computes the same bits whatever the width. With Masked, some lanes are
// inactive: their increments and filter gains are zeroed so that phase, drift, filter
// states and generator stay exactly as they are (pitch and fade-in run on, but the next
// voiceOn sets both).
template <class F, bool Masked>
[[gnu::always_inline]] inline F renderLanes (VoiceLanes& L, int b, const VoiceConstants<F>& k, const SampleLanes<F>& sc, VoiceRests rests,
    int& ended) noexcept
{
    using I = decltype (dsp::asInt (F()));
    constexpr int width = (int) (sizeof (F) / sizeof (float));
    const F one (1.0f), zero;
    const F active = dsp::asFloat (I::load (L.active + b));
    auto onlyActive = [&] (F v) noexcept
    {
        if constexpr (Masked)
            return active & v;
        else
            return v;
    };
    auto load = [b] (const float* p) noexcept
    { return F::load (p + b); };
    auto put = [b] (float* p, F v) noexcept
    { v.store (p + b); };

    // Glide and LFO fade-in.
    F pitch = load (L.pitch), fade = load (L.lfoFade);
    if (! rests.glide)
    {
        pitch = glideStep (pitch, load (L.targetPitch), k.glideCoef);
        put (L.pitch, pitch);
        fade = fadeInStep (fade, k.fadeStep);
        put (L.lfoFade, fade);
    }

    // Drift: a new random target every 0.4 s of active time, drawn before the noise.
    const I countdown = I::load (L.driftCountdown + b);
    const I due = countdown < I (2);
    (countdown - dsp::asInt (onlyActive (dsp::asFloat (I (1))))).store (L.driftCountdown + b);
    if (const int dueBits = dsp::bits (dsp::asFloat (due) & active))
        for (int i = 0; i < width; ++i)
            if (dueBits & (1 << i))
            {
                L.driftCountdown[b + i] = k.driftPeriod;
                L.driftTarget[b + i] = draw (L.rng[b + i]);
            }
    F drift = load (L.driftValue);
    onePole (drift, load (L.driftTarget), onlyActive (k.driftRate));
    put (L.driftValue, drift);

    // Envelope.
    I stage;
    const F env = envelopeStep<Masked> (load (L.level), L.stage + b, active, k.envelope, stage);
    put (L.level, env);

    // The ladder's gain first: its chain of steps is the longest of the sample, and it
    // need not wait for the oscillators (nor be undone with them when the check for an
    // edge guesses wrong).
    const F fadedLfo = fade * sc.lfo;
    const F G = onlyActive (cutoffGain (sc.cutoffBase, env, fadedLfo, pitch, load (L.velCut), k));
    const F den = ladderDenominator (G, sc.reso);

    // Pitch and phase.
    const F dt = onlyActive (increment (sc.pitchOffset, pitch, fadedLfo, drift, k));
    F wrapped;
    const F t = stepPhase (load (L.phase), dt, wrapped);
    put (L.phase, t);
    const F subSign = load (L.subSign) ^ (wrapped & F (-0.0f)); // the sub flips at every wrap
    put (L.subSign, subSign);

    // Oscillators.
    const F amount = pulseWidthAmount (sc.pwmAmount, fadedLfo, env, k);
    const OscillatorOutputs<F> o = oscillators (t, dt, amount, k.sawOn, k.pulseOn, subSign);

    // Noise: one draw per sample.
    const I rng = I::load (L.rng + b);
    I r = xorshift (rng);
    if constexpr (Masked)
        r = dsp::select (dsp::asInt (active), r, rng);
    r.store (L.rng + b);
    const F noise = noiseValue (r);

    F m = oscillatorMix (o, noise, sc.noiseLevel, sc.subLevel);

    // High-pass, bypassed (state frozen) at the bottom of its range.
    if (sc.hpfOn)
    {
        F hp = load (L.hpfState);
        m = highPassStep (m, hp, onlyActive (sc.h));
        put (L.hpfState, hp);
    }
    const F x = m * sc.inputGain;

    F s[4] = { load (L.ladder[0]), load (L.ladder[1]), load (L.ladder[2]), load (L.ladder[3]) };
    const F y = ladder (x, s, G, sc.reso, den);
    for (int i = 0; i < 4; ++i)
        put (L.ladder[i], s[i]);

    // Amplifier: the envelope, or in GATE mode the key-held gate, times the velocity gain.
    const F keyHeld = load (L.keyHeld);
    F gateLevel = load (L.gateLevel);
    if (! rests.gate)
    {
        onePole (gateLevel, keyHeld, k.gateCoef);
        put (L.gateLevel, gateLevel);
    }
    const F amp = dsp::select (k.gateAmpMask, gateLevel, env);
    const F out = amplify (y, load (L.velGain), amp);

    // End of the voice: its release finished, or in GATE mode the gate faded out.
    const F gateEnded = (keyHeld == zero) & (gateLevel < F (voice::gateEndLevel));
    const F envEnded = dsp::asFloat (stage == I (0));
    ended = dsp::bits (active & dsp::select (k.gateAmpMask, gateEnded, envEnded));

    return onlyActive (out);
}

// Samples from .. to - 1 of a run of the voices in lanes b .. b + width - 1, the shared
// values of sample j at in.at (j): each sample's outputs go to outs + j x stride + b
// (aligned as F's loads are). When all of the shared values but the LFO stand still
// through the run (varying false), they are read from in.at (0) and only in.lfo[j] after it.
// Stops after a sample in which a voice ended, with its bits in ended (the caller ends
// them before going on); returns the sample after the last one rendered.
template <class F, bool Masked>
inline int renderRun (VoiceLanes& L, int b, const VoiceConstants<F>& k, const SpanValues& in, bool varying, int from,
    int to, float* outs, int stride, int& ended) noexcept
{
    SampleLanes<F> sc (in.at (varying ? from : 0));
    const VoiceRests rests = voiceRests (L, b, k);
    for (int j = from; j < to; ++j)
    {
        if (varying)
            sc = SampleLanes<F> (in.at (j));
        else
            sc.lfo = F (in.lfo[j]);
        const F out = renderLanes<F, Masked> (L, b, k, sc, rests, ended);
        out.store (outs + j * stride + b);
        if (ended != 0)
            return j + 1;
    }
    return to;
}

} // namespace tav
