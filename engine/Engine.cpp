#include "engine/Engine.h"

#include "engine/Chorus.h"
#include "engine/LoneVoice.h"
#include "engine/OutputStage.h"
#include "engine/VoiceKernel.h"
#include "engine/WideKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tav
{

namespace
{
// The output meter falls by this factor per call.
constexpr float peakFall = 0.9f;
// The echo's time in beats for each "Time" choice, and its longest time.
constexpr float echoBeats[7] = { 1.0f, 1.5f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f, 2.0f };
constexpr float echoMaxMs = 2400.0f;
// The most samples of silent calls the effects are owed before they are made.
constexpr int maxEffectsOwed = 1 << 20;

bool sameBits (float a, float b) noexcept { return std::memcmp (&a, &b, sizeof a) == 0; }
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

    envelopesCurrent = false;
    wideKernel = allowWideKernel && wide::available();
    controlsAtRest = false;
    smoothCoef = (float) (1.0 - std::exp (-1.0 / (smooth::timeConstantSeconds * (double) sampleRate)));

    prepareChorus (chorusLine, sampleRate);
    chorusSetupCurrent = false;
    chorusZeroRun = (std::uint32_t) chorusLine.buffer.size();
    // The effects' oscillators run on through prepare, from where the owed calls leave them.
    payEffects();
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
    // A sum of finite values is finite or overflows; one that is not a number or infinite
    // makes it so too. Only then is each value looked at.
    const float sum = lfoPhase + chorusPhase + chorusLp[0] + chorusLp[1] + smoothLogCutoff + smoothReso + smoothSub
                      + smoothNoise + smoothGain + smoothPwm + smoothHpf + smoothBend;
    if (std::isfinite (sum))
        return;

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
    // The two library calls only when their setting moved (a NaN never compares equal).
    if (! (s.cutoff == cutoffFor))
    {
        cutoffFor = s.cutoff;
        logCutoffTarget = std::log2 (std::max (s.cutoff, 20.0f));
    }
    if (! (s.volume == volumeFor))
    {
        volumeFor = s.volume;
        gainTarget = std::pow (10.0f, s.volume / 20.0f);
    }
    t.value[SmoothedControls::logCutoff] = logCutoffTarget;
    t.value[SmoothedControls::reso] = s.reso;
    t.value[SmoothedControls::sub] = s.sub;
    t.value[SmoothedControls::noise] = s.noise;
    t.value[SmoothedControls::gain] = gainTarget;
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

inline int Engine::activeLanes() const noexcept
{
    return dsp::bits (dsp::asFloat (dsp::Int4::load (lanes.active)))
           | dsp::bits (dsp::asFloat (dsp::Int4::load (lanes.active + 4))) << 4;
}

inline bool Engine::anyVoiceActive() const noexcept
{
    if (lanesLive)
        return dsp::any (dsp::Int4::load (lanes.active)) || dsp::any (dsp::Int4::load (lanes.active + 4));
    return std::any_of (std::begin (voices), std::end (voices), [] (const Voice& v)
        { return v.active; });
}

// Samples from .. to - 1 of the span: the voices summed in voice order into mono[j].
// Within a span voices only end, so the lanes of the voices sounding at its start hold
// every voice that sounds in it, in voice order (gatherLanes put them so); the others
// add +0. A voice that ends stops the run after its last sample; the rest of the span
// goes on without it.
void Engine::renderVoices (const VoiceConstants<dsp::Float4>& k, const VoiceConstants<dsp::Float4x2>* pair,
    bool varying, int from, int to, float* mono) noexcept
{
    const int spanBits = activeLanes();
    if (spanBits == 0)
    {
        std::fill (mono + from, mono + to, 0.0f);
        return;
    }

    if (loneVoicePath && (spanBits & (spanBits - 1)) == 0)
    {
        // One voice: four of its samples at a time.
        const EnvelopeLanes<float> envelope (voices[0].env);
        int ended = 0;
        const int l = __builtin_ctz ((unsigned) spanBits);
        const int next = wideKernel
                             ? wide::renderLoneVoice (lanes, l, k, envelope, spanValues, varying, from, to, mono, ended)
                             : renderLoneVoice (lanes, l, k, envelope, spanValues, varying, from, to, mono, ended);
        loneSamples += next - from;
        if (ended != 0)
            endVoices (ended);
        std::fill (mono + next, mono + to, 0.0f);
        return;
    }

    int j = from;
    while (j < to)
    {
        const int activeBits = activeLanes();
        if (activeBits == 0)
        {
            std::fill (voiceOuts + j * numVoices, voiceOuts + to * numVoices, 0.0f);
            break;
        }
        int ended = 0;
        int next;
        const bool bothGroups = (activeBits & 0x0f) != 0 && (activeBits & 0xf0) != 0;
        if (bothGroups && wideThisCall)
        {
            // Voices in both groups: all eight lanes in one pass.
            next = wide::renderRun (lanes, wideConstants, spanValues, varying, j, to, activeBits == 0xff, voiceOuts,
                ended);
            wideSamples += next - j;
        }
        else if (bothGroups && pair != nullptr)
        {
            // Without AVX2: both groups of four in one pass, their steps interleaved.
            next = activeBits == 0xff
                       ? renderRun<dsp::Float4x2, false> (lanes, 0, *pair, spanValues, varying, j, to, voiceOuts,
                           numVoices, ended)
                       : renderRun<dsp::Float4x2, true> (lanes, 0, *pair, spanValues, varying, j, to, voiceOuts,
                           numVoices, ended);
            pairedSamples += next - j;
        }
        else
        {
            // One group after the other: nothing passes between them, so each runs to the
            // end of the span, ending its own voices.
            renderGroup (0, k, varying, j, to);
            renderGroup (4, k, varying, j, to);
            break;
        }
        if (ended != 0)
            endVoices (ended);
        j = next;
    }
    mixVoices (spanBits, from, to, mono);
}

void Engine::renderGroup (int b, const VoiceConstants<dsp::Float4>& k, bool varying, int from, int to) noexcept
{
    int j = from;
    while (j < to)
    {
        const int groupBits = (activeLanes() >> b) & 0xf;
        if (groupBits == 0)
        {
            for (; j < to; ++j)
                dsp::Float4().store (voiceOuts + j * numVoices + b);
            return;
        }
        int ended = 0;
        if (wideKernel)
            j = wide::renderGroupRun (lanes, b, k, spanValues, varying, j, to, groupBits == 0xf, voiceOuts, ended);
        else
            j = groupBits == 0xf
                    ? renderRun<dsp::Float4, false> (lanes, b, k, spanValues, varying, j, to, voiceOuts, numVoices, ended)
                    : renderRun<dsp::Float4, true> (lanes, b, k, spanValues, varying, j, to, voiceOuts, numVoices, ended);
        if (ended != 0)
            endVoices (ended << b);
    }
}

// The outputs of the lanes in `bits` summed in lane order into mono[j], then +0 when a
// lane is left out: +0 terms anywhere in a sum leave it as it is but for a sum of -0,
// which they make +0, so this is the sum of all eight in voice order.
void Engine::mixVoices (int bits, int from, int to, float* mono) const noexcept
{
    int lane[numVoices];
    int count = 0;
    for (int i = 0; i < numVoices; ++i)
        if (bits & (1 << i))
            lane[count++] = i;
    const dsp::Float4 tail (bits == 0xff ? -0.0f : 0.0f); // -0 adds nothing, +0 makes -0 +0

    // Four samples at a time: each group's four rows turned into one column per lane.
    int j = from;
    auto columns = [this] (int at, int g, dsp::Float4 (&c)[4]) noexcept
    {
        const float* o = voiceOuts + at * numVoices + g;
        for (int r = 0; r < 4; ++r)
            c[r] = dsp::Float4::load (o + r * numVoices);
        dsp::transpose (c[0], c[1], c[2], c[3]);
    };
    if (bits == 0xff)
        for (; j + 4 <= to; j += 4)
        {
            dsp::Float4 a[4], b[4];
            columns (j, 0, a);
            columns (j, 4, b);
            const dsp::Float4 sum = ((((((a[0] + a[1]) + a[2]) + a[3]) + b[0]) + b[1]) + b[2]) + b[3];
            sum.storeUnaligned (mono + j);
        }
    for (; j + 4 <= to; j += 4)
    {
        dsp::Float4 column[2][4];
        for (int g = 0; g < 2; ++g)
            if ((bits >> (4 * g)) & 0xf)
                columns (j, 4 * g, column[g]);
        dsp::Float4 sum = column[lane[0] >> 2][lane[0] & 3];
        for (int i = 1; i < count; ++i)
            sum += column[lane[i] >> 2][lane[i] & 3];
        (sum + tail).storeUnaligned (mono + j);
    }
    for (; j < to; ++j)
    {
        const float* o = voiceOuts + j * numVoices;
        float sum = o[lane[0]];
        for (int i = 1; i < count; ++i)
            sum += o[lane[i]];
        mono[j] = sum + dsp::first (tail);
    }
}

// The first of mono[from .. to - 1] that is not finite, or to. Four samples are looked at
// together first (a value that is not a number or infinite fails |x| < infinity).
static int firstNotFinite (const float* mono, int from, int to) noexcept
{
    const dsp::Float4 infinity (std::numeric_limits<float>::infinity());
    int j = from;
    for (; j + 4 <= to; j += 4)
        if (! dsp::all (dsp::abs (dsp::Float4::loadUnaligned (mono + j)) < infinity))
            break;
    for (; j < to; ++j)
        if (! std::isfinite (mono[j]))
            return j;
    return to;
}

namespace
{
stonefield::echo::Params echoParams (const EffectSettings& s) noexcept
{
    stonefield::echo::Params p;
    p.timeMs = std::min (60000.0f / s.bpm * echoBeats[truncClamp (s.dsync, 0, 6)], echoMaxMs);
    p.feedback = 0.9f * s.dfb;
    p.mix = 0.5f * s.dmix;
    p.width = 1.0f;
    p.enabled = s.dmix > 0.001f;
    return p;
}

// The room's fixed voicing; only its size and level follow the settings.
stonefield::reverb::Params roomParams (const EffectSettings& s) noexcept
{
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
    return room;
}
} // namespace

void Engine::readyEffectsFor (const Settings& s)
{
    const EffectSettings e { bpm, s.dsync, s.dfb, s.dmix, s.rmix, s.rdecay };
    if (echoParams (e).enabled)
        echo.writeLinesNow();
    if (roomParams (e).enabled)
        reverb.writeLinesNow();
}

// asleep: both effects sleep and may take their idle path.
inline void Engine::runEffects (float* left, float* right, int numSamples, bool inputSilent, bool asleep) noexcept
{
    const Settings& s = settings;
    const EffectSettings now { bpm, s.dsync, s.dfb, s.dmix, s.rmix, s.rdecay };

    // Silent input to effects that sleep with settled smoothers and keep their settings:
    // a call only moves their oscillators and write positions, and one later call over
    // all such samples moves them to the same bits. It is owed until a call that may
    // sound, or prepare.
    if (inputSilent && asleep && echo.settledIdle && reverb.settledIdle && effectsOwed <= maxEffectsOwed - numSamples
        && std::memcmp (&now, &effectsFor, sizeof now) == 0)
    {
        effectsOwed += numSamples;
        return;
    }
    payEffects();
    effectsFor = now;

    // Echo over the whole span, then the reverb in pieces it can take. The room's input is
    // silent only where the echo's output is: its repeats go on after the voices stop.
    const bool echoSilent = echo.run (left, right, numSamples, echoParams (now), inputSilent);
    const auto room = roomParams (now);
    if (reverb.blockCapacity > 0)
        for (int done = 0; done < numSamples;)
        {
            const int piece = std::min (numSamples - done, reverb.blockCapacity);
            reverb.run (left + done, right + done, piece, room, echoSilent);
            done += piece;
        }
}

inline void Engine::payEffects() noexcept
{
    if (effectsOwed == 0)
        return;
    // Silent input to sleeping effects: they read and write no sample.
    echo.run (nullptr, nullptr, effectsOwed, echoParams (effectsFor), true);
    reverb.run (nullptr, nullptr, effectsOwed, roomParams (effectsFor), true);
    effectsOwed = 0;
}

// The moving state of one call, held in locals while its samples render; the output
// buffers cannot alias them.
struct Engine::CallState
{
    SmoothedControls target, c;
    float gainStart, phaseLfo, lfoStep, a;
    bool arpOn;
    ChorusSetup chorus;
    ChorusState chorusState;
    float* chorusBuffer;
    std::uint32_t chorusLength;
};

// Refreshes the envelopes' coefficients and returns the smoothers' targets, taking them at
// once on the first call after prepare.
inline SmoothedControls Engine::beginCall() noexcept
{
    const Settings& s = settings;
    // Updating with the values of the last update changes nothing.
    const float envelope[4] = { s.ea, s.ed, s.es, s.er };
    if (! envelopesCurrent || ! std::equal (std::begin (envelope), std::end (envelope), std::begin (envelopeFor)))
    {
        for (auto& v : voices)
            v.env.update (s.ea, s.ed, s.es, s.er);
        std::copy (std::begin (envelope), std::end (envelope), std::begin (envelopeFor));
        envelopesCurrent = true;
    }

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
    return target;
}

inline void Engine::loadCallState (CallState& call) noexcept
{
    const Settings& s = settings;
    call.c = loadControls();
    call.gainStart = call.c[SmoothedControls::gain];
    call.phaseLfo = lfoPhase;
    call.lfoStep = s.lrate / sampleRate;
    call.a = smoothCoef;
    call.arpOn = s.arp >= 0.5f;
    // The setup depends on the setting, the rate and the line, which only prepare changes.
    if (! (chorusSetupCurrent && sameBits (s.chorus, chorusSetupFor)))
    {
        chorusSetupNow = chorusSetup (s.chorus, sampleRate, chorusLine);
        chorusSetupFor = s.chorus;
        chorusSetupCurrent = true;
    }
    call.chorus = chorusSetupNow;
    call.chorusState = { chorusPhase, chorusLp[0], chorusLp[1], chorusLine.writePos };
    call.chorusBuffer = chorusLine.buffer.data();
    call.chorusLength = (std::uint32_t) chorusLine.buffer.size();
    laneVelSens = s.vel;
}

inline void Engine::storeCallState (const CallState& call) noexcept
{
    chorusPhase = call.chorusState.phase;
    chorusLp[0] = call.chorusState.lpLeft;
    chorusLp[1] = call.chorusState.lpRight;
    chorusLine.writePos = call.chorusState.writePos;
    syncVoices();
    storeControls (call.c);
    lfoPhase = call.phaseLfo;
}

// Silence: the mono sum is +0 for the whole call, so only the smoothers, the LFO and the
// chorus move, each exactly as the sample loop would move it (the phases in closed form
// over the call). Returns true when every sample written is +0.
inline bool Engine::renderSilence (CallState& call, float* left, float* right, int numSamples) noexcept
{
    // Values that came to rest at the same targets stay as they are.
    if (! (controlsAtRest && call.c.sameBits (restingControls) && call.target.sameBits (restingTargets)))
    {
        call.c.settleAll (call.target, call.a, numSamples);
        controlsAtRest = call.c.atRest (call.target, call.a);
        restingControls = call.c;
        restingTargets = call.target;
    }
    call.phaseLfo = lfoJump.advance (call.phaseLfo, call.lfoStep, numSamples);
    // Only the coefficient of the last value counts: nothing reads it during silence.
    updateHpfCoef (call.c[SmoothedControls::hpf]);
    silentSamples += numSamples;
    return chorusSilence (call.chorus, call.chorusBuffer, call.chorusLength, call.chorusState, chorusLpCoef,
        chorusZeroRun, chorusJump, left, right, numSamples);
}

// The values every voice shares at samples 0 .. n - 1 of a span: the smoothers' steps
// and the LFO's. Resting smoothers fill in only the LFO after the first sample.
inline void Engine::fillSpanValues (CallState& call, bool resting, const VoiceConstants<dsp::Float4>& k, int n) noexcept
{
    // The LFO's phase in a local, so that it stays in a register through the span.
    float phase = call.phaseLfo;
    const float step = call.lfoStep;
    if (resting)
    {
        if (n > 0)
        {
            phase = stepPhase (phase, step);
            spanValues.set (0, SampleValues (call.c, triangle (phase), hpfCoef, k.octaveOffset));
        }
        // The phases one after another, then their triangles four at a time.
        float* lfo = spanValues.lfo;
        for (int j = 1; j < n; ++j)
        {
            phase = stepPhase (phase, step);
            lfo[j] = phase;
        }
        int j = 1;
        for (; j + 4 <= n; j += 4)
            triangle (dsp::Float4::loadUnaligned (lfo + j)).storeUnaligned (lfo + j);
        for (; j < n; ++j)
            lfo[j] = triangle (lfo[j]);
    }
    else
        for (int j = 0; j < n; ++j)
        {
            call.c.step (call.target, call.a);
            updateHpfCoef (call.c[SmoothedControls::hpf]);
            phase = stepPhase (phase, step);
            spanValues.set (j, SampleValues (call.c, triangle (phase), hpfCoef, k.octaveOffset));
        }
    call.phaseLfo = phase;
}

// Span by span: the arpeggiator's check, the smoothers and the LFO, the eight voices
// summed to mono (guarded), then the chorus to stereo.
inline void Engine::renderSamples (CallState& call, float* left, float* right, int numSamples) noexcept
{
    // The run of zeros in the chorus line is not counted while voices play.
    chorusZeroRun = 0;
    const VoiceConstants<dsp::Float4> k (settings, sampleRate, modWheel, pitchWheel, voices[0].env);
    // The eight-lane path serves calls that start with voices in both groups; in others
    // (a lone voice, the arpeggiator's steps) the four-lane path renders the same bits
    // without the eight-lane constants to work out.
    const bool spread = dsp::any (dsp::Int4::load (lanes.active)) && dsp::any (dsp::Int4::load (lanes.active + 4));
    wideThisCall = wideKernel && spread;
    if (wideThisCall)
        wide::setConstants (wideConstants, settings, sampleRate, modWheel, pitchWheel, voices[0].env);
    // Without it, such calls render the two groups interleaved (pairedGroups).
    std::optional<VoiceConstants<dsp::Float4x2>> pair;
    if (spread && ! wideThisCall && pairedGroups)
        pair.emplace (settings, sampleRate, modWheel, pitchWheel, voices[0].env);
    const VoiceConstants<dsp::Float4x2>* pairPointer = pair ? &*pair : nullptr;
    // Smoothed values at rest stay as they are for the whole call, and so does the
    // high-pass coefficient worked out from them.
    const bool resting = call.c.atRest (call.target, call.a);
    if (resting)
        updateHpfCoef (call.c[SmoothedControls::hpf]);

    bool ticked = true; // the first sample's step check ran before the call
    for (int start = 0; start < numSamples;)
    {
        int n = std::min (numSamples - start, spanLength);
        if (call.arpOn)
        {
            // This sample's check may start or end a note; the span runs up to the next
            // check that would, the checks between taken at once (they only count).
            if (! ticked)
            {
                arpTick();
                if (! lanesLive)
                    gatherLanes();
            }
            n = 1 + arpQuietTicks (n - 1);
        }
        ticked = false;
        fillSpanValues (call, resting, k, n);

        float* mono = left + start;
        for (int from = 0; from < n;)
        {
            spanStart = lanes;
            renderVoices (k, pairPointer, ! resting, from, n, mono);
            const int bad = firstNotFinite (mono, from, n);
            if (bad == n)
                break;
            // A sum that is not a number or infinite silences every voice from the next
            // sample on: render again up to that sample, stop the voices there and go on.
            lanes = spanStart;
            renderVoices (k, pairPointer, ! resting, from, bad + 1, mono);
            allNotesOff (true);
            gatherLanes();
            // The step checks after this sample ran already; with the keys now let go the
            // next one clears the arpeggiator's count as theirs would have.
            if (call.arpOn && bad + 1 < n)
                arpTick();
            mono[bad] = 0.0f;
            from = bad + 1;
        }

        chorusBlock (call.chorus, call.chorusBuffer, call.chorusLength, call.chorusState, chorusLpCoef, mono, mono,
            right + start, n);
        start += n;
    }
}

// Each sample gets the output gain its smoother reached at that sample, so a change of
// volume glides instead of stepping at the call's edge. Once a step leaves the gain as it
// is, it is steady, and one value serves the whole span.
inline void Engine::applyOutput (const CallState& call, float* left, float* right, int numSamples,
    bool silent) noexcept
{
    const float start = call.gainStart, target = call.target[SmoothedControls::gain], a = call.a;
    // Every sample +0 and every gain of the glide finite and not negative: each output is
    // the soft clip of +0, which is +0, and the block's peak is 0.
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (silent && start >= 0.0f && start < inf && target >= 0.0f && target < inf)
    {
        peak = std::max (peak * peakFall, 0.0f);
        return;
    }
    const bool steady = start + (target - start) * a == start;
    const float blockPeak = steady ? applyOutputGain<false> (left, right, numSamples, start, target, a)
                                   : applyOutputGain<true> (left, right, numSamples, start, target, a);
    peak = std::max (peak * peakFall, blockPeak);
}

void Engine::process (float* left, float* right, int numSamples)
{
    CallState call;
    call.target = beginCall();
    if (numSamples <= 0)
    {
        peak *= peakFall;
        return;
    }

    loadCallState (call);
    // The first sample's arpeggiator check; with the arpeggiator off its step only has to
    // settle once per call, and no voice can start before the next call.
    arpTick();

    // Silent: the chorus's output is +0 throughout; quiet: so is everything after it,
    // because the echo and the reverb hold nothing and pass +0 through untouched.
    bool silent = false;
    if (skipWhenIdle && ! call.arpOn && ! anyVoiceActive())
        silent = renderSilence (call, left, right, numSamples);
    else
    {
        if (! lanesLive)
            gatherLanes();
        renderSamples (call, left, right, numSamples);
    }
    storeCallState (call);

    const bool effectsAsleep = echo.asleep && echo.skipWhenIdle && reverb.asleep && reverb.skipWhenIdle;
    runEffects (left, right, numSamples, silent, effectsAsleep);
    applyOutput (call, left, right, numSamples, silent && effectsAsleep);
}

} // namespace tav
