// The echo's settled loop four samples at a time, built with AVX2 enabled (see
// effects/EchoLoop.h). Only the eight-lane forms are used here, so no function this file
// emits is shared with the rest of the effects, which stay on the x86-64 baseline. The
// eight-lane operations come first: the templates call them by name, found by their
// argument types.
#include "dsp/Lanes8.h"

#include "effects/DelayLine.h"
#include "effects/EchoLoop.h"
#include "engine/WideKernel.h"

namespace stonefield::echo::loop
{

bool eightLanes() noexcept
{
    return tav::wide::available();
}

// Lanes 2 k and 2 k + 1 hold the left and right of sample k of the four. The only link
// between the four is the feedback filters, which run one sample after the other.
int renderSafeQuads (float* lineL, float* lineR, int length, const TermValues& v, const Fixed& k, Moving& m, float* left,
    float* right, int begin, int end) noexcept
{
    using tav::dsp::Float8;
    using tav::dsp::Int8;
    const Terms<Float8> t (v);
    const Float8 enable (k.enable);
    const Float8 phaseInc = Float8::set (k.wowInc, k.flutterInc, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const Float8 depth = pairLanes<Float8> (k.wowDepth, k.flutterDepth);
    const Float8 nextSamples = Float8::set (0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f);
    const Float8 maxDist ((float) (length - 4));
    const Float8 aL (k.aL), aH (k.aH);
    const Int8 lengths (length);
    auto step = [&] (Float8 p)
    {
        Float8 wrapped;
        return tav::stepPhase (p, phaseInc, wrapped);
    };

    Float8 phase = Float8::set (m.phase[0], m.phase[1], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    Float8 lowpass = Float8::set (m.lowpass[0], m.lowpass[1], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    Float8 highpass = Float8::set (m.highpass[0], m.highpass[1], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    int writePos = m.writePos;
    int j = begin;
    for (; j + 4 <= end && writePos + 3 < length; j += 4)
    {
        const Float8 p1 = step (phase), p2 = step (p1), p3 = step (p2), p4 = step (p3);
        const Float8 phases = lowAndHigh (joinLow (p1, p2), swapHalves (joinLow (p3, p4)));
        const Float8 dist = readDistance (t, wander (phases, depth), maxDist);
        const Float8 pos = Float8 ((float) writePos) + nextSamples - dist;
        Float8 whole;
        Int8 index;
        fxmath::floorSplit (pos, whole, index);
        index = fxmath::wrapIndex (index, lengths);
        const Float8 safe = asFloat (fxmath::neighboursInside (index, length)) & (dist > Float8 (5.0f));
        if (! all (safe))
            break;
        phase = p4;

        alignas (32) std::int32_t at[8];
        index.store (at);
        const float* const windows[8] = { lineL + at[0] - 1, lineR + at[1] - 1, lineL + at[2] - 1, lineR + at[3] - 1,
            lineL + at[4] - 1, lineR + at[5] - 1, lineL + at[6] - 1, lineR + at[7] - 1 };
        Float8 y0, y1, y2, y3;
        tav::dsp::transposeWindows (windows, y0, y1, y2, y3);
        const Float8 tap = tav::cubic (y0, y1, y2, y3, pos - whole);

        // Each sample's pair brought to lanes 0 and 1 for the filters, one after the other.
        const Float8 later = swapHalves (tap);
        const Float8 band0 = bandOf (lowpass, highpass, tap, aL, aH);
        const Float8 band1 = bandOf (lowpass, highpass, joinHigh (tap, tap), aL, aH);
        const Float8 band2 = bandOf (lowpass, highpass, later, aL, aH);
        const Float8 band3 = bandOf (lowpass, highpass, joinHigh (later, later), aL, aH);
        const Float8 fed = feedbackOf (lowAndHigh (joinLow (band0, band1), swapHalves (joinLow (band2, band3))), t.gains);

        const Float8 in = tav::dsp::interleaveFour (left + j, right + j);
        storeDeinterleaved (enable * in + fed, lineL + writePos, lineR + writePos);
        writePos += 4;
        if (writePos == length)
            writePos = 0;
        storeDeinterleaved (outputOf (t, in, tap), left + j, right + j);
    }

    alignas (32) float lanes[8];
    phase.store (lanes);
    m.phase[0] = lanes[0];
    m.phase[1] = lanes[1];
    lowpass.store (lanes);
    m.lowpass[0] = lanes[0];
    m.lowpass[1] = lanes[1];
    highpass.store (lanes);
    m.highpass[0] = lanes[0];
    m.highpass[1] = lanes[1];
    m.writePos = writePos;
    return j;
}

} // namespace stonefield::echo::loop
