#pragma once

#include "dsp/FastMath.h"
#include "dsp/Lanes.h"
#include "engine/Envelope.h"
#include "engine/Filters.h"
#include "engine/Oscillators.h"
#include "engine/VoiceKernel.h"
#include "engine/VoiceLanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

// A single voice, the only one sounding. Rendered four voices at a time it would leave
// three lanes idle; here the lanes hold four samples of the one voice instead. Each run
// of four samples takes turns: the steps that carry the voice from one sample to the
// next (glide, fade-in, drift, envelope, gate, noise generator, phase, high-pass, ladder)
// run sample by sample in plain floats, and everything between them (the increment, the
// oscillators, the mix, the cutoff's gain, the amplifier) runs on the four samples at
// once. Every step is the one renderLanes takes, on the same values in the same order,
// so the output is the same to the bit.
namespace tav
{

// Samples from .. to - 1 of the voice in lane l, the shared values of sample j at
// in.at (j) (only in.lfo[j] moving when varying is false): its output plus +0 into
// mono[j] (the mono sum of eight lanes of which the others are silent). Stops after a
// sample in which the voice ended, with its bit in ended; returns the sample after the
// last one rendered. envelope holds the per-call constants of k.envelope as floats.
inline int renderLoneVoice (VoiceLanes& L, int l, const VoiceConstants<dsp::Float4>& k,
    const EnvelopeLanes<float>& envelope, const SpanValues& in, bool varying, int from, int to, float* mono,
    int& ended) noexcept
{
    using dsp::Float4;
    using dsp::Int4;

    // The per-call constants the steps from sample to sample take.
    const float glideCoef = dsp::first (k.glideCoef), fadeStep = dsp::first (k.fadeStep);
    const float driftRate = dsp::first (k.driftRate), gateCoef = dsp::first (k.gateCoef);
    const bool gateMode = dsp::any (k.gateAmpMask);

    // The voice's state, carried in plain floats through the run.
    float pitch = L.pitch[l], fade = L.lfoFade[l], drift = L.driftValue[l], driftTarget = L.driftTarget[l];
    float level = L.level[l], gateLevel = L.gateLevel[l], phase = L.phase[l], subSign = L.subSign[l];
    float hp = L.hpfState[l];
    float s[4] = { L.ladder[0][l], L.ladder[1][l], L.ladder[2][l], L.ladder[3][l] };
    std::int32_t countdown = L.driftCountdown[l], stage = L.stage[l];
    std::uint32_t rng = L.rng[l];
    const float target = L.targetPitch[l], keyHeld = L.keyHeld[l];
    const Float4 velGain (L.velGain[l]), velCut (L.velCut[l]);

    // Glide, fade-in, gate and a sustained envelope come to rest: a step that leaves their
    // bits as they are will leave them so, being the same step on the same values with
    // the call's constants. Those at rest at the start of the call (glide, fade-in and
    // gate soon after a note starts; the envelope while a note is held) skip their steps.
    const auto same = [] (float a, float b) noexcept
    { return std::memcmp (&a, &b, sizeof a) == 0; };
    const bool glideRests = same (glideStep (pitch, target, glideCoef), pitch) && same (fadeInStep (fade, fadeStep), fade);
    const bool gateRests = [&]() noexcept
    {
        float gate = gateLevel;
        onePole (gate, keyHeld, gateCoef);
        return same (gate, gateLevel);
    }();
    const bool envelopeRests = [&]() noexcept
    {
        std::int32_t nextStage = stage;
        const float nextLevel = envelopeStep (level, nextStage, envelope);
        return same (nextLevel, level) && nextStage == stage;
    }();

    // One value per sample of the run of four (lanes past its end are left over from
    // the run before and go nowhere).
    // They are kept in one record too large for the compiler to split into registers,
    // which for a run of four would pack them into pairs in integer registers.
    struct Run
    {
        alignas (16) float pitches[4] = {}, fades[4] = {}, drifts[4] = {}, levels[4] = {}, gates[4] = {};
        alignas (16) float increments[4] = {}, phases[4] = {}, subSigns[4] = {}, mixes[4] = {}, gains[4] = {};
        alignas (16) float denominators[4] = {}, filtered[4] = {}, outs[4] = {};
        alignas (16) std::uint32_t draws[4] = {};
    } run;

    // A value every voice shares: four samples of it, or the one value the run holds.
    auto shared = [varying] (const float* values, int j) noexcept
    { return varying ? Float4::loadUnaligned (values + j) : Float4 (values[0]); };
    auto one = [varying] (const float* values, int j) noexcept
    { return varying ? values[j] : values[0]; };

    // A run's count when it is a whole run of four.
    constexpr std::integral_constant<int, 4> four {};

    ended = 0;
    int j = from;
    while (j < to)
    {
        int n = std::min (4, to - j);

        // From sample to sample: glide, fade-in, drift (its target drawn before the
        // noise), envelope, gate and the noise generator; the run ends with the voice.
        // A whole run of four takes the same steps with a count known to the compiler, so
        // that the values go straight to their four lanes.
        auto steps = [&] (auto count) noexcept
        {
            for (int i = 0; i < count; ++i)
            {
                if (! glideRests)
                {
                    pitch = glideStep (pitch, target, glideCoef);
                    fade = fadeInStep (fade, fadeStep);
                }
                if (countdown < 2)
                {
                    countdown = k.driftPeriod;
                    driftTarget = draw (rng);
                }
                else
                    countdown -= 1;
                onePole (drift, driftTarget, driftRate);
                if (! envelopeRests)
                    level = envelopeStep (level, stage, envelope);
                if (! gateRests)
                    onePole (gateLevel, keyHeld, gateCoef);
                rng = xorshift (rng);
                run.pitches[i] = pitch;
                run.fades[i] = fade;
                run.drifts[i] = drift;
                run.levels[i] = level;
                run.gates[i] = gateLevel;
                run.draws[i] = rng;
                const bool over = gateMode ? keyHeld == 0.0f && gateLevel < voice::gateEndLevel
                                           : stage == (std::int32_t) EnvStage::Idle;
                if (over)
                {
                    ended = 1 << l;
                    return i + 1;
                }
            }
            return (int) count;
        };
        n = n == 4 ? steps (four) : steps (n);

        // Four samples at once: the increment, the pulse width and the ladder's gain.
        const Float4 env = Float4::load (run.levels);
        const Float4 fadedLfo = Float4::load (run.fades) * Float4::loadUnaligned (in.lfo + j);
        const Float4 pitch4 = Float4::load (run.pitches);
        const Float4 dt = increment (shared (in.pitchOffset, j), pitch4, fadedLfo, Float4::load (run.drifts), k);
        dt.store (run.increments);
        const Float4 G = cutoffGain (shared (in.cutoffBase, j), env, fadedLfo, pitch4, velCut, k);
        G.store (run.gains);
        ladderDenominator (G, shared (in.reso, j)).store (run.denominators);

        // The phase, and the sub square's sign that flips at every wrap.
        auto phaseSteps = [&] (auto count) noexcept
        {
            for (int i = 0; i < count; ++i)
            {
                bool wrapped;
                phase = stepPhase (phase, run.increments[i], wrapped);
                if (wrapped)
                    subSign = -subSign;
                run.phases[i] = phase;
                run.subSigns[i] = subSign;
            }
        };
        if (n == 4)
            phaseSteps (four);
        else
            phaseSteps (n);

        // Four samples at once: the oscillators, the noise and their mix.
        const Float4 amount = pulseWidthAmount (shared (in.pwmAmount, j), fadedLfo, env, k);
        const OscillatorOutputs<Float4> o =
            oscillators (Float4::load (run.phases), dt, amount, k.sawOn, k.pulseOn, Float4::load (run.subSigns));
        const Float4 noise = noiseValue (Int4::load (run.draws));
        oscillatorMix (o, noise, shared (in.noiseLevel, j), shared (in.subLevel, j)).store (run.mixes);

        // The high-pass and the ladder, sample by sample.
        auto filterSteps = [&] (auto count) noexcept
        {
            for (int i = 0; i < count; ++i)
            {
                float m = run.mixes[i];
                const float h = one (in.h, j + i);
                if (h > 0.0f)
                    m = highPassStep (m, hp, h);
                const float x = m * one (in.inputGain, j + i);
                run.filtered[i] = ladder (x, s, run.gains[i], one (in.reso, j + i), run.denominators[i]);
            }
        };
        if (n == 4)
            filterSteps (four);
        else
            filterSteps (n);

        // Four samples at once: the amplifier, and the +0 of the silent lanes.
        const Float4 amp = dsp::select (k.gateAmpMask, Float4::load (run.gates), env);
        const Float4 out = amplify (Float4::load (run.filtered), velGain, amp) + Float4 (0.0f);
        if (n == 4)
            out.storeUnaligned (mono + j);
        else
        {
            out.store (run.outs);
            std::copy (run.outs, run.outs + n, mono + j);
        }
        j += n;
        if (ended != 0)
            break;
    }

    L.pitch[l] = pitch;
    L.lfoFade[l] = fade;
    L.driftValue[l] = drift;
    L.driftTarget[l] = driftTarget;
    L.level[l] = level;
    L.gateLevel[l] = gateLevel;
    L.phase[l] = phase;
    L.subSign[l] = subSign;
    L.hpfState[l] = hp;
    for (int i = 0; i < 4; ++i)
        L.ladder[i][l] = s[i];
    L.driftCountdown[l] = countdown;
    L.stage[l] = stage;
    L.rng[l] = rng;
    return j;
}

} // namespace tav
