/*
 * Models the instrument's note handling and signal path in scalar code, so that each voice and
 * control state the engine keeps has a counterpart to compare. Input calls (noteOn, noteOff,
 * setSustain, allNotesOff) update the key tables, the arpeggiator's held list and the voice slots
 * through voiceOn and voiceOff. Then process runs arpTick, the parameter smoothers and the LFO
 * once per sample, and each active voice's glide, drift, envelope, oscillators, high-pass and
 * ladder. The voice sum goes through chorus, and the output gain and softClip are applied after
 * the loop. The settings s are read afresh on every process call; the caller fills them and calls
 * prepare before the first process, and that first call sets the smoothers straight to their
 * targets.
 */
#pragma once

#include "dsp/FastMath.h"
#include "engine/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavtest
{

// A plain scalar model of the whole engine up to the output stage (echo and reverb left
// out), written from the behaviour the instrument is meant to have, one voice and one
// sample at a time, with std::exp2 and std::tan. It is slow and never used for sound:
// the engine's four-lane renderer with its polynomial exp2 and ladder gain is compared
// against it.
struct RefSynth
{
    // Stage numbers are compared with the engine's stage cast to int, so they must keep these
    // values.
    enum Stage
    {
        idle = 0,
        attack = 1,
        decay = 2,
        sustainStage = 3,
        release = 4
    };

    // Per-voice state. lastAttack, lastDecay and lastRelease start at -1, so the first process
    // computes the envelope coefficients.
    struct Voice
    {
        bool active = false, gate = false, sustained = false;
        int note = -1;
        float velocity = 1.0f, pitch = 60.0f, targetPitch = 60.0f, lfoFade = 1.0f, gateLevel = 0.0f;
        float phase = 0.0f, subSign = 1.0f, hpfState = 0.0f, driftValue = 0.0f, driftTarget = 0.0f;
        std::int32_t driftCountdown = 0;
        std::uint64_t startStamp = 0;
        float level = 0.0f;
        int stage = idle;
        float envRate = 48000.0f, sustain = 1.0f;
        float lastAttack = -1.0f, lastDecay = -1.0f, lastRelease = -1.0f;
        float attackCoef = 0.0f, attackStep = 0.0f, decayCoef = 0.0f, releaseCoef = 0.0f;
        float ladder[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        // Overwritten by prepare with a seed for each slot.
        std::uint32_t rng = 2654435769u;
    };

    // With engineMath set, the pitch and the ladder gain are worked out as the engine does
    // (its polynomial exp2 and ladder gain, its exponent forms), so the oscillator phases
    // stay in step over long calls and the rest of the arithmetic is compared closely.
    bool engineMath = false;

    tav::Settings s {};
    Voice voices[8];
    int lastNote = -1;
    std::uint64_t startCounter = 0;
    // snap stays set from prepare until the first process, which jumps the smoothers to their
    // targets.
    bool sustainDown = false, snap = true;
    float sampleRate = 48000.0f, smoothCoef = 0.01f, bpm = 120.0f, pitchWheel = 0.0f, modWheel = 0.0f;
    // Smoothed controls: sCut is log2 of the cutoff in Hz (11 is 2048 Hz) and sGain is a linear
    // gain.
    float sCut = 11.0f, sReso = 0.0f, sSub = 0.0f, sNoise = 0.0f, sGain = 0.0f, sPwm = 0.0f, sHpf = 0.0f,
          sBend = 0.0f;
    float lfoPhase = 0.0f;
    std::vector<float> chorusLine;
    std::uint32_t chorusWrite = 0;
    float chorusPhase = 0.0f, chorusLp[2] = { 0.0f, 0.0f };
    float peak = 0.0f;
    // held lists arpeggiator notes in the order pressed, up to 64; sorted and pattern are rebuilt
    // on each step. keyDown marks keys sounding without the arpeggiator, keyPressed each key
    // counted in keysDown.
    std::vector<int> held, sorted, pattern;
    bool keyDown[128] = {}, keyPressed[128] = {};
    int arpNote = -1, arpPos = -1, keysDown = 0;
    float arpCounter = -1.0f, arpVelocity = 0.8f;

    // 32-bit xorshift with shifts 13, 17 and 5; it maps 0 to 0, so a seed must be nonzero.
    static std::uint32_t xorshift (std::uint32_t x)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }

    // Advances the generator and scales the word to -1..1: 0 gives -1, 2^31 gives 0.
    static float draw (std::uint32_t& x)
    {
        x = xorshift (x);
        return (float) ((double) x * (1.0 / 2147483648.0) - 1.0);
    }

    // Odd rational curve with slope 1 at 0 (27/27) that reaches exactly 1 at x = 3 (108/108) with
    // zero slope there, so the clamp beyond +-3 joins it smoothly; x = 1 gives 28/36, about 0.78.
    static float softClip (float x)
    {
        if (x > 3.0f)
            return 1.0f;
        if (x < -3.0f)
            return -1.0f;
        return x * (x * x + 27.0f) / (9.0f * x * x + 27.0f);
    }

    // Truncates toward zero to turn a float setting into a switch position, for example chorus 3.9
    // gives mode 3.
    static int trunc (float x) { return (int) x; }

    // Resets voices, key and arpeggiator state for a rate; lastNote, startCounter, the LFO and
    // chorus phases and the settings are kept.
    void prepare (double rate)
    {
        sampleRate = (float) rate;
        for (int i = 0; i < 8; ++i)
        {
            voices[i] = Voice {};
            voices[i].envRate = sampleRate;
            // Each slot gets its own seed and a start phase of rng / 2^32 in [0, 1), so voices
            // begin out of phase; compareState checks both against the engine from the first call.
            voices[i].rng = xorshift ((std::uint32_t) (1980 + 7919 * (i + 1)));
            voices[i].phase = (float) ((double) voices[i].rng / 4294967296.0);
        }
        // One-pole smoothing with a 4 ms time constant: at 48 kHz this is 1 - exp (-1 / 192),
        // about 0.0052 per sample.
        smoothCoef = (float) (1.0 - std::exp (-1.0 / (0.004 * rate)));
        // 30 ms of delay plus four spare samples: 1444 at 48 kHz.
        chorusLine.assign ((size_t) (int) (0.03 * rate) + 4, 0.0f);
        chorusWrite = 0;
        held.clear();
        arpNote = -1;
        keysDown = 0;
        arpCounter = -1.0f;
        std::fill (std::begin (keyDown), std::end (keyDown), false);
        std::fill (std::begin (keyPressed), std::end (keyPressed), false);
        snap = true;
    }

    // Note handling --------------------------------------------------------------------

    void voiceOn (int note, float velocity)
    {
        Voice* c = nullptr;
        for (auto& v : voices)
            if (c == nullptr && v.active && v.note == note)
                c = &v;
        for (auto& v : voices)
            if (c == nullptr && ! v.active)
                c = &v;
        if (c == nullptr)
        {
            for (auto& v : voices)
                if (! v.gate && ! v.sustained && (c == nullptr || v.level < c->level))
                    c = &v;
        }
        if (c == nullptr)
        {
            c = &voices[0];
            for (auto& v : voices)
                if (v.startStamp < c->startStamp)
                    c = &v;
        }
        const float start = (s.glide > 0.0005f && lastNote >= 0) ? (float) lastNote : (float) note;
        c->pitch = start;
        c->targetPitch = (float) note;
        c->note = note;
        c->velocity = velocity;
        c->sustained = false;
        c->active = true;
        c->gate = true;
        startCounter += 1;
        c->startStamp = startCounter;
        c->lfoFade = s.ldelay > 0.01f ? 0.0f : 1.0f;
        c->stage = attack;
        lastNote = note;
    }

    // Ends the gate of every active gated voice on this note. With the pedal down the voice is
    // marked sustained and keeps its stage; an idle voice stays idle.
    void voiceOff (int note)
    {
        for (auto& v : voices)
            if (v.active && v.gate && v.note == note)
            {
                v.gate = false;
                if (sustainDown)
                    v.sustained = true;
                else if (v.stage != idle)
                    v.stage = release;
            }
    }

    // Clears keys, the held list and the pedal. Hard silences each voice at once and clears its
    // ladder and gate level; soft sends each non-idle voice to release.
    void allNotesOff (bool hard)
    {
        held.clear();
        arpPos = -1;
        keysDown = 0;
        if (arpNote >= 0)
        {
            voiceOff (arpNote);
            arpNote = -1;
        }
        std::fill (std::begin (keyDown), std::end (keyDown), false);
        std::fill (std::begin (keyPressed), std::end (keyPressed), false);
        sustainDown = false;
        for (auto& v : voices)
        {
            if (hard)
            {
                v.active = v.gate = v.sustained = false;
                v.level = 0.0f;
                v.stage = idle;
                v.ladder[0] = v.ladder[1] = v.ladder[2] = v.ladder[3] = 0.0f;
                v.gateLevel = 0.0f;
            }
            else
            {
                v.gate = v.sustained = false;
                if (v.stage != idle)
                    v.stage = release;
            }
        }
    }

    // Without the arpeggiator the key sounds at once; with it the note only joins held (once, at
    // most 64), and arpTick starts the voices. Under hold, the first key after all keys were up
    // clears the latched notes, so a new chord replaces them. arpVelocity takes the latest
    // velocity for every later step.
    void noteOn (int note, float velocity)
    {
        // keysDown counts distinct keys: a doubled note-on is one key.
        const int added = keyPressed[note] ? 0 : 1;
        keyPressed[note] = true;
        if (s.arp < 0.5f)
        {
            keyDown[note] = true;
            voiceOn (note, velocity);
            keysDown += added;
            return;
        }
        if (keysDown == 0 && s.arphold > 0.5f)
            held.clear();
        keysDown += added;
        arpVelocity = velocity;
        if (std::find (held.begin(), held.end(), note) == held.end() && held.size() < 64)
            held.push_back (note);
    }

    // A key pressed while the arpeggiator was on never set keyDown, so its release calls no
    // voiceOff. Notes leave held unless both arp and hold are on, which keeps the latched pattern.
    void noteOff (int note)
    {
        if (keyPressed[note])
        {
            keyPressed[note] = false;
            keysDown -= 1;
        }
        if (keyDown[note])
        {
            keyDown[note] = false;
            voiceOff (note);
        }
        if (! (s.arphold >= 0.5f && s.arp >= 0.5f))
            held.erase (std::remove (held.begin(), held.end(), note), held.end());
    }

    // Releasing the pedal releases every voice held only by it.
    void setSustain (bool down)
    {
        if (down)
        {
            sustainDown = true;
            return;
        }
        sustainDown = false;
        for (auto& v : voices)
            if (v.sustained)
            {
                v.gate = v.sustained = false;
                if (v.stage != idle)
                    v.stage = release;
            }
    }

    // Runs once per sample. With the arpeggiator off or nothing held, it stops the sounding note
    // and resets the counter and position. held is cleared only when the arpeggiator is off, so
    // switching it back on starts from nothing.
    void arpTick()
    {
        if (s.arp < 0.5f || held.empty())
        {
            if (arpNote >= 0)
            {
                voiceOff (arpNote);
                arpNote = -1;
            }
            if (s.arp < 0.5f)
                held.clear();
            arpCounter = -1.0f;
            arpPos = -1;
            return;
        }
        static const float beats[6] = { 1.0f, 0.5f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f };
        // Step length in samples: 120 bpm with arprate 3 (a quarter beat) at 48 kHz gives 0.5 *
        // 0.25 * 48000 = 6000.
        const float step = 60.0f / bpm * beats[std::clamp (trunc (s.arprate), 0, 5)] * sampleRate;
        // A counter of -1 means no step has run yet: it is set to step, so the first note fires on
        // this sample.
        arpCounter = arpCounter < 0.0f ? step : arpCounter + 1.0f;
        // The note is released halfway through its step.
        if (arpNote >= 0 && arpCounter >= step * 0.5f)
        {
            voiceOff (arpNote);
            arpNote = -1;
        }
        if (arpCounter < step)
            return;
        // Carries the remainder. If it still exceeds a step, as when a tempo rise has shrunk the
        // step, the counter restarts at 0.
        arpCounter = arpCounter - step;
        if (arpCounter > step)
            arpCounter = 0.0f;
        sorted = held;
        std::sort (sorted.begin(), sorted.end());
        // arprange 0 to 2 gives one to three octaves; notes above 127 are skipped.
        const int octaves = std::clamp (trunc (s.arprange), 0, 2) + 1;
        pattern.clear();
        for (int o = 0; o < octaves; ++o)
            for (int n : sorted)
                if (n + 12 * o <= 127)
                    pattern.push_back (n + 12 * o);
        if (pattern.empty())
            return;
        const int n = (int) pattern.size();
        const int mode = trunc (s.arp);
        int index;
        // Mode 2 walks down. Mode 3 with at least three notes walks up and back without repeating
        // the ends (for three notes the indices go 0, 1, 2, 1). Other modes walk up. arpPos starts
        // at -1, so the first step takes index 0, and the modulo keeps it in range when the
        // pattern shrinks.
        if (mode == 2)
        {
            arpPos = (arpPos + 1) % n;
            index = n - 1 - arpPos;
        }
        else if (mode == 3 && n >= 3)
        {
            arpPos = (arpPos + 1) % (2 * n - 2);
            index = arpPos < n ? arpPos : 2 * n - 2 - arpPos;
        }
        else
        {
            arpPos = (arpPos + 1) % n;
            index = arpPos;
        }
        if (arpNote >= 0)
            voiceOff (arpNote);
        voiceOn (pattern[(size_t) index], arpVelocity);
        arpNote = pattern[(size_t) index];
    }

    // Rendering ------------------------------------------------------------------------

    static float polyBlep (float t, float dt)
    {
        if (t < dt)
        {
            const float x = t / dt;
            return 2.0f * x - x * x - 1.0f;
        }
        if (t > 1.0f - dt)
        {
            const float x = (t - 1.0f) / dt;
            return x * x + 2.0f * x + 1.0f;
        }
        return 0.0f;
    }

    // Renders n samples into left and right, overwriting them. Envelope coefficients are
    // recomputed only when their setting has changed.
    void process (float* left, float* right, int n)
    {
        // Rising toward 1.3 from 0, the attack crosses 1 after ln (1.3 / 0.3) time constants;
        // decay and release aim 0.0001 past their goal, a full fall of ln (10001) of them.
        const float attackTimeConstants = (float) std::log (1.3 / 0.3);
        const float fallTimeConstants = (float) std::log (10001.0);
        for (auto& v : voices)
        {
            if (s.ea != v.lastAttack)
            {
                v.lastAttack = s.ea;
                // Attack aims at 1.3 and stops at 1: level = level * coef + (1 - coef) * 1.3
                // reaches 1 after the set time, with a floor of 0.5 ms.
                v.attackCoef = std::exp (-attackTimeConstants / (v.envRate * std::max (0.0005f, s.ea)));
                v.attackStep = (1.0f - v.attackCoef) * 1.3f;
            }
            if (s.ed != v.lastDecay)
            {
                v.lastDecay = s.ed;
                // Decay and release times have a floor of 1 ms.
                v.decayCoef = std::exp (-fallTimeConstants / (v.envRate * std::max (0.001f, s.ed)));
            }
            if (s.er != v.lastRelease)
            {
                v.lastRelease = s.er;
                v.releaseCoef = std::exp (-fallTimeConstants / (v.envRate * std::max (0.001f, s.er)));
            }
            v.sustain = s.es;
        }
        const float cutT = std::log2 (std::max (s.cutoff, 20.0f));
        const float gainT = std::pow (10.0f, s.volume / 20.0f);
        // On the first call after prepare, the smoothers start at their targets.
        if (snap)
        {
            sCut = cutT;
            sReso = s.reso;
            sSub = s.sub;
            sNoise = s.noise;
            sGain = gainT;
            sPwm = s.pwm;
            sHpf = s.hpf;
            snap = false;
        }
        // The bend range is rounded to whole semitones and scaled by the wheel: 2.5 rounds to 3,
        // so wheel -1 gives -3.
        const float bendT = std::round (s.bend) * pitchWheel;
        // A zero-length call still refreshes the coefficients and the first snap, and decays the
        // peak.
        if (n <= 0)
        {
            peak *= 0.9f;
            return;
        }

        // range 0, 1 and 2 shift by -12, 0 and +12 semitones.
        const float octave = 12.0f * (float) (trunc (s.range) - 1);
        const float vibDepth = 1.5f * s.olfo * s.olfo + 0.5f * modWheel;
        const float driftDepth = 0.15f * s.drift * s.drift;
        // Drift glides toward its target with a 0.35 s time constant.
        const float driftRate = 1.0f / (0.35f * sampleRate);
        // Glide is a one-pole toward the target pitch, with the setting as its time constant in
        // seconds; at or below 0.0005 the coefficient is 0 and the pitch jumps.
        const float glideCoef = s.glide > 0.0005f ? std::exp (-1.0f / (s.glide * sampleRate)) : 0.0f;
        const float fadeStep = s.ldelay > 0.01f ? 1.0f / (sampleRate * s.ldelay) : 1.0f;
        // Gate level follows the gate with a 2 ms time constant.
        const float gateCoef = 1.0f - std::exp (-1.0f / (0.002f * sampleRate));
        // Inverted polarity subtracts the envelope amount from the cutoff.
        const float e = s.envpol > 0.5f ? -s.fenv : s.fenv;
        const int pwmSrc = trunc (s.pwmsrc);
        const double pi = 3.14159265358979323846;
        // The engine's own forms of the pitch and cutoff exponents (engineMath only).
        const float pitchBase = std::log2 (440.0f / sampleRate) - 69.0f / 12.0f;
        const float cutoffScale = std::log2 (3.14159265f / sampleRate);
        // These bounds match the 16 Hz to 0.45 * sampleRate clamp of the std path.
        const float minW = 3.14159265f * 16.0f / sampleRate, maxW = 3.14159265f * 0.45f;

        // The output gain each sample reaches, applied after the loop.
        std::vector<float> gains ((size_t) n);
        for (int j = 0; j < n; ++j)
        {
            // The arpeggiator runs first, so a note it starts is rendered on this sample.
            arpTick();
            sCut += (cutT - sCut) * smoothCoef;
            sReso += (s.reso - sReso) * smoothCoef;
            sSub += (s.sub - sSub) * smoothCoef;
            sNoise += (s.noise - sNoise) * smoothCoef;
            sGain += (gainT - sGain) * smoothCoef;
            gains[(size_t) j] = sGain;
            sPwm += (s.pwm - sPwm) * smoothCoef;
            sHpf += (s.hpf - sHpf) * smoothCoef;
            sBend += (bendT - sBend) * smoothCoef;
            // Triangle LFO: phase 0 gives -1, 0.25 gives 0 and 0.5 gives +1.
            lfoPhase += s.lrate / sampleRate;
            if (lfoPhase >= 1.0f)
                lfoPhase -= 1.0f;
            const float lfo = 1.0f - 4.0f * std::abs (lfoPhase - 0.5f);

            // Resonance sets the ladder feedback, up to 4.1. The input gain rises with it, from
            // 0.5 with no resonance to about 1.12 at full.
            const float k = 4.1f * sReso;
            const float inGain = (1.0f + 0.3f * k) * 0.5f;
            // High-pass coefficient for a corner of 18 * 2^(6.2 * hpf) Hz, about 1320 Hz at hpf 1;
            // below 0.001 the filter is bypassed.
            const float h = sHpf > 0.001f
                                ? 1.0f - std::exp (-2.0f * (float) pi * 18.0f * std::exp2 (6.2f * sHpf) / sampleRate)
                                : 0.0f;

            float sum = 0.0f;
            for (auto& v : voices)
            {
                if (! v.active)
                    continue;
                v.pitch = (v.pitch - v.targetPitch) * glideCoef + v.targetPitch;
                if (v.lfoFade < 1.0f)
                    v.lfoFade = std::min (v.lfoFade + fadeStep, 1.0f);
                // The countdown redraws the drift target when it reaches 1 or less: first on the
                // first sample after prepare (countdown 0), then every 0.4 s. The draw uses the
                // same generator as the noise, so this order decides which value each one gets.
                const std::int32_t c = v.driftCountdown;
                v.driftCountdown = c - 1;
                if (c < 2)
                {
                    v.driftCountdown = trunc (0.4f * sampleRate);
                    v.driftTarget = draw (v.rng);
                }
                v.driftValue += (v.driftTarget - v.driftValue) * driftRate;

                // finished marks a voice whose envelope has ended: either release has reached 0 or
                // the stage is idle.
                bool finished = false;
                switch (v.stage)
                {
                    case attack:
                        v.level = v.level * v.attackCoef + v.attackStep;
                        if (v.level >= 1.0f)
                        {
                            v.level = 1.0f;
                            v.stage = decay;
                        }
                        break;
                    case decay:
                        // Decay aims 0.0001 below the sustain level, so it crosses that level in
                        // finite time and snaps onto it. With sustain 0 the level settles at 0 in
                        // the sustain stage, and the voice stays active until release.
                        v.level = v.decayCoef * v.level + (1.0f - v.decayCoef) * (v.sustain - 0.0001f);
                        if (v.sustain >= v.level)
                        {
                            v.level = v.sustain;
                            v.stage = sustainStage;
                        }
                        break;
                    case sustainStage:
                        // A sustain change is followed at 0.002 per sample instead of jumping.
                        v.level += (v.sustain - v.level) * 0.002f;
                        break;
                    case release:
                        v.level = v.releaseCoef * v.level + (1.0f - v.releaseCoef) * (-0.0001f);
                        if (v.level <= 0.0f)
                        {
                            v.level = 0.0f;
                            v.stage = idle;
                            finished = true;
                        }
                        break;
                    default:
                        finished = true;
                        break;
                }

                const float fv = v.lfoFade * lfo;
                const float p = octave + v.pitch + sBend + fv * vibDepth + v.driftValue * driftDepth;
                // Phase increment per sample, capped at 0.45 cycles.
                float dt = std::min (440.0f * std::exp2 ((p - 69.0f) / 12.0f) / sampleRate, 0.45f);
                if (engineMath)
                {
                    // The same pitch sum, grouped as the engine adds it, since the order of float
                    // additions changes the rounding.
                    const float pe = ((octave + sBend) + v.pitch) + fv * vibDepth + v.driftValue * driftDepth;
                    dt = std::min (tav::fastExp2 (pe * (1.0f / 12.0f) + pitchBase), 0.45f);
                }
                // The sub square flips on each wrap, so it runs an octave below the oscillator.
                v.phase += dt;
                if (v.phase >= 1.0f)
                {
                    v.phase -= 1.0f;
                    v.subSign = -v.subSign;
                }
                const float t = v.phase;
                const float saw = s.saw > 0.5f ? 2.0f * t - 1.0f - polyBlep (t, dt) : 0.0f;
                float a;
                // Pulse width source: 1 is manual, 0 is the faded LFO mapped to 0..1, and anything
                // else is the envelope level. Width goes from 0.5 at amount 0 to 0.05 at 1; a
                // negative amount gives 0.5.
                if (pwmSrc == 1)
                    a = sPwm;
                else if (pwmSrc == 0)
                    a = sPwm * (0.5f * fv + 0.5f);
                else
                    a = sPwm * v.level;
                const float w = a < 0.0f ? 0.5f : 0.5f - 0.45f * std::min (a, 1.0f);
                float pulse = 0.0f;
                if (s.pulse > 0.5f)
                {
                    float t2 = t - w;
                    if (t2 < 0.0f)
                        t2 += 1.0f;
                    // Corrections at the rising edge (t = 0) and the falling edge (t = w);
                    // subtracting 2w - 1, the wave's mean, removes its offset.
                    pulse = (t < w ? 1.0f : -1.0f) + polyBlep (t, dt) - polyBlep (t2, dt) - (2.0f * w - 1.0f);
                }
                // The sub is smoothed only on the sample after its edge, rising from 0 to its sign
                // over one increment.
                float sub = v.subSign;
                if (t < dt)
                {
                    const float x = t / dt;
                    sub = v.subSign * (2.0f * x - x * x);
                }
                // Noise is drawn on every sample even at zero level, so the generator advances the
                // same way whatever the mix.
                const float noise = draw (v.rng);
                float m = ((saw + pulse) + (noise * sNoise * 0.8f + sub * sSub)) * 0.5f;

                // A one-pole low-pass subtracted from the mix gives the high-pass.
                if (h > 0.0f)
                {
                    v.hpfState += (m - v.hpfState) * h;
                    m = m - v.hpfState;
                }
                const float x = m * inGain;
                // Cutoff in octaves: the envelope adds up to 7, the LFO up to 3, key follow one
                // octave per 12 semitones from note 60, the bend wheel up to 2, and velocity 1.5
                // per unit away from 0.7.
                const float cut = sCut + e * 7.0f * v.level + s.flfo * 3.0f * fv + (v.pitch - 60.0f) * s.fkey / 12.0f
                                  + s.bendvcf * pitchWheel * 2.0f + (v.velocity - 0.7f) * s.vel * 1.5f;
                float fc = std::exp2 (cut);
                fc = fc < 16.0f ? 16.0f : std::min (fc, 0.45f * sampleRate);
                // Trapezoidal integrator gain g = tan (pi fc / sr), and one-pole gain G = g / (1 +
                // g).
                float g = (float) std::tan (pi * (double) fc / (double) sampleRate);
                float G = g / (1.0f + g);
                if (engineMath)
                {
                    const float ce = sCut + e * 7.0f * v.level + s.flfo * 3.0f * fv + (v.pitch - 60.0f) * (s.fkey / 12.0f)
                                     + s.bendvcf * pitchWheel * 2.0f + (v.velocity - 0.7f) * (s.vel * 1.5f);
                    const float wc = std::clamp (tav::fastExp2 (ce + cutoffScale), minW, maxW);
                    G = tav::ladderGain (wc);
                    // The engine's form gives G directly, and g is recovered from it.
                    g = G / (1.0f - G);
                }
                float* st = v.ladder;
                // S is the part of the fourth stage's output set by the stored states. Solving the
                // feedback loop for the input gives (x - k S) / (1 + k G^4), which is then
                // saturated.
                const float S = (G * G * G * st[0] + G * G * st[1] + G * st[2] + st[3]) / (1.0f + g);
                float in = softClip ((x - k * S) / (1.0f + k * G * G * G * G));
                // Four trapezoidal one-poles in series: each output is y = G (in - s) + s, and the
                // new state is y + d.
                for (int i = 0; i < 4; ++i)
                {
                    const float d = (in - st[i]) * G;
                    const float y = d + st[i];
                    st[i] = y + d;
                    in = y;
                }
                const float target = (v.gate || v.sustained) ? 1.0f : 0.0f;
                v.gateLevel += (target - v.gateLevel) * gateCoef;
                const bool gateMode = s.vca > 0.5f;
                const float amp = gateMode ? v.gateLevel : v.level;
                // Velocity scales the output by the vel amount: vel 1 with velocity 0.5 gives 0.5.
                const float velGain = 1.0f - s.vel * (1.0f - v.velocity);
                sum += in * velGain * amp * 2.2f;

                // In GATE mode a voice ends once its gate is gone and the gate level has fallen
                // below 0.0001; otherwise it ends when the envelope has finished. Its ladder,
                // high-pass and levels are cleared so a reused slot starts clean, while its phase
                // is kept.
                const bool ends = gateMode ? (! v.gate && ! v.sustained && v.gateLevel < 0.0001f) : finished;
                if (ends)
                {
                    v.active = false;
                    v.ladder[0] = v.ladder[1] = v.ladder[2] = v.ladder[3] = 0.0f;
                    v.level = 0.0f;
                    v.stage = idle;
                    v.hpfState = 0.0f;
                    v.gateLevel = 0.0f;
                }
            }

            // A non-finite sum silences everything at once, as allNotesOff (true) does.
            if (! std::isfinite (sum))
            {
                allNotesOff (true);
                sum = 0.0f;
            }
            // Chorus writes this sample's left and right. Output gain and clipping come after the
            // loop, with the gain each sample reached.
            chorus (sum, left[j], right[j]);
        }

        float blockPeak = 0.0f;
        for (int j = 0; j < n; ++j)
        {
            left[j] = softClip (left[j] * gains[(size_t) j]);
            right[j] = softClip (right[j] * gains[(size_t) j]);
            blockPeak = std::max (blockPeak, std::max (std::abs (left[j]), std::abs (right[j])));
        }
        // Peak holds the call's largest output and decays by 0.9 per call.
        peak = std::max (peak * 0.9f, blockPeak);
    }

    // The mode comes from the truncated setting: 0 passes the sum to both sides, 1 and 2 sweep
    // slowly, and 3 and above sweep fast and shallow. Two taps read around a 3.4 ms centre and are
    // swept in opposite directions, so the two sides differ.
    void chorus (float x, float& l, float& r)
    {
        const int m = trunc (s.chorus);
        if (m <= 0)
        {
            l = r = x;
            return;
        }
        const auto N = (std::uint32_t) chorusLine.size();
        // The sample is written before reading, so a delay of 0 would read the current sample.
        chorusLine[chorusWrite] = x;
        const float rate = m == 1 ? 0.51f : (m == 2 ? 0.83f : 8.0f);
        const float depth = m == 1 ? 0.0016f : (m == 2 ? 0.0022f : 0.00035f);
        chorusPhase += rate / sampleRate;
        if (chorusPhase >= 1.0f)
            chorusPhase -= 1.0f;
        const float t = 1.0f - 4.0f * std::abs (chorusPhase - 0.5f);
        // At 48 kHz the centre is 163.2 samples, and mode 1 sweeps up to 76.8 either side, within
        // the 1444-sample line.
        const float c = 0.0034f * sampleRate;
        const float sw = depth * sampleRate * t;
        auto tap = [&] (float d)
        {
            float p = (float) chorusWrite - d;
            while (p < 0.0f)
                p += (float) N;
            // A hair below zero rounds up to exactly N when wrapped: that is position 0.
            if (p >= (float) N)
                p -= (float) N;
            const auto i = (std::uint32_t) p;
            const float f = p - (float) i;
            // Linear interpolation, wrapping to the start of the line.
            const std::uint32_t k = i + 1 >= N ? 0 : i + 1;
            return chorusLine[i] + (chorusLine[k] - chorusLine[i]) * f;
        };
        const float tl = tap (c + sw);
        const float tr = tap (c - sw);
        chorusWrite = chorusWrite + 1 >= N ? 0 : chorusWrite + 1;
        // Each wet tap passes through a one-pole low-pass, then dry and wet are mixed at 0.72
        // each.
        chorusLp[0] += (tl - chorusLp[0]) * 0.6f;
        chorusLp[1] += (tr - chorusLp[1]) * 0.6f;
        l = 0.72f * x + 0.72f * chorusLp[0];
        r = 0.72f * x + 0.72f * chorusLp[1];
    }
};

} // namespace tavtest
