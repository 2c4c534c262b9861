#include "effects/Echo.h"

#include "effects/EchoLoop.h"
#include "effects/FxMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stonefield::echo
{

using fxmath::Smoother;

namespace
{
constexpr float twoPi = 6.2831853f;
constexpr float wowHz = 0.55f;
constexpr float flutterHz = 6.3f;
constexpr float wowSeconds = 0.00018f;            // wow depth, 0.18 ms
constexpr float flutterSeconds = 0.1f * 0.00018f; // flutter depth, a tenth of it
constexpr double lineSeconds = 2.7;               // the lines hold the longest time and its wander
constexpr float timeGlideSeconds = 0.12f;         // a new time glides in with 120 ms
constexpr float settingGlideSeconds = 0.02f;      // the other settings with 20 ms
constexpr float repeatLowpassHz = 2141.5566f;     // the repeats' band: 90 Hz .. 2.1 kHz
constexpr float repeatHighpassHz = 90.0f;
using loop::satScale;
// The right side's time is longer by 1.2 % of the time plus 3 ms, both scaled by the
// width, and it wanders less as the width grows: slope 1 - 1.4 x min (1, width).
constexpr float rightOffsetOfTime = 0.012f;
constexpr float rightOffsetSeconds = 0.003f;
constexpr float rightWowSlope = 1.4f;
} // namespace

struct Engine::CallConstants
{
    float delayTarget, feedbackTarget, mixTarget, widthTarget, enableTarget;
    float aT, aP, aL, aH;
    float wowInc, flutterInc, wowDepth, flutterDepth;
};
using CallConstants = Engine::CallConstants;

void Engine::prepare (double rate)
{
    sampleRate = (float) rate;
    delaySmooth = -1.0f;
    feedbackSmooth = -1.0f;
    mixSmooth = -1.0f;
    widthSmooth = -1.0f;
    enableSmooth = 1.0f;
    const int length = (int) (lineSeconds * rate) + 4;
    tav::DelayLine* lines[] = { &lineL, &lineR };
    const int lengths[] = { length, length };
    lineMemory.prepare (lines, lengths, 2);
    lowpass[0] = lowpass[1] = 0.0f;
    highpass[0] = highpass[1] = 0.0f;
    const float sr = sampleRate;
    timeCoef = 1.0f - std::exp (-1.0f / (timeGlideSeconds * sr));
    paramCoef = 1.0f - std::exp (-1.0f / (settingGlideSeconds * sr));
    lowpassCoef = 1.0f - std::exp (-twoPi * std::min (0.45f * sr, repeatLowpassHz) / sr);
    highpassCoef = 1.0f - std::exp (-twoPi * repeatHighpassHz / sr);
    restartQuiet();
}

void Engine::writeLinesNow()
{
    tav::DelayLine* lines[] = { &lineL, &lineR };
    lineMemory.writeNow (lines, 2);
}

float Engine::satAnalog (float x)
{
    return tav::fastTanh (satScale * x) * (1.0f / satScale);
}

namespace
{
using fxmath::Float4;
using fxmath::Int4;

// The loop's terms that follow from the smoothed values. Lanes 0 and 1 are the left and
// the right side, lanes 2 and 3 the same sides again for the loop that takes two samples
// at once.
using Terms = loop::Terms<Float4>;

loop::TermValues termValuesFor (float d, float feedback, float mix, float width, float enable, float sr) noexcept
{
    const float baseL = d + 2.0f;
    const float baseR = d + width * (rightOffsetOfTime * d + rightOffsetSeconds * sr) + 2.0f;
    const float slopeR = 1.0f - rightWowSlope * std::min (1.0f, width);
    return { baseL, baseR, slopeR,
        feedback * satScale, // the saturation's input scale folded in
        fxmath::wetGain (mix),
        fxmath::dryGain (mix, enable),
        0.5f * width };
}

Terms termsFor (float d, float feedback, float mix, float width, float enable, float sr) noexcept
{
    return Terms (termValuesFor (d, feedback, mix, width, enable, sr));
}

using loop::bandOf;
using loop::feedbackOf;
using loop::outputOf;
using loop::readDistance;
using loop::wander;

// The moving state of the loop, held in lanes for the length of a span: the wow and
// flutter phases in lanes 0 and 1, the filters' left and right in lanes 0 and 1.
struct LoopState
{
    Float4 phase, lowpass, highpass;
    int writePos;

    explicit LoopState (const Engine& e) noexcept
        : phase (Float4::set (e.wowPhase, e.flutterPhase, 0.0f, 0.0f))
        , lowpass (Float4::set (e.lowpass[0], e.lowpass[1], 0.0f, 0.0f))
        , highpass (Float4::set (e.highpass[0], e.highpass[1], 0.0f, 0.0f))
        , writePos ((int) e.lineL.writePos) // both lines are written in lockstep
    {
    }

    void storeTo (Engine& e) const noexcept
    {
        e.wowPhase = first (phase);
        e.flutterPhase = tav::dsp::lane<1> (phase);
        e.lowpass[0] = first (lowpass);
        e.lowpass[1] = tav::dsp::lane<1> (lowpass);
        e.highpass[0] = first (highpass);
        e.highpass[1] = tav::dsp::lane<1> (highpass);
        e.lineL.writePos = e.lineR.writePos = (std::uint32_t) writePos;
    }
};

// The per-sample loop over [begin, end). With Smoothing false every smoothed value is
// settled for the whole call, so the terms built from them are worked out once.
template <bool Smoothing>
void renderSpan (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    const int length = (int) e.lineL.buffer.size();
    LoopState st (e);
    const Float4 phaseInc = Float4::set (c.wowInc, c.flutterInc, 0.0f, 0.0f);
    const Float4 depth = Float4::set (c.wowDepth, c.flutterDepth, 0.0f, 0.0f);
    const Float4 maxDist ((float) (length - 4));
    const Float4 aL (c.aL), aH (c.aH);

    float d = e.delaySmooth, fb = e.feedbackSmooth, mix = e.mixSmooth, width = e.widthSmooth, enable = e.enableSmooth;
    Terms t = termsFor (d, fb, mix, width, enable, e.sampleRate);

    for (int j = begin; j < end; ++j)
    {
        st.phase = tav::stepPhase (st.phase, phaseInc);
        const Float4 m = wander (st.phase, depth);

        if (Smoothing)
        {
            tav::onePole (d, c.delayTarget, c.aT);
            tav::onePole (fb, c.feedbackTarget, c.aP);
            tav::onePole (mix, c.mixTarget, c.aP);
            tav::onePole (width, c.widthTarget, c.aP);
            enable = fxmath::gateStep (enable, c.enableTarget, c.aP);
            t = termsFor (d, fb, mix, width, enable, e.sampleRate);
        }

        const Float4 pos = Float4 ((float) st.writePos) - readDistance (t, m, maxDist);
        const Float4 tap = fxmath::readPair (e.lineL, e.lineR, pos);
        const Float4 fed = feedbackOf (bandOf (st.lowpass, st.highpass, tap, aL, aH), t.gains);

        const Float4 in = interleaveLow (Float4::loadOne (left + j), Float4::loadOne (right + j));
        const Float4 write = Float4 (enable) * in + fed;
        write.storeOne (e.lineL.buffer.data() + st.writePos);
        tav::dsp::shuffle<1, 1, 1, 1> (write, write).storeOne (e.lineR.buffer.data() + st.writePos);
        if (++st.writePos == length)
            st.writePos = 0;

        const Float4 out = outputOf (t, in, tap);
        out.storeOne (left + j);
        tav::dsp::shuffle<1, 1, 1, 1> (out, out).storeOne (right + j);
    }

    st.storeTo (e);
    e.delaySmooth = d;
    e.feedbackSmooth = fb;
    e.mixSmooth = mix;
    e.widthSmooth = width;
    e.enableSmooth = enable;
}

// The settled loop two samples at a time: lanes 0 and 1 hold the left and right of the
// first sample, lanes 2 and 3 those of the second. The only link between the two is the
// feedback filters, which run one sample after the other; the reads of the second sample
// never reach the slot the first one writes while every read distance exceeds 3 samples
// (the shortest echo is 5 ms). Runs pairs from begin on while they keep that rule and do
// not straddle the lines' wrap; returns where it stopped (end once all are done). The
// loop is one pass, written whole so that its state stays in registers; its steps are
// the stage functions above.
int renderSafePairs (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    const int length = (int) e.lineL.buffer.size();
    float* const bufL = e.lineL.buffer.data();
    float* const bufR = e.lineR.buffer.data();

    const Terms t = termsFor (e.delaySmooth, e.feedbackSmooth, e.mixSmooth, e.widthSmooth, e.enableSmooth, e.sampleRate);
    const Float4 enable (e.enableSmooth);
    const Float4 phaseInc = Float4::set (c.wowInc, c.flutterInc, 0.0f, 0.0f);
    const Float4 depth = Float4::set (c.wowDepth, c.flutterDepth, c.wowDepth, c.flutterDepth);
    const Float4 nextSample = Float4::set (0.0f, 0.0f, 1.0f, 1.0f);
    const Float4 maxDist ((float) (length - 4));
    const Float4 aL (c.aL), aH (c.aH);
    const Int4 lengths (length);

    LoopState st (e);
    int j = begin;
    for (; j + 2 <= end && st.writePos + 1 < length; j += 2)
    {
        const Float4 p1 = tav::stepPhase (st.phase, phaseInc);
        const Float4 p2 = tav::stepPhase (p1, phaseInc);
        const Float4 dist = readDistance (t, wander (joinLow (p1, p2), depth), maxDist);
        const Float4 pos = Float4 ((float) st.writePos) + nextSample - dist;
        Float4 whole;
        Int4 index;
        fxmath::floorSplit (pos, whole, index);
        index = fxmath::wrapIndex (index, lengths);
        const Float4 safe = asFloat (fxmath::neighboursInside (index, length)) & (dist > Float4 (3.0f));
        if (! all (safe))
            break;
        st.phase = p2;

        alignas (16) std::int32_t at[4];
        index.store (at);
        const Float4 tap = fxmath::gatherCubic (bufL, bufR, bufL, bufR, at, pos - whole);

        const Float4 band1 = bandOf (st.lowpass, st.highpass, tap, aL, aH);
        const Float4 band2 = bandOf (st.lowpass, st.highpass, joinHigh (tap, tap), aL, aH);
        const Float4 fed = feedbackOf (joinLow (band1, band2), t.gains);

        const Float4 in = interleaveLow (Float4::loadTwo (left + j), Float4::loadTwo (right + j));
        Float4 write = enable * in + fed;
        write = tav::dsp::shuffle<0, 2, 1, 3> (write, write); // left pair, right pair
        write.storeLowTwo (bufL + st.writePos);
        write.storeHighTwo (bufR + st.writePos);
        st.writePos += 2;
        if (st.writePos == length)
            st.writePos = 0;

        const Float4 out = outputOf (t, in, tap);
        const Float4 sides = tav::dsp::shuffle<0, 2, 1, 3> (out, out);
        sides.storeLowTwo (left + j);
        sides.storeHighTwo (right + j);
    }
    st.storeTo (e);
    return j;
}

// The settled loop four samples at a time on eight lanes (see loop::renderSafeQuads).
int renderSafeQuads (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    const loop::TermValues v = termValuesFor (e.delaySmooth, e.feedbackSmooth, e.mixSmooth, e.widthSmooth, e.enableSmooth, e.sampleRate);
    const loop::Fixed k { c.wowInc, c.flutterInc, c.wowDepth, c.flutterDepth, c.aL, c.aH, e.enableSmooth };
    loop::Moving m { { e.wowPhase, e.flutterPhase }, { e.lowpass[0], e.lowpass[1] }, { e.highpass[0], e.highpass[1] }, (int) e.lineL.writePos };
    const int j = loop::renderSafeQuads (e.lineL.buffer.data(), e.lineR.buffer.data(), (int) e.lineL.buffer.size(), v, k, m, left, right, begin, end);
    e.wowPhase = m.phase[0];
    e.flutterPhase = m.phase[1];
    e.lowpass[0] = m.lowpass[0];
    e.lowpass[1] = m.lowpass[1];
    e.highpass[0] = m.highpass[0];
    e.highpass[1] = m.highpass[1];
    e.lineL.writePos = e.lineR.writePos = (std::uint32_t) m.writePos;
    return j;
}

// Whether the loop runs on eight lanes is settled when the library loads: finding out
// reads the environment, which the audio thread must not.
[[maybe_unused]] const bool eightLanesKnown = loop::eightLanes();

// The settled loop: four samples at a time where the processor has eight lanes and they
// are safe, pairs where they are safe, and the one-sample loop, which does the same
// arithmetic, for a pair that is not (or a last single sample).
template <bool Eight>
void renderPairs (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    for (int j = begin; j < end;)
    {
        if (Eight)
            j = renderSafeQuads (e, c, left, right, j, end);
        if (end - j >= 2)
            j = renderSafePairs (e, c, left, right, j, end);
        if (j < end)
        {
            const int n = std::min (2, end - j);
            renderSpan<false> (e, c, left, right, j, j + n);
            j += n;
        }
    }
}
} // namespace

Engine::CallConstants Engine::callConstants (const Params& params) const noexcept
{
    const float sr = sampleRate;
    CallConstants c;

    // Targets, clamped here so that no setting can reach outside the lines (and written
    // so that a value that is not a number falls to the safe end).
    const float seconds = ! (params.timeMs >= 5.0f) ? 0.005f : std::min (2500.0f, params.timeMs) * 0.001f;
    c.delayTarget = seconds * sr;
    c.feedbackTarget = ! (params.feedback > 0.0f) ? 0.0f : std::min (1.1f, params.feedback);
    c.mixTarget = ! (params.mix > 0.0f) ? 0.0f : std::min (1.0f, params.mix);
    c.widthTarget = ! (params.width > -1.5f) ? -1.5f : std::min (1.5f, params.width);
    c.enableTarget = params.enabled ? 1.0f : 0.0f;

    c.aT = timeCoef;
    c.aP = paramCoef;
    c.aL = lowpassCoef;
    c.aH = highpassCoef;
    c.wowInc = wowHz / sr;
    c.flutterInc = flutterHz / sr;
    c.wowDepth = wowSeconds * sr;
    c.flutterDepth = flutterSeconds * sr;
    return c;
}

namespace
{
// A call on the idle path. The lines and filters hold zeros and take nothing: every tap
// and every write of the full loop would be +0, the dry gain exactly 1, so each output is
// its input plus +0 (which turns a -0 into +0, as the full loop does). Only the
// oscillators and the smoothers move.
template <size_t numSmoothers>
void renderIdle (Engine& e, const CallConstants& c, const Smoother (&smoothers)[numSmoothers], bool settled, bool silentInput,
    float* left, float* right, int numSamples) noexcept
{
    if (! silentInput)
        for (float* side : { left, right })
            fxmath::inFours (numSamples, [side] (int j, auto width)
                { fxmath::storeSome<width> (fxmath::loadSome<width> (side + j) + Float4 (0.0f), side + j); });
    e.wowPhase = e.wowJump.advance (e.wowPhase, c.wowInc, numSamples);
    e.flutterPhase = e.flutterJump.advance (e.flutterPhase, c.flutterInc, numSamples);
    if (! settled)
        for (const auto& s : smoothers)
            for (int j = 0; j < numSamples; ++j)
                s.value = s.next (s.value);

    const std::int64_t length = (std::int64_t) e.lineL.buffer.size();
    e.lineL.writePos = e.lineR.writePos = (std::uint32_t) (((std::int64_t) e.lineL.writePos + numSamples) % length);
    e.countIdle (numSamples, settled);
}
} // namespace

bool Engine::run (float* left, float* right, int numSamples, const Params& params, bool inputSilent)
{
    if (lineL.buffer.empty() || lineR.buffer.size() != lineL.buffer.size())
        return inputSilent; // not prepared: nothing to read from; the input passes as it is

    const CallConstants c = callConstants (params);
    if (delaySmooth < 0.0f)
        delaySmooth = c.delayTarget;
    if (feedbackSmooth < 0.0f)
    {
        feedbackSmooth = c.feedbackTarget;
        mixSmooth = c.mixTarget;
        widthSmooth = c.widthTarget;
        enableSmooth = c.enableTarget;
    }
    if (numSamples <= 0)
        return true;

    const Smoother smoothers[] = { { delaySmooth, c.delayTarget, c.aT },
        { feedbackSmooth, c.feedbackTarget, c.aP },
        { mixSmooth, c.mixTarget, c.aP },
        { widthSmooth, c.widthTarget, c.aP },
        { enableSmooth, c.enableTarget, c.aP, true } };
    const bool settled = std::all_of (std::begin (smoothers), std::end (smoothers), [] (const Smoother& s)
        { return s.settled(); });
    const bool silentInput = inputSilent || fxmath::allPositiveZero (left, right, numSamples);
    // With the input switched off (the gate exactly 0) the lines take nothing new either.
    const bool gateShut = enableSmooth == 0.0f && c.enableTarget == 0.0f;

    if (mayIdle (silentInput, gateShut))
    {
        renderIdle (*this, c, smoothers, settled, silentInput, left, right, numSamples);
        // Silent input stays untouched: +0 throughout.
        return silentInput;
    }

    if (! lineMemory.ready())
    {
        tav::DelayLine* lines[] = { &lineL, &lineR };
        lineMemory.makeReady (lines, 2);
    }

    for (int j = 0; j < numSamples;)
    {
        const int n = pieceLength (numSamples, j);
        const std::uint32_t from = lineL.writePos;
        hear (left + j, right + j, n, silentInput, gateShut);
        if (settled)
        {
            if (loop::eightLanes())
                renderPairs<true> (*this, c, left, right, j, j + n);
            else
                renderPairs<false> (*this, c, left, right, j, j + n);
        }
        else
            renderSpan<true> (*this, c, left, right, j, j + n);
        j += n;

        // The loudest sample written in this piece, read back from the lines, and the
        // loudest filter state.
        const float written = std::max (fxmath::linePeak (lineL, from, n), fxmath::linePeak (lineR, from, n));
        const float states = std::max ({ std::abs (lowpass[0]), std::abs (lowpass[1]), std::abs (highpass[0]), std::abs (highpass[1]) });
        if (endPiece (n, written, states, (std::int64_t) lineL.buffer.size()))
        {
            std::fill (lineL.buffer.begin(), lineL.buffer.end(), 0.0f);
            std::fill (lineR.buffer.begin(), lineR.buffer.end(), 0.0f);
            lowpass[0] = lowpass[1] = highpass[0] = highpass[1] = 0.0f;
        }
    }
    return false;
}

} // namespace stonefield::echo
