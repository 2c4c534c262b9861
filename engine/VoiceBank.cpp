#include "engine/Engine.h"

#include <algorithm>
#include <cmath>

// The voice bank: keys and pedal to voices, allocation and stealing, and the voices'
// lanes (VoiceLanes) that the kernel renders four at a time.
namespace tav
{

void Engine::gatherLanes() noexcept
{
    // The sounding voices take the lowest lanes, in voice order, so that a few voices fill
    // as few groups of four as they can; every lane computes the same whichever voice it
    // holds, and the voices are summed in voice order.
    int lane = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < numVoices; ++i)
            if (voices[i].active == (pass == 0))
            {
                laneVoice[lane] = (std::int8_t) i;
                ++lane;
            }

    VoiceLanes& L = lanes;
    for (int i = 0; i < numVoices; ++i)
    {
        const Voice& v = voices[laneVoice[i]];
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
        Voice& v = voices[laneVoice[i]];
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

// The voices whose bits are set fall silent and idle, their filters cleared.
void Engine::endVoices (int bits) noexcept
{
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

} // namespace tav
