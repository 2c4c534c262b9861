#include "engine/Engine.h"

#include "effects/Chorus.h"
#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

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

// The smoothers' targets for the cutoff (log2 of Hz) and the output gain (linear).
inline float cutoffTargetOf (const Settings& s) noexcept { return std::log2 (std::max (s.cutoff, 20.0f)); }
inline float gainTargetOf (const Settings& s) noexcept { return std::pow (10.0f, s.volume / 20.0f); }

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
    float envToCutoff; // 7 octaves times the signed envelope amount
    float lfoToCutoff;
    float keyFollow; // octaves per semitone
    float bendToCutoff;
    float pitchBase;   // log2 (440 / rate) - 69 / 12: dt = 2^(p / 12 + pitchBase)
    float cutoffScale; // log2 (pi / rate): pi fc / rate = 2^(c + cutoffScale)
    float minW, maxW;  // pi x 16 / rate and pi x 0.45
    float pwmFixed, pwmByLfo, pwmByEnv;
    float sawOn, pulseOn;
    bool gateAmp;
    float sustain, attackCoef, attackStep, decayCoef, decayAdd, releaseCoef, releaseAdd;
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
    chorusZeroRun = (std::uint32_t) chorusLine.buffer.size();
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
    std::fill (std::begin (keyPressed), std::end (keyPressed), false);

    snapSmoothing = true;
    hpfCoefFor = -1.0f;
    restoreFinite (cutoffTargetOf (settings), gainTargetOf (settings), 0.0f);
}

void Engine::restoreFinite (float cutoffTarget, float gainTarget, float bendTarget) noexcept
{
    const auto finiteOr = [] (float& x, float start) noexcept
    {
        if (! std::isfinite (x))
            x = start;
    };
    finiteOr (lfoPhase, 0.0f);
    finiteOr (chorusPhase, 0.0f);
    finiteOr (chorusLp[0], 0.0f);
    finiteOr (chorusLp[1], 0.0f);
    finiteOr (smoothLogCutoff, cutoffTarget);
    finiteOr (smoothReso, settings.reso);
    finiteOr (smoothSub, settings.sub);
    finiteOr (smoothNoise, settings.noise);
    finiteOr (smoothGain, gainTarget);
    finiteOr (smoothPwm, settings.pwm);
    finiteOr (smoothHpf, settings.hpf);
    finiteOr (smoothBend, bendTarget);
}

void Engine::gatherLanes() noexcept
{
    VoiceLanes& L = lanes;
    for (int i = 0; i < numVoices; ++i)
    {
        const Voice& v = voices[i];
        L.pitch[i] = v.pitch;
        L.targetPitch[i] = v.targetPitch;
        L.lfoFade[i] = v.lfoFade;
        L.gateLevel[i] = v.gateLevel;
        L.phase[i] = v.phase;
        L.subSign[i] = v.subSign;
        L.hpfState[i] = v.hpfState;
        L.driftValue[i] = v.driftValue;
        L.driftTarget[i] = v.driftTarget;
        L.level[i] = v.env.level;
        for (int s = 0; s < 4; ++s)
            L.ladder[s][i] = v.ladder[s];
        L.velGain[i] = 1.0f - laneVelSens * (1.0f - v.velocity);
        L.velCut[i] = (v.velocity - 0.7f) * (laneVelSens * 1.5f);
        L.keyHeld[i] = (v.gate || v.sustained) ? 1.0f : 0.0f;
        L.driftCountdown[i] = v.driftCountdown;
        L.stage[i] = (std::int32_t) v.env.stage;
        L.active[i] = v.active ? -1 : 0;
        L.rng[i] = v.rng;
    }
    lanesLive = true;
}

void Engine::scatterLanes() noexcept
{
    const VoiceLanes& L = lanes;
    for (int i = 0; i < numVoices; ++i)
    {
        Voice& v = voices[i];
        v.pitch = L.pitch[i];
        v.lfoFade = L.lfoFade[i];
        v.gateLevel = L.gateLevel[i];
        v.phase = L.phase[i];
        v.subSign = L.subSign[i];
        v.hpfState = L.hpfState[i];
        v.driftValue = L.driftValue[i];
        v.driftTarget = L.driftTarget[i];
        v.env.level = L.level[i];
        for (int s = 0; s < 4; ++s)
            v.ladder[s] = L.ladder[s][i];
        v.driftCountdown = L.driftCountdown[i];
        v.env.stage = (EnvStage) L.stage[i];
        v.active = L.active[i] != 0;
        v.rng = L.rng[i];
    }
    lanesLive = false;
}

namespace
{
// Values shared by all voices in one sample, in all four lanes.
struct SampleLanes
{
    __m128 lfo, pitchOffset, h, inputGain, reso, cutoffBase, subLevel, noiseLevel, pwmAmount;
    bool hpfOn;
};

// The per-call constants in all four lanes, so the sample loop only reads them.
struct LaneConstants
{
    __m128 vibratoDepth, driftDepth, driftRate, glideCoef, fadeStep, gateCoef, envToCutoff, lfoToCutoff, keyFollow,
        bendToCutoff, pitchBase, cutoffScale, minW, maxW, pwmFixed, pwmByLfo, pwmByEnv, sawOn, pulseOn, sustain,
        attackCoef, attackStep, decayCoef, decayAdd, releaseCoef, releaseAdd, gateAmpMask;
    std::int32_t driftPeriod;

    explicit LaneConstants (const CallConstants& c) noexcept
        : vibratoDepth (_mm_set1_ps (c.vibratoDepth))
        , driftDepth (_mm_set1_ps (c.driftDepth))
        , driftRate (_mm_set1_ps (c.driftRate))
        , glideCoef (_mm_set1_ps (c.glideCoef))
        , fadeStep (_mm_set1_ps (c.fadeStep))
        , gateCoef (_mm_set1_ps (c.gateCoef))
        , envToCutoff (_mm_set1_ps (c.envToCutoff))
        , lfoToCutoff (_mm_set1_ps (c.lfoToCutoff))
        , keyFollow (_mm_set1_ps (c.keyFollow))
        , bendToCutoff (_mm_set1_ps (c.bendToCutoff))
        , pitchBase (_mm_set1_ps (c.pitchBase))
        , cutoffScale (_mm_set1_ps (c.cutoffScale))
        , minW (_mm_set1_ps (c.minW))
        , maxW (_mm_set1_ps (c.maxW))
        , pwmFixed (_mm_set1_ps (c.pwmFixed))
        , pwmByLfo (_mm_set1_ps (c.pwmByLfo))
        , pwmByEnv (_mm_set1_ps (c.pwmByEnv))
        , sawOn (_mm_set1_ps (c.sawOn))
        , pulseOn (_mm_set1_ps (c.pulseOn))
        , sustain (_mm_set1_ps (c.sustain))
        , attackCoef (_mm_set1_ps (c.attackCoef))
        , attackStep (_mm_set1_ps (c.attackStep))
        , decayCoef (_mm_set1_ps (c.decayCoef))
        , decayAdd (_mm_set1_ps (c.decayAdd))
        , releaseCoef (_mm_set1_ps (c.releaseCoef))
        , releaseAdd (_mm_set1_ps (c.releaseAdd))
        , gateAmpMask (_mm_castsi128_ps (_mm_set1_epi32 (c.gateAmp ? -1 : 0)))
        , driftPeriod (c.driftPeriod)
    {
    }
};

inline __m128 load (const float* p) noexcept { return _mm_load_ps (p); }
inline __m128i loadInt (const std::int32_t* p) noexcept { return _mm_load_si128 (static_cast<const __m128i*> (static_cast<const void*> (p))); }
inline __m128 splat (float x) noexcept { return _mm_set1_ps (x); }
inline __m128 select (__m128 mask, __m128 a, __m128 b) noexcept
{
    return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b));
}
inline __m128i selectInt (__m128i mask, __m128i a, __m128i b) noexcept
{
    return _mm_or_si128 (_mm_and_si128 (mask, a), _mm_andnot_si128 (mask, b));
}

inline __m128 softClip4 (__m128 x) noexcept
{
    x = _mm_min_ps (_mm_max_ps (x, splat (-3.0f)), splat (3.0f));
    const __m128 x2 = _mm_mul_ps (x, x);
    const __m128 y = _mm_div_ps (_mm_mul_ps (x, _mm_add_ps (x2, splat (27.0f))),
        _mm_add_ps (_mm_mul_ps (splat (9.0f), x2), splat (27.0f)));
    return _mm_min_ps (_mm_max_ps (y, splat (-1.0f)), splat (1.0f));
}

// The band-limiting residual for a step at phase 0, as -(x - 1)^2 just after the step
// (x = t / dt) and (x + 1)^2 just before it (x = (t - 1) / dt).
inline __m128 polyBlep4 (__m128 t, __m128 dt, __m128 invDt) noexcept
{
    const __m128 one = splat (1.0f);
    const __m128 a = _mm_sub_ps (_mm_mul_ps (t, invDt), one);
    const __m128 after = _mm_sub_ps (_mm_setzero_ps(), _mm_mul_ps (a, a));
    const __m128 b = _mm_add_ps (_mm_mul_ps (_mm_sub_ps (t, one), invDt), one);
    const __m128 before = _mm_mul_ps (b, b);
    return select (_mm_cmplt_ps (t, dt), after, _mm_and_ps (_mm_cmpgt_ps (t, _mm_sub_ps (one, dt)), before));
}

// Everything of four voices for one sample: glide, fade-in, drift, envelope, phase,
// oscillators, high-pass, ladder and amplifier. Returns the four voice outputs (0 for
// inactive voices) and sets the bits of the voices that ended. With Masked, some lanes are
// inactive: their increments and filter gains are zeroed so that phase, drift, filter
// states and generator stay exactly as they are (pitch and fade-in run on, but the next
// voiceOn sets both).
template <bool Masked>
inline __m128 renderFour (VoiceLanes& L, int b, const LaneConstants& k, const SampleLanes& sc, int& ended) noexcept
{
    const __m128 one = splat (1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 active = _mm_castsi128_ps (loadInt (L.active + b));

    auto onlyActive = [&] (__m128 v) noexcept
    {
        if constexpr (Masked)
            return _mm_and_ps (active, v);
        else
            return v;
    };
    auto put = [] (float* p, __m128 v) noexcept
    { _mm_store_ps (p, v); };
    auto putInt = [] (std::int32_t* p, __m128i v) noexcept
    { _mm_store_si128 (static_cast<__m128i*> (static_cast<void*> (p)), v); };

    // Glide and LFO fade-in.
    const __m128 target = load (L.targetPitch + b);
    const __m128 pitch = _mm_add_ps (_mm_mul_ps (_mm_sub_ps (load (L.pitch + b), target), k.glideCoef), target);
    put (L.pitch + b, pitch);
    __m128 fade = load (L.lfoFade + b);
    fade = select (_mm_cmplt_ps (fade, one), _mm_min_ps (_mm_add_ps (fade, k.fadeStep), one), fade);
    put (L.lfoFade + b, fade);

    // Drift: a new random target every 0.4 s of active time, drawn before the noise.
    const __m128i countdown = loadInt (L.driftCountdown + b);
    const __m128i due = _mm_cmplt_epi32 (countdown, _mm_set1_epi32 (2));
    putInt (L.driftCountdown + b, _mm_sub_epi32 (countdown, _mm_castps_si128 (onlyActive (_mm_castsi128_ps (_mm_set1_epi32 (1))))));
    if (const int dueBits = _mm_movemask_ps (_mm_and_ps (_mm_castsi128_ps (due), active)))
        for (int i = 0; i < 4; ++i)
            if (dueBits & (1 << i))
            {
                L.driftCountdown[b + i] = k.driftPeriod;
                L.driftTarget[b + i] = draw (L.rng[b + i]);
            }
    __m128 drift = load (L.driftValue + b);
    drift = _mm_add_ps (drift, _mm_mul_ps (_mm_sub_ps (load (L.driftTarget + b), drift), onlyActive (k.driftRate)));
    put (L.driftValue + b, drift);

    // Envelope: every stage's step, then each lane's own stage picks one. Held chords
    // spend most of their time with all four in Sustain, which needs one step only.
    const __m128 level = load (L.level + b);
    const __m128i stage = loadInt (L.stage + b);
    const __m128 sustain = k.sustain;
    const __m128 isSustain = _mm_castsi128_ps (_mm_cmpeq_epi32 (stage, _mm_set1_epi32 ((int) EnvStage::Sustain)));
    const __m128 sustainLevel = _mm_add_ps (level, onlyActive (_mm_mul_ps (_mm_sub_ps (sustain, level), splat (0.002f))));
    __m128 env;
    __m128i newStage;
    if (_mm_movemask_ps (_mm_or_ps (isSustain, _mm_xor_ps (active, _mm_castsi128_ps (_mm_set1_epi32 (-1))))) == 0xf)
    {
        env = sustainLevel; // inactive lanes are idle and keep their level
        newStage = stage;
    }
    else
    {
        const __m128 isAttack = _mm_castsi128_ps (_mm_cmpeq_epi32 (stage, _mm_set1_epi32 ((int) EnvStage::Attack)));
        const __m128 isDecay = _mm_castsi128_ps (_mm_cmpeq_epi32 (stage, _mm_set1_epi32 ((int) EnvStage::Decay)));
        const __m128 isRelease = _mm_castsi128_ps (_mm_cmpeq_epi32 (stage, _mm_set1_epi32 ((int) EnvStage::Release)));

        const __m128 attackLevel = _mm_add_ps (_mm_mul_ps (level, k.attackCoef), k.attackStep);
        const __m128 attackDone = _mm_and_ps (isAttack, _mm_cmpge_ps (attackLevel, one));
        const __m128 decayLevel = _mm_add_ps (_mm_mul_ps (k.decayCoef, level), k.decayAdd);
        const __m128 decayDone = _mm_and_ps (isDecay, _mm_cmpge_ps (sustain, decayLevel));
        const __m128 releaseLevel = _mm_add_ps (_mm_mul_ps (k.releaseCoef, level), k.releaseAdd);
        const __m128 releaseDone = _mm_and_ps (isRelease, _mm_cmple_ps (releaseLevel, zero));

        env = select (isAttack, select (attackDone, one, attackLevel), level);
        env = select (isDecay, select (decayDone, sustain, decayLevel), env);
        env = select (isSustain, sustainLevel, env);
        env = select (isRelease, _mm_andnot_ps (releaseDone, releaseLevel), env);

        // Attack -> Decay -> Sustain add one; Release -> Idle takes four.
        newStage = _mm_sub_epi32 (stage, _mm_castps_si128 (attackDone));
        newStage = _mm_sub_epi32 (newStage, _mm_castps_si128 (decayDone));
        newStage = _mm_sub_epi32 (newStage, _mm_and_si128 (_mm_castps_si128 (releaseDone), _mm_set1_epi32 (4)));
        putInt (L.stage + b, newStage);
    }
    put (L.level + b, env);

    // Pitch and phase.
    const __m128 fadedLfo = _mm_mul_ps (fade, sc.lfo);
    const __m128 p = _mm_add_ps (_mm_add_ps (_mm_add_ps (sc.pitchOffset, pitch), _mm_mul_ps (fadedLfo, k.vibratoDepth)),
        _mm_mul_ps (drift, k.driftDepth));
    const __m128 dt = onlyActive (_mm_min_ps (fastExp2 (_mm_add_ps (_mm_mul_ps (p, splat (1.0f / 12.0f)), k.pitchBase)), splat (0.45f)));
    __m128 t = _mm_add_ps (load (L.phase + b), dt);
    const __m128 wrap = _mm_cmpge_ps (t, one);
    t = _mm_sub_ps (t, _mm_and_ps (wrap, one));
    put (L.phase + b, t);
    const __m128 subSign = _mm_xor_ps (load (L.subSign + b), _mm_and_ps (wrap, splat (-0.0f)));
    put (L.subSign + b, subSign);

    // Oscillators. The band-limiting residuals are non-zero only within one increment of
    // an edge; when no lane is that close, they are left out.
    const __m128 amount = _mm_mul_ps (sc.pwmAmount, _mm_add_ps (_mm_add_ps (k.pwmFixed, _mm_mul_ps (k.pwmByLfo, fadedLfo)),
                                                        _mm_mul_ps (k.pwmByEnv, env)));
    const __m128 width = select (_mm_cmplt_ps (amount, zero), splat (0.5f),
        _mm_sub_ps (splat (0.5f), _mm_mul_ps (splat (0.45f), _mm_min_ps (amount, one))));
    __m128 t2 = _mm_sub_ps (t, width);
    t2 = _mm_add_ps (t2, _mm_and_ps (_mm_cmplt_ps (t2, zero), one));
    const __m128 square = select (_mm_cmplt_ps (t, width), one, splat (-1.0f));
    const __m128 pulseOffset = _mm_sub_ps (_mm_add_ps (width, width), one);
    const __m128 rampUp = _mm_sub_ps (_mm_add_ps (t, t), one);

    __m128 saw, pulse, sub;
    const __m128 oneMinusDt = _mm_sub_ps (one, dt);
    const __m128 nearEdge = _mm_or_ps (_mm_or_ps (_mm_cmplt_ps (t, dt), _mm_cmpgt_ps (t, oneMinusDt)),
        _mm_or_ps (_mm_cmplt_ps (t2, dt), _mm_cmpgt_ps (t2, oneMinusDt)));
    if (_mm_movemask_ps (nearEdge) == 0)
    {
        saw = _mm_mul_ps (k.sawOn, rampUp);
        pulse = _mm_mul_ps (k.pulseOn, _mm_sub_ps (square, pulseOffset));
        sub = subSign;
    }
    else
    {
        const __m128 invDt = _mm_div_ps (one, dt);
        const __m128 blep = polyBlep4 (t, dt, invDt);
        saw = _mm_mul_ps (k.sawOn, _mm_sub_ps (rampUp, blep));
        pulse = _mm_mul_ps (k.pulseOn, _mm_sub_ps (_mm_sub_ps (_mm_add_ps (square, blep), polyBlep4 (t2, dt, invDt)), pulseOffset));
        // The sub square's sample after its edge is pulled toward the middle: s (2x - x^2).
        const __m128 a = _mm_sub_ps (_mm_mul_ps (t, invDt), one);
        sub = _mm_mul_ps (subSign, select (_mm_cmplt_ps (t, dt), _mm_sub_ps (one, _mm_mul_ps (a, a)), one));
    }

    // Noise: one xorshift draw per sample.
    __m128i r = loadInt ((const std::int32_t*) (L.rng + b));
    r = _mm_xor_si128 (r, _mm_slli_epi32 (r, 13));
    r = _mm_xor_si128 (r, _mm_srli_epi32 (r, 17));
    r = _mm_xor_si128 (r, _mm_slli_epi32 (r, 5));
    if constexpr (Masked)
        r = selectInt (_mm_castps_si128 (active), r, loadInt ((const std::int32_t*) (L.rng + b)));
    putInt ((std::int32_t*) (L.rng + b), r);
    // x 2^-31 - 1 taken as a signed value: (x - 2^31) x 2^-31.
    const __m128 noise = _mm_mul_ps (_mm_cvtepi32_ps (_mm_xor_si128 (r, _mm_set1_epi32 ((int) 0x80000000u))),
        splat (4.6566128730773926e-10f));

    __m128 m = _mm_mul_ps (_mm_add_ps (_mm_add_ps (saw, pulse),
                               _mm_add_ps (_mm_mul_ps (noise, sc.noiseLevel), _mm_mul_ps (sub, sc.subLevel))),
        splat (0.5f));

    // High-pass, bypassed (state frozen) at the bottom of its range.
    if (sc.hpfOn)
    {
        __m128 hp = load (L.hpfState + b);
        hp = _mm_add_ps (hp, _mm_mul_ps (_mm_sub_ps (m, hp), onlyActive (sc.h)));
        put (L.hpfState + b, hp);
        m = _mm_sub_ps (m, hp);
    }
    const __m128 x = _mm_mul_ps (m, sc.inputGain);

    // Cutoff in octaves, then straight to pi fc / rate, kept within 16 Hz .. 0.45 x rate.
    __m128 c = _mm_add_ps (sc.cutoffBase, _mm_mul_ps (k.envToCutoff, env));
    c = _mm_add_ps (c, _mm_mul_ps (k.lfoToCutoff, fadedLfo));
    c = _mm_add_ps (c, _mm_mul_ps (_mm_sub_ps (pitch, splat (60.0f)), k.keyFollow));
    c = _mm_add_ps (c, k.bendToCutoff);
    c = _mm_add_ps (c, load (L.velCut + b));
    const __m128 wc = _mm_min_ps (_mm_max_ps (fastExp2 (_mm_add_ps (c, k.cutoffScale)), k.minW), k.maxW);
    const __m128 G = onlyActive (ladderGain (wc));

    // Zero-delay feedback ladder: estimate the output from the states, saturate the input.
    __m128 s0 = load (L.ladder[0] + b), s1 = load (L.ladder[1] + b), s2 = load (L.ladder[2] + b), s3 = load (L.ladder[3] + b);
    const __m128 S = _mm_mul_ps (_mm_add_ps (_mm_mul_ps (G, _mm_add_ps (_mm_mul_ps (G, _mm_add_ps (_mm_mul_ps (G, s0), s1)), s2)), s3),
        _mm_sub_ps (one, G));
    const __m128 G2 = _mm_mul_ps (G, G);
    const __m128 reso = sc.reso;
    const __m128 u = softClip4 (_mm_div_ps (_mm_sub_ps (x, _mm_mul_ps (reso, S)),
        _mm_add_ps (one, _mm_mul_ps (reso, _mm_mul_ps (G2, G2)))));

    auto stageStep = [&] (__m128 in, __m128& st) noexcept
    {
        const __m128 d = _mm_mul_ps (_mm_sub_ps (in, st), G);
        const __m128 y = _mm_add_ps (d, st);
        st = _mm_add_ps (y, d);
        return y;
    };
    const __m128 y0 = stageStep (u, s0);
    const __m128 y1 = stageStep (y0, s1);
    const __m128 y2 = stageStep (y1, s2);
    const __m128 y3 = stageStep (y2, s3);

    // Amplifier.
    const __m128 keyHeld = load (L.keyHeld + b);
    __m128 gateLevel = load (L.gateLevel + b);
    gateLevel = _mm_add_ps (gateLevel, _mm_mul_ps (_mm_sub_ps (keyHeld, gateLevel), k.gateCoef));
    const __m128 gateAmp = k.gateAmpMask;
    const __m128 amp = select (gateAmp, gateLevel, env);
    const __m128 out = _mm_mul_ps (_mm_mul_ps (_mm_mul_ps (y3, load (L.velGain + b)), amp), splat (2.2f));

    // End of the voice: its release finished, or in GATE mode the gate faded out.
    const __m128 gateEnded = _mm_and_ps (_mm_cmpeq_ps (keyHeld, zero), _mm_cmplt_ps (gateLevel, splat (0.0001f)));
    const __m128 envEnded = _mm_castsi128_ps (_mm_cmpeq_epi32 (newStage, _mm_setzero_si128()));
    ended = _mm_movemask_ps (_mm_and_ps (active, select (gateAmp, gateEnded, envEnded)));

    put (L.ladder[0] + b, s0);
    put (L.ladder[1] + b, s1);
    put (L.ladder[2] + b, s2);
    put (L.ladder[3] + b, s3);
    put (L.gateLevel + b, gateLevel);

    return onlyActive (out);
}

// The output gain and the soft clip over a span, four samples at a time; returns the
// span's peak after the clip. With Glide, the gain takes one step of its smoother toward
// target per sample (as the sample loop stepped it), starting from gain; without, gain
// holds for the whole span.
template <bool Glide>
float applyGain (float* left, float* right, int numSamples, float gain, float target, float a) noexcept
{
    __m128 peak4 = _mm_setzero_ps();
    __m128 gain4 = splat (gain);
    const __m128 absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    int j = 0;
    for (; j + 4 <= numSamples; j += 4)
    {
        if constexpr (Glide)
        {
            alignas (16) float g[4];
            for (float& x : g)
                x = gain += (target - gain) * a;
            gain4 = _mm_load_ps (g);
        }
        const __m128 l = softClip4 (_mm_mul_ps (_mm_loadu_ps (left + j), gain4));
        const __m128 r = softClip4 (_mm_mul_ps (_mm_loadu_ps (right + j), gain4));
        _mm_storeu_ps (left + j, l);
        _mm_storeu_ps (right + j, r);
        peak4 = _mm_max_ps (peak4, _mm_max_ps (_mm_and_ps (l, absMask), _mm_and_ps (r, absMask)));
    }
    alignas (16) float peaks[4];
    _mm_store_ps (peaks, peak4);
    float blockPeak = std::max (std::max (peaks[0], peaks[1]), std::max (peaks[2], peaks[3]));
    for (; j < numSamples; ++j)
    {
        if constexpr (Glide)
            gain += (target - gain) * a;
        const float l = softClip (left[j] * gain);
        const float r = softClip (right[j] * gain);
        left[j] = l;
        right[j] = r;
        blockPeak = std::max (blockPeak, std::max (std::abs (l), std::abs (r)));
    }
    return blockPeak;
}

// Steps a one-pole smoother n times. A step that leaves every bit as it was will do so
// again, so the loop ends there with the value the full n steps would give.
inline float settle (float x, float target, float a, int n) noexcept
{
    for (int j = 0; j < n; ++j)
    {
        const float y = x + (target - x) * a;
        std::uint32_t xb, yb;
        std::memcpy (&xb, &x, sizeof (xb));
        std::memcpy (&yb, &y, sizeof (yb));
        if (xb == yb)
            break;
        x = y;
    }
    return x;
}
} // namespace

void Engine::process (float* left, float* right, int numSamples)
{
    const Settings& s = settings;

    for (auto& v : voices)
        v.env.update (s.ea, s.ed, s.es, s.er);

    const float cutoffTarget = cutoffTargetOf (s);
    const float gainTarget = gainTargetOf (s);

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

    // The guard on the mono sum below cannot see these: the clamps on pitch and cutoff turn
    // a NaN into a constant, and the voices fall silent with a finite sum.
    restoreFinite (cutoffTarget, gainTarget, bendTarget);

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
    k.pitchBase = std::log2 (440.0f / sampleRate) - 69.0f / 12.0f;
    k.cutoffScale = std::log2 (3.14159265f / sampleRate);
    k.minW = 3.14159265f * 16.0f / sampleRate;
    k.maxW = 3.14159265f * 0.45f;
    // The pulse-width amount is pwm x (fixed + byLfo x lfo + byEnv x envelope).
    const int pwmSource = truncClamp (s.pwmsrc, -100, 100);
    k.pwmFixed = pwmSource == 0 ? 0.5f : (pwmSource == 1 ? 1.0f : 0.0f);
    k.pwmByLfo = pwmSource == 0 ? 0.5f : 0.0f;
    k.pwmByEnv = pwmSource == 0 || pwmSource == 1 ? 0.0f : 1.0f;
    k.sawOn = s.saw > 0.5f ? 1.0f : 0.0f;
    k.pulseOn = s.pulse > 0.5f ? 1.0f : 0.0f;
    k.gateAmp = s.vca > 0.5f;
    // Every envelope holds the same coefficients once refreshed.
    const Envelope& env0 = voices[0].env;
    k.sustain = env0.sustain;
    k.attackCoef = env0.attackCoef;
    k.attackStep = env0.attackStep;
    k.decayCoef = env0.decayCoef;
    k.decayAdd = (1.0f - env0.decayCoef) * (env0.sustain - 0.0001f);
    k.releaseCoef = env0.releaseCoef;
    k.releaseAdd = (1.0f - env0.releaseCoef) * -0.0001f;

    const LaneConstants kv (k);

    const float lfoStep = s.lrate / sampleRate;
    const float a = smoothCoef;
    const bool arpOn = s.arp >= 0.5f;
    const ChorusSetup chorus = chorusSetup (s.chorus, sampleRate, chorusLine);

    // The smoothed values live in locals during the loop; the output buffers cannot alias them.
    float logCutoff = smoothLogCutoff, reso = smoothReso, sub = smoothSub, noise = smoothNoise, gain = smoothGain,
          pwm = smoothPwm, hpf = smoothHpf, bend = smoothBend, phaseLfo = lfoPhase;
    const float gainStart = gain;
    const float resoTarget = s.reso, subTarget = s.sub, noiseTarget = s.noise, pwmTarget = s.pwm, hpfTarget = s.hpf;

    laneVelSens = s.vel;
    gatherLanes();
    alignas (16) float outs[numVoices];

    ChorusState chorusState { chorusPhase, chorusLp[0], chorusLp[1], chorusLine.writePos };
    float* const chorusBuffer = chorusLine.buffer.data();
    const auto chorusLength = (std::uint32_t) chorusLine.buffer.size();

    // The first sample's arpeggiator check; with the arpeggiator off its step only has to
    // settle once per call, and no voice can start before the next call.
    arpTick();
    if (! lanesLive)
        gatherLanes();

    const auto anyLaneActive = [this]() noexcept
    {
        return (_mm_movemask_ps (_mm_castsi128_ps (loadInt (lanes.active)))
                   | _mm_movemask_ps (_mm_castsi128_ps (loadInt (lanes.active + 4))))
               != 0;
    };

    const auto updateHpfCoef = [this] (float h) noexcept
    {
        if (h != hpfCoefFor)
        {
            hpfCoefFor = h;
            hpfCoef = h > 0.001f ? 1.0f - std::exp (-2.0f * 3.14159265f * 18.0f * std::exp2 (6.2f * h) / sampleRate) : 0.0f;
        }
    };

    const bool silent = skipWhenIdle && ! arpOn && ! anyLaneActive();
    if (silent)
    {
        // Silence: the mono sum is +0 for the whole call, so only the smoothers, the LFO
        // and the chorus move, each exactly as the sample loop below would move it.
        logCutoff = settle (logCutoff, cutoffTarget, a, numSamples);
        reso = settle (reso, resoTarget, a, numSamples);
        sub = settle (sub, subTarget, a, numSamples);
        noise = settle (noise, noiseTarget, a, numSamples);
        gain = settle (gain, gainTarget, a, numSamples);
        pwm = settle (pwm, pwmTarget, a, numSamples);
        hpf = settle (hpf, hpfTarget, a, numSamples);
        bend = settle (bend, bendTarget, a, numSamples);

        for (int j = 0; j < numSamples; ++j)
        {
            phaseLfo += lfoStep;
            if (phaseLfo >= 1.0f)
                phaseLfo -= 1.0f;
        }

        // Only the coefficient of the last value counts: nothing reads it during silence.
        updateHpfCoef (hpf);

        chorusSilence (chorus, chorusBuffer, chorusLength, chorusState, chorusLpCoef, chorusZeroRun, left, right,
            numSamples);
        silentSamples += numSamples;
    }
    else
    {
        // The run of zeros in the chorus line is not counted while voices play.
        chorusZeroRun = 0;
    }

    const int loopEnd = silent ? 0 : numSamples;
    for (int j = 0; j < loopEnd; ++j)
    {
        if (arpOn && j != 0)
        {
            arpTick();
            if (! lanesLive)
                gatherLanes();
        }

        logCutoff += (cutoffTarget - logCutoff) * a;
        reso += (resoTarget - reso) * a;
        sub += (subTarget - sub) * a;
        noise += (noiseTarget - noise) * a;
        gain += (gainTarget - gain) * a;
        pwm += (pwmTarget - pwm) * a;
        hpf += (hpfTarget - hpf) * a;
        bend += (bendTarget - bend) * a;

        phaseLfo += lfoStep;
        if (phaseLfo >= 1.0f)
            phaseLfo -= 1.0f;

        updateHpfCoef (hpf);

        const int activeBits = _mm_movemask_ps (_mm_castsi128_ps (loadInt (lanes.active)))
                               | (_mm_movemask_ps (_mm_castsi128_ps (loadInt (lanes.active + 4)))) << 4;
        float sum = 0.0f;
        if (activeBits != 0)
        {
            const float resoK = 4.1f * reso;
            SampleLanes sc;
            sc.lfo = splat (1.0f - 4.0f * std::abs (phaseLfo - 0.5f));
            sc.reso = splat (resoK);
            sc.inputGain = splat ((1.0f + 0.3f * resoK) * 0.5f);
            sc.h = splat (hpfCoef);
            sc.hpfOn = hpfCoef > 0.0f;
            sc.cutoffBase = splat (logCutoff);
            sc.subLevel = splat (sub);
            sc.noiseLevel = splat (noise * 0.8f);
            sc.pwmAmount = splat (pwm);
            sc.pitchOffset = splat (k.octaveOffset + bend);

            int ended[2] = { 0, 0 };
            for (int g = 0; g < 2; ++g)
            {
                const int b = 4 * g;
                const int groupBits = (activeBits >> b) & 0xf;
                __m128 out = _mm_setzero_ps();
                if (groupBits == 0xf)
                    out = renderFour<false> (lanes, b, kv, sc, ended[g]);
                else if (groupBits != 0)
                    out = renderFour<true> (lanes, b, kv, sc, ended[g]);
                _mm_store_ps (outs + b, out);
            }

            // Summed in voice order.
            sum = outs[0];
            for (int i = 1; i < numVoices; ++i)
                sum += outs[i];

            if ((ended[0] | ended[1]) != 0)
            {
                const int bits = ended[0] | (ended[1] << 4);
                for (int i = 0; i < numVoices; ++i)
                    if (bits & (1 << i))
                    {
                        lanes.active[i] = 0;
                        lanes.ladder[0][i] = lanes.ladder[1][i] = lanes.ladder[2][i] = lanes.ladder[3][i] = 0.0f;
                        lanes.level[i] = 0.0f;
                        lanes.stage[i] = (std::int32_t) EnvStage::Idle;
                        lanes.hpfState[i] = 0.0f;
                        lanes.gateLevel[i] = 0.0f;
                    }
            }
        }

        if (! std::isfinite (sum))
        {
            allNotesOff (true);
            gatherLanes();
            sum = 0.0f;
        }

        chorusStep (chorus, chorusBuffer, chorusLength, chorusState, chorusLpCoef, sum, left[j], right[j]);
    }

    chorusPhase = chorusState.phase;
    chorusLp[0] = chorusState.lpLeft;
    chorusLp[1] = chorusState.lpRight;
    chorusLine.writePos = chorusState.writePos;

    scatterLanes();
    smoothLogCutoff = logCutoff;
    smoothReso = reso;
    smoothSub = sub;
    smoothNoise = noise;
    smoothGain = gain;
    smoothPwm = pwm;
    smoothHpf = hpf;
    smoothBend = bend;
    lfoPhase = phaseLfo;

    // Echo over the whole span, then the reverb in pieces it can take.
    static constexpr float echoBeats[7] = { 1.0f, 1.5f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f, 2.0f };
    stonefield::echo::Params echoParams;
    echoParams.timeMs = std::min (60000.0f / bpm * echoBeats[truncClamp (s.dsync, 0, 6)], 2400.0f);
    echoParams.feedback = 0.9f * s.dfb;
    echoParams.mix = 0.5f * s.dmix;
    echoParams.width = 1.0f;
    echoParams.enabled = s.dmix > 0.001f;
    echo.run (left, right, numSamples, echoParams);

    const stonefield::reverb::Params reverbParams { 1, s.rdecay, 15.0f, 0.55f, 0.3f,
        120.0f, 1.1f, s.rmix * 0.5f, 0.0f, false,
        s.rmix > 0.001f };
    if (reverb.blockCapacity > 0)
        for (int done = 0; done < numSamples;)
        {
            const int piece = std::min (numSamples - done, reverb.blockCapacity);
            reverb.run (left + done, right + done, piece, reverbParams);
            done += piece;
        }

    // Output gain and clip. Each sample gets the gain its smoother reached at that sample,
    // so a change of volume glides instead of stepping at the call's edge. Once a step
    // leaves the gain as it is, it is steady, and one value serves the whole span.
    const bool gainSteady = gainStart + (gainTarget - gainStart) * a == gainStart;
    const float blockPeak = gainSteady ? applyGain<false> (left, right, numSamples, gainStart, gainTarget, a)
                                       : applyGain<true> (left, right, numSamples, gainStart, gainTarget, a);
    peak = std::max (peak * 0.9f, blockPeak);
}

void Engine::voiceOn (int note, float velocity)
{
    syncVoices();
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
    syncVoices();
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
    syncVoices();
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

    // A key counts once however many note-ons it sends (two controllers, a doubled note).
    const bool newKey = ! keyPressed[note];
    keyPressed[note] = true;

    if (settings.arp < 0.5f)
    {
        keyDown[note] = true;
        voiceOn (note, velocity);
        keysDown += newKey ? 1 : 0;
        return;
    }

    // A new chord after all keys were up replaces the latched one.
    if (keysDown == 0 && settings.arphold > 0.5f)
        held.clear();
    keysDown += newKey ? 1 : 0;
    arpVelocity = velocity;
    if (held.size() < 64 && std::find (held.begin(), held.end(), note) == held.end())
        held.push_back (note);
}

void Engine::noteOff (int note)
{
    if (note < 0 || note > 127)
        return;

    // Only a key that is down goes up: a repeated or stray note-off leaves the count alone,
    // so the latch is still replaced once every key is up.
    if (keyPressed[note])
    {
        keyPressed[note] = false;
        keysDown = std::max (keysDown - 1, 0);
    }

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
