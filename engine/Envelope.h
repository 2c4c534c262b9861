#pragma once

#include "dsp/Lanes.h"

#include <cstdint>

namespace tav
{

enum class EnvStage : std::int32_t
{
    Idle = 0,
    Attack = 1,
    Decay = 2,
    Sustain = 3,
    Release = 4
};

namespace env
{
// The attack rises toward 1.3 and is cut at 1.0: ln (1.3 / 0.3) time constants.
constexpr float attackTarget = 1.3f;
constexpr float attackTimeConstants = 1.466337f;
// Decay and release aim 0.0001 past their goal: ln (10001) time constants for a full fall.
constexpr float overshoot = 0.0001f;
constexpr float fallTimeConstants = 9.21044f;
// The shortest attack and the shortest decay or release, in seconds.
constexpr float minAttack = 0.0005f, minFall = 0.001f;
// In Sustain the level follows a moved sustain setting by this much per sample.
constexpr float sustainFollow = 0.002f;
} // namespace env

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

// The envelope's per-call constants in every lane of F (every envelope holds the same
// coefficients once refreshed).
template <class F>
struct EnvelopeLanes
{
    F sustain, attackCoef, attackStep, decayCoef, decayAdd, releaseCoef, releaseAdd;

    explicit EnvelopeLanes (const Envelope& e) noexcept
        : sustain (e.sustain)
        , attackCoef (e.attackCoef)
        , attackStep (e.attackStep)
        , decayCoef (e.decayCoef)
        , decayAdd ((1.0f - e.decayCoef) * (e.sustain - env::overshoot))
        , releaseCoef (e.releaseCoef)
        , releaseAdd ((1.0f - e.releaseCoef) * -env::overshoot)
    {
    }
};

// Each stage's next level from the level now.
template <class F>
inline F attackLevelOf (F level, const EnvelopeLanes<F>& k) noexcept
{
    return level * k.attackCoef + k.attackStep;
}
template <class F>
inline F decayLevelOf (F level, const EnvelopeLanes<F>& k) noexcept
{
    return k.decayCoef * level + k.decayAdd;
}
template <class F>
inline F sustainLevelOf (F level, F follow) noexcept
{
    return level + follow;
}
template <class F>
inline F releaseLevelOf (F level, const EnvelopeLanes<F>& k) noexcept
{
    return k.releaseCoef * level + k.releaseAdd;
}
template <class F>
inline F sustainFollowOf (F level, const EnvelopeLanes<F>& k) noexcept
{
    return (k.sustain - level) * env::sustainFollow;
}

// One sample of one envelope in plain floats: the level and the stage move on as each of
// the four lanes of envelopeStep moves them.
inline float envelopeStep (float level, std::int32_t& stage, const EnvelopeLanes<float>& k) noexcept
{
    switch ((EnvStage) stage)
    {
        case EnvStage::Attack:
        {
            const float a = attackLevelOf (level, k);
            if (a >= 1.0f)
            {
                stage = (std::int32_t) EnvStage::Decay;
                return 1.0f;
            }
            return a;
        }
        case EnvStage::Decay:
        {
            const float d = decayLevelOf (level, k);
            if (k.sustain >= d)
            {
                stage = (std::int32_t) EnvStage::Sustain;
                return k.sustain;
            }
            return d;
        }
        case EnvStage::Sustain:
            return sustainLevelOf (level, sustainFollowOf (level, k));
        case EnvStage::Release:
        {
            const float r = releaseLevelOf (level, k);
            if (r <= 0.0f)
            {
                stage = (std::int32_t) EnvStage::Idle;
                return 0.0f;
            }
            return r;
        }
        case EnvStage::Idle:
            break;
    }
    return level;
}

// One sample of four envelopes: every stage's step, then each lane's own stage picks one.
// Returns the new levels; stages points at the four stages, which are brought up to date
// and also returned in newStage. Lanes outside `active` (all ones where a
// voice plays) keep their level in Sustain; with Masked false every lane is active. Held
// chords spend most of their time with all four in Sustain, which needs one step only.
template <bool Masked, class F, class I>
inline F envelopeStep (F level, std::int32_t* stages, F active, const EnvelopeLanes<F>& k, I& newStage) noexcept
{
    const I stage = I::load (stages);
    const F one (1.0f), zero;
    const F isSustain = dsp::asFloat (stage == I ((std::int32_t) EnvStage::Sustain));
    F follow = sustainFollowOf (level, k);
    if constexpr (Masked)
        follow = active & follow;
    const F sustainLevel = sustainLevelOf (level, follow);

    const F idleOrSustain = isSustain | (active ^ dsp::asFloat (I (-1)));
    if (dsp::all (idleOrSustain))
    {
        newStage = stage; // inactive lanes are idle and keep their level
        return sustainLevel;
    }

    const F isAttack = dsp::asFloat (stage == I ((std::int32_t) EnvStage::Attack));
    const F isDecay = dsp::asFloat (stage == I ((std::int32_t) EnvStage::Decay));
    const F isRelease = dsp::asFloat (stage == I ((std::int32_t) EnvStage::Release));

    const F attackLevel = attackLevelOf (level, k);
    const F attackDone = isAttack & (attackLevel >= one);
    const F decayLevel = decayLevelOf (level, k);
    const F decayDone = isDecay & (k.sustain >= decayLevel);
    const F releaseLevel = releaseLevelOf (level, k);
    const F releaseDone = isRelease & (releaseLevel <= zero);

    F e = dsp::select (isAttack, dsp::select (attackDone, one, attackLevel), level);
    e = dsp::select (isDecay, dsp::select (decayDone, k.sustain, decayLevel), e);
    e = dsp::select (isSustain, sustainLevel, e);
    e = dsp::select (isRelease, dsp::andNot (releaseDone, releaseLevel), e);

    // Attack -> Decay -> Sustain add one; Release -> Idle takes four.
    newStage = stage - dsp::asInt (attackDone);
    newStage = newStage - dsp::asInt (decayDone);
    newStage = newStage - (dsp::asInt (releaseDone) & I (4));
    newStage.store (stages);
    return e;
}

} // namespace tav
