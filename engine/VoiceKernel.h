#pragma once

#include "dsp/Lanes.h"
#include "engine/Envelope.h"
#include "dsp/FastMath.h"
#include "engine/Filters.h"
#include "engine/Oscillators.h"
#include "engine/Settings.h"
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

// Everything the voices need that changes at most once per call, in all four lanes.
struct VoiceConstants
{
    dsp::Float4 vibratoDepth, driftDepth, driftRate, glideCoef, fadeStep, gateCoef, envToCutoff, lfoToCutoff,
        keyFollow, bendToCutoff;
    dsp::Float4 pitchBase;   // log2 (440 / rate) - 69 / 12: dt = 2^(p / 12 + pitchBase)
    dsp::Float4 cutoffScale; // log2 (pi / rate): pi fc / rate = 2^(c + cutoffScale)
    dsp::Float4 minW, maxW;  // pi x 16 / rate and pi x 0.45
    dsp::Float4 pwmFixed, pwmByLfo, pwmByEnv; // pulse-width amount = pwm x (fixed + byLfo x lfo + byEnv x env)
    dsp::Float4 sawOn, pulseOn;
    dsp::Float4 gateAmpMask; // all ones in GATE mode
    EnvelopeLanes envelope;
    std::int32_t driftPeriod;
    float octaveOffset;

    VoiceConstants (const Settings& s, float sampleRate, float modWheel, float pitchWheel, const Envelope& env0) noexcept;
};

inline VoiceConstants::VoiceConstants (const Settings& s, float sampleRate, float modWheel, float pitchWheel,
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
    , gateAmpMask (dsp::asFloat (dsp::Int4 (s.vca > 0.5f ? -1 : 0)))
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

// Values shared by all voices in one sample, in all four lanes.
struct SampleLanes
{
    dsp::Float4 lfo, pitchOffset, h, inputGain, reso, cutoffBase, subLevel, noiseLevel, pwmAmount;
    bool hpfOn;
};

// Four voices (lanes b .. b + 3) for one sample. Returns the four voice outputs (0 for
// inactive voices) and sets the bits of the voices that ended. With Masked, some lanes are
// inactive: their increments and filter gains are zeroed so that phase, drift, filter
// states and generator stay exactly as they are (pitch and fade-in run on, but the next
// voiceOn sets both).
template <bool Masked>
inline dsp::Float4 renderFour (VoiceLanes& L, int b, const VoiceConstants& k, const SampleLanes& sc, int& ended) noexcept
{
    using dsp::Float4;
    using dsp::Int4;
    const Float4 one (1.0f), zero;
    const Float4 active = dsp::asFloat (Int4::load (L.active + b));
    auto onlyActive = [&] (Float4 v) noexcept
    {
        if constexpr (Masked)
            return active & v;
        else
            return v;
    };
    auto load = [b] (const float* p) noexcept { return Float4::load (p + b); };
    auto put = [b] (float* p, Float4 v) noexcept { v.store (p + b); };

    // Glide and LFO fade-in. The glide is a one-pole toward the target written from the
    // target's side, pitch = target + (pitch - target) x c, with c = exp (-1 / (glide x rate)).
    const Float4 target = load (L.targetPitch);
    const Float4 pitch = (load (L.pitch) - target) * k.glideCoef + target;
    put (L.pitch, pitch);
    Float4 fade = load (L.lfoFade);
    fade = dsp::select (fade < one, dsp::min (fade + k.fadeStep, one), fade);
    put (L.lfoFade, fade);

    // Drift: a new random target every 0.4 s of active time, drawn before the noise.
    const Int4 countdown = Int4::load (L.driftCountdown + b);
    const Int4 due = countdown < Int4 (2);
    (countdown - dsp::asInt (onlyActive (dsp::asFloat (Int4 (1))))).store (L.driftCountdown + b);
    if (const int dueBits = dsp::bits (dsp::asFloat (due) & active))
        for (int i = 0; i < 4; ++i)
            if (dueBits & (1 << i))
            {
                L.driftCountdown[b + i] = k.driftPeriod;
                L.driftTarget[b + i] = draw (L.rng[b + i]);
            }
    Float4 drift = load (L.driftValue);
    onePole (drift, load (L.driftTarget), onlyActive (k.driftRate));
    put (L.driftValue, drift);

    // Envelope.
    Int4 stage;
    const Float4 env = envelopeStep<Masked> (load (L.level), L.stage + b, active, k.envelope, stage);
    put (L.level, env);

    // Pitch and phase.
    const Float4 fadedLfo = fade * sc.lfo;
    const Float4 p = ((sc.pitchOffset + pitch) + fadedLfo * k.vibratoDepth) + drift * k.driftDepth;
    const Float4 dt = onlyActive (dsp::min (fastExp2 (p * (1.0f / 12.0f) + k.pitchBase), Float4 (voice::maxIncrement)));
    Float4 wrapped;
    const Float4 t = stepPhase (load (L.phase), dt, wrapped);
    put (L.phase, t);
    const Float4 subSign = load (L.subSign) ^ (wrapped & Float4 (-0.0f)); // the sub flips at every wrap
    put (L.subSign, subSign);

    // Oscillators.
    const Float4 amount = sc.pwmAmount * ((k.pwmFixed + k.pwmByLfo * fadedLfo) + k.pwmByEnv * env);
    const OscillatorOutputs o = oscillators (t, dt, amount, k.sawOn, k.pulseOn, subSign);

    // Noise: one draw per sample.
    const Int4 rng = Int4::load (L.rng + b);
    Int4 r = xorshift (rng);
    if constexpr (Masked)
        r = dsp::select (dsp::asInt (active), r, rng);
    r.store (L.rng + b);
    const Float4 noise = noiseValue (r);

    Float4 m = ((o.saw + o.pulse) + (noise * sc.noiseLevel + o.sub * sc.subLevel)) * voice::mixGain;

    // High-pass, bypassed (state frozen) at the bottom of its range.
    if (sc.hpfOn)
    {
        Float4 hp = load (L.hpfState);
        m = highPassStep (m, hp, onlyActive (sc.h));
        put (L.hpfState, hp);
    }
    const Float4 x = m * sc.inputGain;

    // Cutoff in octaves, then straight to pi fc / rate, kept within 16 Hz .. 0.45 x rate.
    Float4 c = sc.cutoffBase + k.envToCutoff * env;
    c = c + k.lfoToCutoff * fadedLfo;
    c = c + (pitch - filter::keyFollowCentre) * k.keyFollow;
    c = c + k.bendToCutoff;
    c = c + load (L.velCut);
    const Float4 wc = dsp::clamp (fastExp2 (c + k.cutoffScale), k.minW, k.maxW);
    const Float4 G = onlyActive (ladderGain (wc));

    Float4 s[4] = { load (L.ladder[0]), load (L.ladder[1]), load (L.ladder[2]), load (L.ladder[3]) };
    const Float4 y = ladder (x, s, G, sc.reso);

    // Amplifier: the envelope, or in GATE mode the key-held gate, times the velocity gain.
    const Float4 keyHeld = load (L.keyHeld);
    Float4 gateLevel = load (L.gateLevel);
    onePole (gateLevel, keyHeld, k.gateCoef);
    const Float4 amp = dsp::select (k.gateAmpMask, gateLevel, env);
    const Float4 out = ((y * load (L.velGain)) * amp) * voice::outputGain;

    // End of the voice: its release finished, or in GATE mode the gate faded out.
    const Float4 gateEnded = (keyHeld == zero) & (gateLevel < Float4 (voice::gateEndLevel));
    const Float4 envEnded = dsp::asFloat (stage == Int4 (0));
    ended = dsp::bits (active & dsp::select (k.gateAmpMask, gateEnded, envEnded));

    for (int i = 0; i < 4; ++i)
        put (L.ladder[i], s[i]);
    put (L.gateLevel, gateLevel);

    return onlyActive (out);
}

} // namespace tav
