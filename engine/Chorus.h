#pragma once

#include "dsp/FastMath.h"
#include "effects/DelayLine.h"

namespace tav
{

// The chorus: one short delay line read at two taps that swing in opposite directions
// around 3.4 ms, darkened by a one-pole low-pass and mixed with the dry signal. Its state
// is four plain members of tav::Engine; these functions work on them.
namespace chorus
{
// The dry signal and each side's delayed copy are mixed at 0.72 each.
constexpr float level = 0.72f;
} // namespace chorus

struct ChorusSetup
{
    bool on = false;
    float phaseStep = 0.0f; // oscillator cycles per sample
    float centre = 0.0f;    // centre delay in samples
    float swing = 0.0f;     // peak deviation in samples
    float length = 0.0f;    // the line's length as a float
};

// Sizes the line for 30 ms plus the interpolation margin and clears it.
void prepareChorus (DelayLine& line, float sampleRate);

// The per-call constants for the "chorus" setting: 0 or less off, 1 I, 2 II, 3 or more I+II.
ChorusSetup chorusSetup (float chorusSetting, float sampleRate, const DelayLine& line) noexcept;

// The chorus's moving state, copied into locals for the length of a call.
struct ChorusState
{
    float phase;
    float lpLeft, lpRight;
    std::uint32_t writePos;
};

namespace chorus
{
// The delay's swing at a phase of the sweep: the left tap reads at centre + s, the right
// at centre - s. F is float or a lane type, here and below.
template <class F>
inline F sweep (F swing, F phase) noexcept
{
    return swing * triangle (phase);
}

// An index from 0 to twice the line's length less one, brought into the line.
template <class I>
inline I wrapOnce (I i, I length) noexcept
{
    return i - dsp::select (i < length, I (0), length);
}

// Where a tap at the given delay (in samples, from 0 to the line's length) behind the
// write position w reads: the samples i and k = i + 1 around the position and the
// fraction f between them. The delay never exceeds the line, so one wrap is enough.
// I is std::int32_t with F float, dsp::Int4 with dsp::Float4.
template <class F, class I>
inline void tapPlace (I w, F delay, F lengthF, I length, I& i, I& k, F& f) noexcept
{
    // w - delay is never -0 (w is a whole number), as addWhere asks.
    F p = dsp::toFloat (w) - delay;
    p = dsp::addWhere (p < F (0.0f), p, lengthF);
    // A position a hair below zero can round up to exactly the length when wrapped; the
    // fraction is taken before the index wraps, so that read is sample 0 itself.
    i = dsp::truncate (p);
    f = p - dsp::toFloat (i);
    i = wrapOnce (i, length);
    k = wrapOnce (i + I (1), length);
}

// Linear interpolation from a (f = 0) to b (f = 1).
template <class F>
inline F between (F a, F b, F f) noexcept
{
    return a + (b - a) * f;
}

// The dry signal and a side's low-passed tap, mixed.
template <class F>
inline F mix (F dry, F wet) noexcept
{
    return F (level) * dry + F (level) * wet;
}

// Four reads at once, each between the samples at[q] and next[q], q from 0 to 3.
inline dsp::Float4 readFour (const float* buffer, const std::uint32_t* at, const std::uint32_t* next, dsp::Float4 f) noexcept
{
    using dsp::Float4;
    return between (Float4::set (buffer[at[0]], buffer[at[1]], buffer[at[2]], buffer[at[3]]),
        Float4::set (buffer[next[0]], buffer[next[1]], buffer[next[2]], buffer[next[3]]), f);
}

// The same where each read's second sample follows its first in the line: one load each.
inline dsp::Float4 readFourFollowing (const float* buffer, const std::uint32_t* at, dsp::Float4 f) noexcept
{
    using dsp::Float4;
    const Float4 lo = dsp::joinLow (Float4::loadTwo (buffer + at[0]), Float4::loadTwo (buffer + at[1]));
    const Float4 hi = dsp::joinLow (Float4::loadTwo (buffer + at[2]), Float4::loadTwo (buffer + at[3]));
    return between (dsp::shuffle<0, 2, 0, 2> (lo, hi), dsp::shuffle<1, 3, 1, 3> (lo, hi), f);
}

// Both taps of four samples at once, from the write positions w: their places worked out
// in lanes, their samples gathered.
inline void readTaps (const float* buffer, dsp::Int4 w, dsp::Float4 delayL, dsp::Float4 delayR, dsp::Float4 lengthF,
    dsp::Int4 length, dsp::Float4& left, dsp::Float4& right) noexcept
{
    dsp::Int4 iL, kL, iR, kR;
    dsp::Float4 fL, fR;
    tapPlace (w, delayL, lengthF, length, iL, kL, fL);
    tapPlace (w, delayR, lengthF, length, iR, kR, fR);
    alignas (16) std::uint32_t at[8];
    iL.store (at);
    iR.store (at + 4);
    // Unless a read starts at the line's last sample, its second sample follows its first.
    const dsp::Int4 last = length - dsp::Int4 (1);
    if (! dsp::any ((iL == last) | (iR == last)))
    {
        // And as the delays move by far less than a sample per sample, most groups read
        // five samples in a row on each side: two loads each.
        const dsp::Int4 inTurn = dsp::Int4::set (0, 1, 2, 3);
        if (dsp::all ((iL == dsp::Int4 ((std::int32_t) at[0]) + inTurn) & (iR == dsp::Int4 ((std::int32_t) at[4]) + inTurn)))
        {
            left = between (dsp::Float4::loadUnaligned (buffer + at[0]), dsp::Float4::loadUnaligned (buffer + at[0] + 1), fL);
            right = between (dsp::Float4::loadUnaligned (buffer + at[4]), dsp::Float4::loadUnaligned (buffer + at[4] + 1), fR);
            return;
        }
        left = readFourFollowing (buffer, at, fL);
        right = readFourFollowing (buffer, at + 4, fR);
        return;
    }
    alignas (16) std::uint32_t next[8];
    kL.store (next);
    kR.store (next + 4);
    left = readFour (buffer, at, next, fL);
    right = readFour (buffer, at + 4, next + 4, fR);
}

// The longest run of samples chorusBlock writes into the line at once (a multiple of four).
constexpr int run = 256;
} // namespace chorus

// Linear interpolation at the given delay behind the sample at w (see chorus::tapPlace);
// lengthF is the length as a float.
inline float chorusTap (const float* buffer, std::uint32_t length, float lengthF, std::uint32_t w, float delay) noexcept
{
    std::int32_t i, k;
    float f;
    chorus::tapPlace ((std::int32_t) w, delay, lengthF, (std::int32_t) length, i, k, f);
    return chorus::between (buffer[i], buffer[k], f);
}

// One mono sample in, a left and a right sample out. With the chorus off both sides
// equal the input and no state moves.
inline void chorusStep (const ChorusSetup& c, float* buffer, std::uint32_t length, ChorusState& st, float lpCoef,
    float x, float& left, float& right) noexcept
{
    if (! c.on)
    {
        left = right = x;
        return;
    }

    const std::uint32_t w = st.writePos;
    buffer[w] = x;

    st.phase = stepPhase (st.phase, c.phaseStep);
    const float s = chorus::sweep (c.swing, st.phase);

    const float tapL = chorusTap (buffer, length, c.length, w, c.centre + s);
    const float tapR = chorusTap (buffer, length, c.length, w, c.centre - s);

    st.writePos = w + 1 == length ? 0 : w + 1;

    onePole (st.lpLeft, tapL, lpCoef);
    onePole (st.lpRight, tapR, lpCoef);
    left = chorus::mix (x, st.lpLeft);
    right = chorus::mix (x, st.lpRight);
}

// Runs the chorus over n mono samples; left may be the same buffer as mono (in place).
// Gives bit for bit what n calls of chorusStep give, and leaves the same state.
//
// The work goes in runs of whole groups of four samples. A run's samples go into the line
// first, all at once. That changes no read: a sample's reads lie from about centre - swing
// to centre + swing + 1 samples behind its own write, the run's later writes lie ahead of
// it, and ahead meets behind only across the rest of the line, so a run stays shorter
// than the line less the longest delay and its margins. Then four samples at a time: the
// sweep's phase steps one by one, the sweep and both taps' places and reads run in lanes,
// the two low-passes step sample by sample side by side in two lanes of one, and the mix
// runs in lanes again. The last few samples of a call take the sample step.
inline void chorusBlock (const ChorusSetup& c, float* buffer, std::uint32_t length, ChorusState& st, float lpCoef,
    const float* mono, float* left, float* right, int n) noexcept
{
    using dsp::Float4;
    using dsp::Int4;
    if (! c.on)
    {
        if (n > 0)
        {
            std::memmove (left, mono, (size_t) n * sizeof (float));
            std::memmove (right, mono, (size_t) n * sizeof (float));
        }
        return;
    }

    const float reach = c.centre + std::abs (c.swing) + 3.0f;
    const float lengthF = (float) length;
    const int most = reach < lengthF - 4.0f ? std::min (chorus::run, (int) (lengthF - reach)) & ~3 : 0;

    const Int4 lengthI ((std::int32_t) length);
    // Held in locals: the stores to the outputs could otherwise change c as far as the
    // compiler knows, and it would load them again for every group.
    const Float4 centre (c.centre), swing (c.swing), lineF (c.length), coef (lpCoef);
    const float phaseStep = c.phaseStep;
    float phase = st.phase;
    // Lanes 0 and 1 the left and right low-pass; 2 and 3 follow along and are not used.
    Float4 lp = Float4::set (st.lpLeft, st.lpRight, 0.0f, 0.0f);

    int done = 0;
    for (int m; (m = std::min (n - done, most) & ~3) > 0; done += m)
    {
        const std::uint32_t w = st.writePos;
        const std::uint32_t beforeEnd = std::min ((std::uint32_t) m, length - w);
        std::memcpy (buffer + w, mono + done, beforeEnd * sizeof (float));
        std::memcpy (buffer, mono + done + beforeEnd, ((std::uint32_t) m - beforeEnd) * sizeof (float));
        const std::uint32_t end = w + (std::uint32_t) m; // m is below the length
        st.writePos = end >= length ? end - length : end;

        Int4 at = chorus::wrapOnce (Int4 ((std::int32_t) w) + Int4::set (0, 1, 2, 3), lengthI);
        for (int j = done; j < done + m; j += 4)
        {
            const float p0 = stepPhase (phase, phaseStep), p1 = stepPhase (p0, phaseStep), p2 = stepPhase (p1, phaseStep);
            phase = stepPhase (p2, phaseStep);
            const Float4 s = chorus::sweep (swing, Float4::set (p0, p1, p2, phase));
            Float4 l, r;
            chorus::readTaps (buffer, at, centre + s, centre - s, lineF, lengthI, l, r);
            at = chorus::wrapOnce (at + Int4 (4), lengthI);

            const Float4 lr01 = dsp::interleaveLow (l, r), lr23 = dsp::interleaveHigh (l, r);
            const Float4 low0 = onePole (lp, lr01, coef);
            const Float4 low1 = onePole (lp, dsp::joinHigh (lr01, lr01), coef);
            const Float4 low2 = onePole (lp, lr23, coef);
            const Float4 low3 = onePole (lp, dsp::joinHigh (lr23, lr23), coef);
            const Float4 byLane01 = dsp::interleaveLow (low0, low1); // L0 L1 R0 R1
            const Float4 byLane23 = dsp::interleaveLow (low2, low3);

            const Float4 x = Float4::loadUnaligned (mono + j);
            chorus::mix (x, dsp::joinLow (byLane01, byLane23)).storeUnaligned (left + j);
            chorus::mix (x, dsp::joinHigh (byLane01, byLane23)).storeUnaligned (right + j);
        }
    }
    st.phase = phase;
    st.lpLeft = dsp::first (lp);
    st.lpRight = dsp::lane<1> (lp);

    for (; done < n; ++done)
        chorusStep (c, buffer, length, st, lpCoef, mono[done], left[done], right[done]);
}

// Renders n samples of silent input (+0) into left and right. zeroRun counts the zeros
// written in a row, up to the line's length. Once it reaches the length every sample of
// the line is zero, so both taps read +0; with both low-pass states at 0 they stay at +0
// and each output is 0.72 x 0 + 0.72 x 0 = +0. From then on only the oscillator phase
// (advanced over the span in closed form, with the bits of stepping it sample by sample)
// and writePos move. Returns true when every output sample is +0 (the chorus off, or
// quiet from the first sample).
inline bool chorusSilence (const ChorusSetup& c, float* buffer, std::uint32_t length, ChorusState& st, float lpCoef,
    std::uint32_t& zeroRun, PhaseJump& jump, float* left, float* right, int n) noexcept
{
    int j = 0;
    if (c.on)
    {
        for (; j < n && ! (zeroRun >= length && st.lpLeft == 0.0f && st.lpRight == 0.0f); ++j)
        {
            chorusStep (c, buffer, length, st, lpCoef, 0.0f, left[j], right[j]);
            if (zeroRun < length)
                ++zeroRun;
        }

        if (j < n)
        {
            st.lpLeft = st.lpRight = 0.0f;
            st.phase = jump.advance (st.phase, c.phaseStep, n - j);
            st.writePos = (std::uint32_t) (((std::uint64_t) st.writePos + (std::uint64_t) (n - j)) % length);
        }
    }

    // Off, the chorus passes the +0 input through; on and quiet, it gives +0 as well.
    const bool allZero = j == 0;
    for (; j < n; ++j)
        left[j] = right[j] = 0.0f;
    return allZero;
}

} // namespace tav
