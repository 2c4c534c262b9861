#include "engine/Engine.h"

#include "engine/Chorus.h"
#include "engine/OutputStage.h"
#include "engine/VoiceKernel.h"

#include <algorithm>
#include <cmath>

namespace tav
{

namespace
{
// The output meter falls by this factor per call.
constexpr float peakFall = 0.9f;
// The echo's time in beats for each "Time" choice, and its longest time.
constexpr float echoBeats[7] = { 1.0f, 1.5f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f, 2.0f };
constexpr float echoMaxMs = 2400.0f;
} // namespace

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

    smoothCoef = (float) (1.0 - std::exp (-1.0 / (smooth::timeConstantSeconds * (double) sampleRate)));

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
    SmoothedControls start = controlTargets();
    start.value[SmoothedControls::bend] = 0.0f;
    restoreFinite (start);
}

void Engine::restoreFinite (const SmoothedControls& start) noexcept
{
    const auto finiteOr = [] (float& x, float value) noexcept
    {
        if (! std::isfinite (x))
            x = value;
    };
    finiteOr (lfoPhase, 0.0f);
    finiteOr (chorusPhase, 0.0f);
    finiteOr (chorusLp[0], 0.0f);
    finiteOr (chorusLp[1], 0.0f);
    finiteOr (smoothLogCutoff, start[SmoothedControls::logCutoff]);
    finiteOr (smoothReso, start[SmoothedControls::reso]);
    finiteOr (smoothSub, start[SmoothedControls::sub]);
    finiteOr (smoothNoise, start[SmoothedControls::noise]);
    finiteOr (smoothGain, start[SmoothedControls::gain]);
    finiteOr (smoothPwm, start[SmoothedControls::pwm]);
    finiteOr (smoothHpf, start[SmoothedControls::hpf]);
    finiteOr (smoothBend, start[SmoothedControls::bend]);
}

inline SmoothedControls Engine::controlTargets() noexcept
{
    const Settings& s = settings;
    SmoothedControls t;
    t.value[SmoothedControls::logCutoff] = std::log2 (std::max (s.cutoff, 20.0f));
    t.value[SmoothedControls::reso] = s.reso;
    t.value[SmoothedControls::sub] = s.sub;
    t.value[SmoothedControls::noise] = s.noise;
    t.value[SmoothedControls::gain] = std::pow (10.0f, s.volume / 20.0f);
    t.value[SmoothedControls::pwm] = s.pwm;
    t.value[SmoothedControls::hpf] = s.hpf;
    // Half-semitone bend ranges round away from zero.
    t.value[SmoothedControls::bend] = std::round (s.bend) * pitchWheel;
    return t;
}

inline SmoothedControls Engine::loadControls() const noexcept
{
    return { { smoothLogCutoff, smoothReso, smoothSub, smoothNoise, smoothGain, smoothPwm, smoothHpf, smoothBend } };
}

inline void Engine::storeControls (const SmoothedControls& c) noexcept
{
    smoothLogCutoff = c[SmoothedControls::logCutoff];
    smoothReso = c[SmoothedControls::reso];
    smoothSub = c[SmoothedControls::sub];
    smoothNoise = c[SmoothedControls::noise];
    smoothGain = c[SmoothedControls::gain];
    smoothPwm = c[SmoothedControls::pwm];
    smoothHpf = c[SmoothedControls::hpf];
    smoothBend = c[SmoothedControls::bend];
}

inline void Engine::updateHpfCoef (float h) noexcept
{
    if (h != hpfCoefFor)
    {
        hpfCoefFor = h;
        hpfCoef = h > filter::highPassOff
                      ? 1.0f - std::exp (-2.0f * pi * filter::highPassBaseHz * std::exp2 (filter::highPassOctaves * h) / sampleRate)
                      : 0.0f;
    }
}

inline bool Engine::anyVoiceActive() const noexcept
{
    return dsp::any (dsp::Int4::load (lanes.active)) || dsp::any (dsp::Int4::load (lanes.active + 4));
}

// One sample of all eight voices, summed in voice order to the mono signal.
float Engine::renderVoices (const VoiceConstants& k, const SmoothedControls& c, float lfo) noexcept
{
    const int activeBits = dsp::bits (dsp::asFloat (dsp::Int4::load (lanes.active)))
                           | dsp::bits (dsp::asFloat (dsp::Int4::load (lanes.active + 4))) << 4;
    if (activeBits == 0)
        return 0.0f;

    const float resoK = filter::feedbackRange * c[SmoothedControls::reso];
    SampleLanes sc;
    sc.lfo = lfo;
    sc.reso = resoK;
    sc.inputGain = (1.0f + filter::makeUpPerFeedback * resoK) * filter::inputLevel;
    sc.h = hpfCoef;
    sc.hpfOn = hpfCoef > 0.0f;
    sc.cutoffBase = c[SmoothedControls::logCutoff];
    sc.subLevel = c[SmoothedControls::sub];
    sc.noiseLevel = c[SmoothedControls::noise] * voice::noiseGain;
    sc.pwmAmount = c[SmoothedControls::pwm];
    sc.pitchOffset = k.octaveOffset + c[SmoothedControls::bend];

    alignas (16) float outs[numVoices];
    int ended[2] = { 0, 0 };
    for (int g = 0; g < 2; ++g)
    {
        const int b = 4 * g;
        const int groupBits = (activeBits >> b) & 0xf;
        dsp::Float4 out;
        if (groupBits == 0xf)
            out = renderFour<false> (lanes, b, k, sc, ended[g]);
        else if (groupBits != 0)
            out = renderFour<true> (lanes, b, k, sc, ended[g]);
        out.store (outs + b);
    }

    float sum = outs[0];
    for (int i = 1; i < numVoices; ++i)
        sum += outs[i];

    if ((ended[0] | ended[1]) != 0)
        endVoices (ended[0] | (ended[1] << 4));
    return sum;
}

inline void Engine::runEffects (float* left, float* right, int numSamples) noexcept
{
    const Settings& s = settings;

    // Echo over the whole span, then the reverb in pieces it can take.
    stonefield::echo::Params echoParams;
    echoParams.timeMs = std::min (60000.0f / bpm * echoBeats[truncClamp (s.dsync, 0, 6)], echoMaxMs);
    echoParams.feedback = 0.9f * s.dfb;
    echoParams.mix = 0.5f * s.dmix;
    echoParams.width = 1.0f;
    echoParams.enabled = s.dmix > 0.001f;
    echo.run (left, right, numSamples, echoParams);

    // The room's fixed voicing; only its size and level follow the settings.
    stonefield::reverb::Params room;
    room.mode = 1;
    room.decaySeconds = s.rdecay;
    room.preDelayMs = 15.0f;
    room.brightness = 0.55f;
    room.modDepth = 0.3f;
    room.lowCutHz = 120.0f;
    room.width = 1.1f;
    room.mix = s.rmix * 0.5f;
    room.gainDb = 0.0f;
    room.freeze = false;
    room.enabled = s.rmix > 0.001f;
    if (reverb.blockCapacity > 0)
        for (int done = 0; done < numSamples;)
        {
            const int piece = std::min (numSamples - done, reverb.blockCapacity);
            reverb.run (left + done, right + done, piece, room);
            done += piece;
        }
}

void Engine::process (float* left, float* right, int numSamples)
{
    const Settings& s = settings;

    for (auto& v : voices)
        v.env.update (s.ea, s.ed, s.es, s.er);

    const SmoothedControls target = controlTargets();
    if (snapSmoothing)
    {
        // Bend alone glides even from the first call.
        const float bend = smoothBend;
        storeControls (target);
        smoothBend = bend;
        snapSmoothing = false;
    }

    // The guard on the mono sum cannot see these: the clamps on pitch and cutoff turn a
    // NaN into a constant, and the voices fall silent with a finite sum.
    restoreFinite (target);

    if (numSamples <= 0)
    {
        peak *= peakFall;
        return;
    }

    const float lfoStep = s.lrate / sampleRate;
    const float a = smoothCoef;
    const bool arpOn = s.arp >= 0.5f;
    const ChorusSetup chorus = chorusSetup (s.chorus, sampleRate, chorusLine);

    // The smoothed values live in locals during the loop; the output buffers cannot alias them.
    SmoothedControls c = loadControls();
    const float gainStart = c[SmoothedControls::gain];
    float phaseLfo = lfoPhase;

    laneVelSens = s.vel;
    gatherLanes();

    ChorusState chorusState { chorusPhase, chorusLp[0], chorusLp[1], chorusLine.writePos };
    float* const chorusBuffer = chorusLine.buffer.data();
    const auto chorusLength = (std::uint32_t) chorusLine.buffer.size();

    // The first sample's arpeggiator check; with the arpeggiator off its step only has to
    // settle once per call, and no voice can start before the next call.
    arpTick();
    if (! lanesLive)
        gatherLanes();

    const bool silent = skipWhenIdle && ! arpOn && ! anyVoiceActive();
    if (silent)
    {
        // Silence: the mono sum is +0 for the whole call, so only the smoothers, the LFO
        // and the chorus move, each exactly as the sample loop below would move it.
        c.settleAll (target, a, numSamples);
        for (int j = 0; j < numSamples; ++j)
            phaseLfo = stepPhase (phaseLfo, lfoStep);
        // Only the coefficient of the last value counts: nothing reads it during silence.
        updateHpfCoef (c[SmoothedControls::hpf]);
        chorusSilence (chorus, chorusBuffer, chorusLength, chorusState, chorusLpCoef, chorusZeroRun, left, right,
            numSamples);
        silentSamples += numSamples;
    }
    else
    {
        // The run of zeros in the chorus line is not counted while voices play.
        chorusZeroRun = 0;
        const VoiceConstants k (s, sampleRate, modWheel, pitchWheel, voices[0].env);
        for (int j = 0; j < numSamples; ++j)
        {
            if (arpOn && j != 0)
            {
                arpTick();
                if (! lanesLive)
                    gatherLanes();
            }
            c.step (target, a);
            phaseLfo = stepPhase (phaseLfo, lfoStep);
            updateHpfCoef (c[SmoothedControls::hpf]);

            float sum = renderVoices (k, c, triangle (phaseLfo));
            if (! std::isfinite (sum))
            {
                allNotesOff (true);
                gatherLanes();
                sum = 0.0f;
            }
            chorusStep (chorus, chorusBuffer, chorusLength, chorusState, chorusLpCoef, sum, left[j], right[j]);
        }
    }

    chorusPhase = chorusState.phase;
    chorusLp[0] = chorusState.lpLeft;
    chorusLp[1] = chorusState.lpRight;
    chorusLine.writePos = chorusState.writePos;
    scatterLanes();
    storeControls (c);
    lfoPhase = phaseLfo;

    runEffects (left, right, numSamples);

    // Each sample gets the output gain its smoother reached at that sample, so a change of
    // volume glides instead of stepping at the call's edge. Once a step leaves the gain as
    // it is, it is steady, and one value serves the whole span.
    const float gainTarget = target[SmoothedControls::gain];
    const bool gainSteady = gainStart + (gainTarget - gainStart) * a == gainStart;
    const float blockPeak = gainSteady ? applyOutputGain<false> (left, right, numSamples, gainStart, gainTarget, a)
                                       : applyOutputGain<true> (left, right, numSamples, gainStart, gainTarget, a);
    peak = std::max (peak * peakFall, blockPeak);
}

} // namespace tav
