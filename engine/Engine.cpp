#include "engine/Engine.h"

#include "effects/Chorus.h"
#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

namespace tav
{

namespace
{
// Truncates toward zero after clamping, so no float reaches an int conversion out of range.
int truncClamp (float value, int lo, int hi) noexcept
{
    if (! (value > (float) lo))
        return lo;
    if (value >= (float) hi)
        return hi;
    return (int) value;
}

// xorshift32 with shifts 13, 17, 5.
inline std::uint32_t xorshift (std::uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// A draw in [-1, 1).
inline float draw (std::uint32_t& state) noexcept
{
    state = xorshift (state);
    return (float) state * 4.6566128730773926e-10f - 1.0f;
}

// The two-sample polynomial residual that band-limits a unit step at phase 0.
inline float polyBlep (float t, float dt) noexcept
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

// Step lengths of the arpeggiator in beats: 1/4, 1/8, 1/8T, 1/16, 1/16T, 1/32.
constexpr float arpBeats[6] = { 1.0f, 0.5f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f };

// Everything the voices need that changes at most once per call.
struct CallConstants
{
    float octaveOffset;
    float vibratoDepth;
    float driftDepth;
    float driftRate;
    float glideCoef;
    float fadeStep;
    std::int32_t driftPeriod;
    float gateCoef;
    float envToCutoff;      // 7 octaves times the signed envelope amount
    float lfoToCutoff;
    float keyFollow;        // octaves per semitone
    float bendToCutoff;
    float velToCutoff;
    float velSens;
    float pitchBase;        // log2 (1 / sampleRate) + log2 (440) - 69 / 12, for dt = 2^(p / 12 + pitchBase)
    float cutoffScale;      // log2 (pi / sampleRate)
    float minW, maxW;       // pi * 16 / sampleRate and pi * 0.45
    int pwmMode;            // 0 LFO, 1 manual, 2 envelope
    bool saw, pulse, gateAmp;
};
} // namespace

void Envelope::update (float attack, float decay, float sustainLevel, float release) noexcept
{
    // ln (1.3 / 0.3): rising toward 1.3 and cut at 1.0, the attack takes exactly `attack` seconds.
    if (attack != lastAttack)
    {
        lastAttack = attack;
        attackCoef = std::exp (-1.466337f / (sampleRate * std::max (0.0005f, attack)));
        attackStep = (1.0f - attackCoef) * 1.3f;
    }
    // ln (10001): aiming 0.0001 past the goal, a full-scale fall takes exactly the set time.
    if (decay != lastDecay)
    {
        lastDecay = decay;
        decayCoef = std::exp (-9.21044f / (sampleRate * std::max (0.001f, decay)));
    }
    if (release != lastRelease)
    {
        lastRelease = release;
        releaseCoef = std::exp (-9.21044f / (sampleRate * std::max (0.001f, release)));
    }
    sustain = sustainLevel;
}

Engine::Engine() = default;

void Engine::prepare (double newSampleRate, int maxBlockSize)
{
    sampleRate = (float) newSampleRate;

    for (int i = 0; i < numVoices; ++i)
    {
        Voice& v = voices[i];
        v = Voice {};
        v.env.sampleRate = sampleRate;
        // Distinct seeds give every voice its own noise, drift and starting phase.
        v.rng = xorshift ((std::uint32_t) (1980 + 7919 * (i + 1)));
        v.phase = (float) ((double) v.rng / 4294967296.0);
        if (v.phase >= 1.0f)
            v.phase = 0.0f;
    }

    smoothCoef = (float) (1.0 - std::exp (-1.0 / (0.004 * (double) sampleRate)));

    prepareChorus (chorusLine, sampleRate);
    echo.prepare (newSampleRate);
    reverb.prepare (newSampleRate, maxBlockSize);

    held.reserve (64);
    sorted.reserve (64);
    pattern.reserve (256);
    held.clear();
    arpNote = -1;
    keysDown = 0;
    arpCounter = -1.0f;
    std::fill (std::begin (keyDown), std::end (keyDown), false);

    snapSmoothing = true;
    hpfCoefFor = -1.0f;
}

void Engine::process (float* left, float* right, int numSamples)
{
    const Settings& s = settings;

    for (auto& v : voices)
        v.env.update (s.ea, s.ed, s.es, s.er);

    const float cutoffTarget = std::log2 (std::max (s.cutoff, 20.0f));
    const float gainTarget = std::pow (10.0f, s.volume / 20.0f);

    if (snapSmoothing)
    {
        smoothLogCutoff = cutoffTarget;
        smoothReso = s.reso;
        smoothSub = s.sub;
        smoothNoise = s.noise;
        smoothGain = gainTarget;
        smoothPwm = s.pwm;
        smoothHpf = s.hpf;
        snapSmoothing = false;
    }

    // Half-semitone bend ranges round away from zero.
    const float bendTarget = std::round (s.bend) * pitchWheel;

    if (numSamples <= 0)
    {
        peak *= 0.9f;
        return;
    }

    CallConstants k;
    k.octaveOffset = 12.0f * (float) (truncClamp (s.range, -100, 100) - 1);
    k.vibratoDepth = 1.5f * s.olfo * s.olfo + 0.5f * modWheel;
    k.driftDepth = 0.15f * s.drift * s.drift;
    k.driftRate = 1.0f / (0.35f * sampleRate);
    k.driftPeriod = (std::int32_t) (0.4f * sampleRate);
    k.glideCoef = s.glide > 0.0005f ? std::exp (-1.0f / (s.glide * sampleRate)) : 0.0f;
    k.fadeStep = s.ldelay > 0.01f ? 1.0f / (sampleRate * s.ldelay) : 1.0f;
    k.gateCoef = 1.0f - std::exp (-1.0f / (0.002f * sampleRate));
    k.envToCutoff = (s.envpol > 0.5f ? -s.fenv : s.fenv) * 7.0f;
    k.lfoToCutoff = s.flfo * 3.0f;
    k.keyFollow = s.fkey / 12.0f;
    k.bendToCutoff = s.bendvcf * pitchWheel * 2.0f;
    k.velToCutoff = s.vel * 1.5f;
    k.velSens = s.vel;
    k.pitchBase = std::log2 (440.0f / sampleRate) - 69.0f / 12.0f;
    k.cutoffScale = std::log2 (3.14159265f / sampleRate);
    k.minW = 3.14159265f * 16.0f / sampleRate;
    k.maxW = 3.14159265f * 0.45f;
    const int pwmSource = truncClamp (s.pwmsrc, -100, 100);
    k.pwmMode = pwmSource == 0 ? 0 : (pwmSource == 1 ? 1 : 2);
    k.saw = s.saw > 0.5f;
    k.pulse = s.pulse > 0.5f;
    k.gateAmp = s.vca > 0.5f;

    const float lfoStep = s.lrate / sampleRate;
    const float a = smoothCoef;
    const ChorusSetup chorus = chorusSetup (s.chorus, sampleRate, chorusLine);

    for (int j = 0; j < numSamples; ++j)
    {
        arpTick();

        smoothLogCutoff += (cutoffTarget - smoothLogCutoff) * a;
        smoothReso += (s.reso - smoothReso) * a;
        smoothSub += (s.sub - smoothSub) * a;
        smoothNoise += (s.noise - smoothNoise) * a;
        smoothGain += (gainTarget - smoothGain) * a;
        smoothPwm += (s.pwm - smoothPwm) * a;
        smoothHpf += (s.hpf - smoothHpf) * a;
        smoothBend += (bendTarget - smoothBend) * a;

        lfoPhase += lfoStep;
        if (lfoPhase >= 1.0f)
            lfoPhase -= 1.0f;
        const float lfo = 1.0f - 4.0f * std::abs (lfoPhase - 0.5f);

        // Filter constants shared by all voices.
        const float reso = 4.1f * smoothReso;
        const float inputGain = (1.0f + 0.3f * reso) * 0.5f;
        if (smoothHpf != hpfCoefFor)
        {
            hpfCoefFor = smoothHpf;
            hpfCoef = smoothHpf > 0.001f
                          ? 1.0f - std::exp (-2.0f * 3.14159265f * 18.0f * std::exp2 (6.2f * smoothHpf) / sampleRate)
                          : 0.0f;
        }
        const float h = hpfCoef;
        const float cutoffBase = smoothLogCutoff;
        const float subLevel = smoothSub;
        const float noiseLevel = smoothNoise * 0.8f;
        const float pwmAmount = smoothPwm;
        const float pitchOffset = k.octaveOffset + smoothBend;

        float sum = 0.0f;

        for (auto& v : voices)
        {
            if (! v.active)
                continue;

            // Glide, LFO fade-in, drift.
            v.pitch = (v.pitch - v.targetPitch) * k.glideCoef + v.targetPitch;
            if (v.lfoFade < 1.0f)
                v.lfoFade = std::min (v.lfoFade + k.fadeStep, 1.0f);
            const std::int32_t countdown = v.driftCountdown;
            v.driftCountdown = countdown - 1;
            if (countdown < 2)
            {
                v.driftCountdown = k.driftPeriod;
                v.driftTarget = draw (v.rng);
            }
            v.driftValue += (v.driftTarget - v.driftValue) * k.driftRate;

            // Envelope.
            Envelope& e = v.env;
            bool envFinished = false;
            switch (e.stage)
            {
                case EnvStage::Attack:
                    e.level = e.level * e.attackCoef + e.attackStep;
                    if (e.level >= 1.0f)
                    {
                        e.level = 1.0f;
                        e.stage = EnvStage::Decay;
                    }
                    break;
                case EnvStage::Decay:
                    e.level = e.decayCoef * e.level + (1.0f - e.decayCoef) * (e.sustain - 0.0001f);
                    if (e.sustain >= e.level)
                    {
                        e.level = e.sustain;
                        e.stage = EnvStage::Sustain;
                    }
                    break;
                case EnvStage::Sustain:
                    e.level += (e.sustain - e.level) * 0.002f;
                    break;
                case EnvStage::Release:
                    e.level = e.releaseCoef * e.level + (1.0f - e.releaseCoef) * -0.0001f;
                    if (e.level <= 0.0f)
                    {
                        e.level = 0.0f;
                        e.stage = EnvStage::Idle;
                        envFinished = true;
                    }
                    break;
                case EnvStage::Idle:
                default:
                    envFinished = true;
                    break;
            }
            const float envLevel = e.level;

            // Pitch and phase.
            const float fadedLfo = v.lfoFade * lfo;
            const float p = pitchOffset + v.pitch + fadedLfo * k.vibratoDepth + v.driftValue * k.driftDepth;
            const float dt = std::min (fastExp2 (p * (1.0f / 12.0f) + k.pitchBase), 0.45f);
            float t = v.phase + dt;
            if (t >= 1.0f)
            {
                t -= 1.0f;
                v.subSign = -v.subSign;
            }
            v.phase = t;

            // Oscillators.
            const float blep = polyBlep (t, dt);
            const float saw = k.saw ? 2.0f * t - 1.0f - blep : 0.0f;

            float pulse = 0.0f;
            if (k.pulse)
            {
                float amount = pwmAmount;
                if (k.pwmMode == 0)
                    amount *= 0.5f * fadedLfo + 0.5f;
                else if (k.pwmMode == 2)
                    amount *= envLevel;
                const float w = amount < 0.0f ? 0.5f : 0.5f - 0.45f * std::min (amount, 1.0f);
                float t2 = t - w;
                if (t2 < 0.0f)
                    t2 += 1.0f;
                pulse = (t < w ? 1.0f : -1.0f) + blep - polyBlep (t2, dt) - (2.0f * w - 1.0f);
            }

            float sub = v.subSign;
            if (t < dt)
            {
                const float x = t / dt;
                sub *= 2.0f * x - x * x;
            }

            const float noise = draw (v.rng);
            float m = ((saw + pulse) + (noise * noiseLevel + sub * subLevel)) * 0.5f;

            // High-pass.
            if (h > 0.0f)
            {
                v.hpfState += (m - v.hpfState) * h;
                m -= v.hpfState;
            }
            const float x = m * inputGain;

            // Cutoff in octaves, then the ladder's trapezoidal gain.
            const float c = cutoffBase + k.envToCutoff * envLevel + k.lfoToCutoff * fadedLfo
                            + (v.pitch - 60.0f) * k.keyFollow + k.bendToCutoff
                            + (v.velocity - 0.7f) * k.velToCutoff;
            const float wc = std::clamp (fastExp2 (c + k.cutoffScale), k.minW, k.maxW);
            const float G = ladderGain (wc);
            const float oneMinusG = 1.0f - G;   // 1 / (1 + g)

            float* st = v.ladder;
            const float S = (G * (G * (G * st[0] + st[1]) + st[2]) + st[3]) * oneMinusG;
            const float G2 = G * G;
            const float u = softClip ((x - reso * S) / (1.0f + reso * G2 * G2));

            float in = u;
            for (int i = 0; i < 4; ++i)
            {
                const float d = (in - st[i]) * G;
                const float y = d + st[i];
                st[i] = y + d;
                in = y;
            }

            // Amplifier.
            const bool keyHeld = v.gate || v.sustained;
            v.gateLevel += ((keyHeld ? 1.0f : 0.0f) - v.gateLevel) * k.gateCoef;
            const float amp = k.gateAmp ? v.gateLevel : envLevel;
            const float velGain = 1.0f - k.velSens * (1.0f - v.velocity);
            sum += in * velGain * amp * 2.2f;

            const bool ends = k.gateAmp ? (! keyHeld && v.gateLevel < 0.0001f) : envFinished;
            if (ends)
            {
                v.active = false;
                st[0] = st[1] = st[2] = st[3] = 0.0f;
                e.level = 0.0f;
                e.stage = EnvStage::Idle;
                v.hpfState = 0.0f;
                v.gateLevel = 0.0f;
            }
        }

        if (! std::isfinite (sum))
        {
            allNotesOff (true);
            sum = 0.0f;
        }

        chorusStep (chorus, chorusLine, chorusPhase, chorusLp, chorusLpCoef, sum, left[j], right[j]);
    }

    // Echo over the whole span, then the reverb in pieces it can take.
    static constexpr float echoBeats[7] = { 1.0f, 1.5f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f, 2.0f };
    stonefield::echo::Params echoParams;
    echoParams.timeMs = std::min (60000.0f / bpm * echoBeats[truncClamp (s.dsync, 0, 6)], 2400.0f);
    echoParams.feedback = 0.9f * s.dfb;
    echoParams.mix = 0.5f * s.dmix;
    echoParams.width = 1.0f;
    echoParams.enabled = s.dmix > 0.001f;
    echo.run (left, right, numSamples, echoParams);

    const stonefield::reverb::Params reverbParams { 1,     s.rdecay, 15.0f,        0.55f, 0.3f,
                                                    120.0f, 1.1f,    s.rmix * 0.5f, 0.0f, false,
                                                    s.rmix > 0.001f };
    if (reverb.blockCapacity > 0)
        for (int done = 0; done < numSamples;)
        {
            const int piece = std::min (numSamples - done, reverb.blockCapacity);
            reverb.run (left + done, right + done, piece, reverbParams);
            done += piece;
        }

    const float gain = smoothGain;
    float blockPeak = 0.0f;
    for (int j = 0; j < numSamples; ++j)
    {
        const float l = softClip (left[j] * gain);
        const float r = softClip (right[j] * gain);
        left[j] = l;
        right[j] = r;
        blockPeak = std::max (blockPeak, std::max (std::abs (l), std::abs (r)));
    }
    peak = std::max (peak * 0.9f, blockPeak);
}

void Engine::voiceOn (int note, float velocity)
{
    Voice* chosen = nullptr;

    for (auto& v : voices)
        if (v.active && v.note == note)
        {
            chosen = &v;
            break;
        }

    if (chosen == nullptr)
        for (auto& v : voices)
            if (! v.active)
            {
                chosen = &v;
                break;
            }

    // Steal the quietest released voice; equal levels go to the lower voice.
    if (chosen == nullptr)
        for (auto& v : voices)
            if (! v.gate && ! v.sustained && (chosen == nullptr || v.env.level < chosen->env.level))
                chosen = &v;

    // Every voice is held: the oldest goes.
    if (chosen == nullptr)
    {
        chosen = &voices[0];
        for (auto& v : voices)
            if (v.startStamp < chosen->startStamp)
                chosen = &v;
    }

    Voice& v = *chosen;
    const float startPitch = (settings.glide > 0.0005f && lastNote >= 0) ? (float) lastNote : (float) note;
    v.pitch = startPitch;
    v.targetPitch = (float) note;
    v.note = note;
    v.velocity = velocity;
    v.sustained = false;
    v.active = true;
    v.gate = true;
    v.startStamp = ++startCounter;
    v.lfoFade = settings.ldelay > 0.01f ? 0.0f : 1.0f;
    v.env.stage = EnvStage::Attack;
    lastNote = note;
}

void Engine::voiceOff (int note)
{
    for (auto& v : voices)
    {
        if (! v.active || ! v.gate || v.note != note)
            continue;

        v.gate = false;
        if (sustainDown)
            v.sustained = true;
        else if (v.env.stage != EnvStage::Idle)
            v.env.stage = EnvStage::Release;
    }
}

void Engine::allNotesOff (bool hard)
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
    sustainDown = false;

    for (auto& v : voices)
    {
        v.gate = false;
        v.sustained = false;
        if (hard)
        {
            v.active = false;
            v.env.level = 0.0f;
            v.env.stage = EnvStage::Idle;
            v.ladder[0] = v.ladder[1] = v.ladder[2] = v.ladder[3] = 0.0f;
            v.gateLevel = 0.0f;
        }
        else if (v.env.stage != EnvStage::Idle)
        {
            v.env.stage = EnvStage::Release;
        }
    }
}

void Engine::noteOn (int note, float velocity)
{
    if (note < 0 || note > 127)
        return;
    // A velocity outside 0..1 (or not a number) would scale the voice without bound.
    velocity = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;

    if (settings.arp < 0.5f)
    {
        keyDown[note] = true;
        voiceOn (note, velocity);
        keysDown += 1;
        return;
    }

    // A new chord after all keys were up replaces the latched one.
    if (keysDown == 0 && settings.arphold > 0.5f)
        held.clear();
    keysDown += 1;
    arpVelocity = velocity;
    if (held.size() < 64 && std::find (held.begin(), held.end(), note) == held.end())
        held.push_back (note);
}

void Engine::noteOff (int note)
{
    if (note < 0 || note > 127)
        return;

    keysDown = std::max (keysDown - 1, 0);

    if (keyDown[note])
    {
        keyDown[note] = false;
        voiceOff (note);
    }

    if (! (settings.arphold >= 0.5f && settings.arp >= 0.5f))
        held.erase (std::remove (held.begin(), held.end(), note), held.end());
}

void Engine::setSustain (bool down)
{
    if (down)
    {
        sustainDown = true;
        return;
    }

    sustainDown = false;
    for (auto& v : voices)
    {
        if (! v.sustained)
            continue;
        v.gate = false;
        v.sustained = false;
        if (v.env.stage != EnvStage::Idle)
            v.env.stage = EnvStage::Release;
    }
}

void Engine::arpTick()
{
    const bool on = settings.arp >= 0.5f;
    if (! on || held.empty())
    {
        if (arpNote >= 0)
        {
            voiceOff (arpNote);
            arpNote = -1;
        }
        if (! on)
            held.clear();
        arpCounter = -1.0f;
        arpPos = -1;
        return;
    }

    // The processor only passes tempos strictly between 20 and 400; the limits keep the
    // step finite and positive whatever a caller stores.
    const float tempo = std::clamp (bpm, 1.0f, 1000.0f);
    const float step = 60.0f / tempo * arpBeats[truncClamp (settings.arprate, 0, 5)] * sampleRate;

    arpCounter = arpCounter < 0.0f ? step : arpCounter + 1.0f;

    if (arpNote >= 0 && arpCounter >= step * 0.5f)
    {
        voiceOff (arpNote);
        arpNote = -1;
    }

    if (arpCounter < step)
        return;

    // At most one step per sample: a step that became much shorter restarts the count.
    arpCounter -= step;
    if (arpCounter > step)
        arpCounter = 0.0f;

    sorted.assign (held.begin(), held.end());
    std::sort (sorted.begin(), sorted.end());
    const int octaves = truncClamp (settings.arprange, 0, 2) + 1;
    pattern.clear();
    for (int o = 0; o < octaves; ++o)
        for (const int note : sorted)
            if (note + 12 * o <= 127)
                pattern.push_back (note + 12 * o);

    if (pattern.empty())
        return;

    const int n = (int) pattern.size();
    const int mode = truncClamp (settings.arp, 0, 100);
    int index;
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

} // namespace tav
