#include "effects/Reverb.h"

#include "effects/FxMath.h"
#include "effects/ReverbLines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace stonefield::reverb
{

using fxmath::Smoother;

struct Engine::CallConstants
{
    float gains[Engine::numLines];
    float centre[Engine::numLines]; // read distance of each line without modulation
    float modInc[Engine::numLines];
    float aD, aC, a20, a100, modDepth;
    float inputTarget, gainTarget, mixTarget, widthTarget, enabledTarget, preDelayTarget;
};
using CallConstants = Engine::CallConstants;

namespace
{
using fxmath::Float4;
using fxmath::Int4;
using lines::inputFeed;

// Whether the reads run on eight lanes is settled when the library loads: finding out
// reads the environment, which the audio thread must not.
[[maybe_unused]] const bool eightLanesKnown = lines::eightLanes();

// The fixed voicing of the room.
constexpr double preDelayLineSeconds = 0.27;  // the longest pre-delay and its read margin
constexpr double lineBufferSeconds = 0.13;    // the longest line and its modulation
constexpr float diffuserMs[4] = { 3.1f, 4.7f, 7.9f, 11.3f };
constexpr float rightSpread = 1.07f;          // the right chain's allpasses are 7 % longer
constexpr float limitStart = 1.5f;            // the loop's soft limiter: linear below 1.5,
constexpr float limitRange = 0.5f;            // then bending towards 1.5 + 0.5
constexpr float limitBend = 2.0f;
constexpr float dampingBaseHz = 1500.0f;      // the damping corner is 1500 x 10^brightness Hz
constexpr float maxCornerOfRate = 0.45f;      // and stays below 0.45 x the rate
constexpr float modulationUnitSeconds = 0.0009f; // a modulation depth of 1 swings 0.9 ms
constexpr float settingGlideSeconds = 0.02f;  // gain, mix, width and the input switch
constexpr float preDelayGlideSeconds = 0.1f;
constexpr float twoPi = 6.2831853f;

// Clamps to lo .. hi; a value that is not a number gives lo.
inline float clampSafe (float x, float lo, float hi) noexcept
{
    return x > lo ? (x < hi ? x : hi) : lo;
}


//==============================================================================
// The stages, each written once for the sample-by-sample pieces and the staged ones.

// Two one-pole high-pass stages: 12 dB per octave below the corner.
inline Float4 lowCutStep (Float4& stage1, Float4& stage2, Float4 x, Float4 aC) noexcept
{
    x = x - tav::onePole (stage1, x, aC);
    return x - tav::onePole (stage2, x, aC);
}

using lines::allpassStep;
using lines::modulatedDistance;

// Damping and decay of the eight line outputs (yA lines 0-3, yB lines 4-7), then the
// 8-point Hadamard transform in natural order as three butterfly stages: across the
// groups, then within each group. The scale keeps it lossless.
inline void hadamard (Float4 uA, Float4 uB, Float4& hA, Float4& hB) noexcept
{
    const Float4 highNegative = Float4::set (0.0f, 0.0f, -0.0f, -0.0f);
    const Float4 oddNegative = Float4::set (0.0f, -0.0f, 0.0f, -0.0f);
    hA = lines::hadamardWithin (uA + uB, highNegative, oddNegative);
    hB = lines::hadamardWithin (uA - uB, highNegative, oddNegative);
}

// The network's fixed terms of a call: the lines' per-pass gains and the damping.
struct Network
{
    Float4 gainA, gainB, aD;

    explicit Network (const CallConstants& c) noexcept
        : gainA (Float4::loadUnaligned (c.gains))
        , gainB (Float4::loadUnaligned (c.gains + 4))
        , aD (c.aD)
    {
    }
};

// What the lines take at one sample from their outputs yA, yB and the diffused input
// (dL, dR in lanes 0 and 1): damped, decayed and mixed outputs, plus the input at
// +dL/2, +dR/2, -dL/2, -dR/2 on lines 0-3 and again on lines 4-7.
inline void lineInputs (const Network& net, Float4 yA, Float4 yB, Float4& dampA, Float4& dampB, Float4 d, Float4& vA, Float4& vB) noexcept
{
    tav::onePole (dampA, yA, net.aD);
    tav::onePole (dampB, yB, net.aD);
    Float4 hA, hB;
    hadamard (net.gainA * dampA, net.gainB * dampB, hA, hB);
    const Float4 feed = joinLow (d, d) * Float4::set (inputFeed, inputFeed, -inputFeed, -inputFeed);
    vA = lines::lineInput (hA, feed);
    vB = lines::lineInput (hB, feed);
}

inline Float4 loudness (Float4 vA, Float4 vB) noexcept
{
    return max (abs (vA), abs (vB));
}

// The soft limiter on one sample's line inputs, applied only when one reaches its knee.
inline void limitLoud (Float4& vA, Float4& vB) noexcept
{
    if (! any (loudness (vA, vB) >= Float4 (limitStart)))
        return;
    for (Float4* v : { &vA, &vB })
    {
        alignas (16) float lanes[4];
        v->store (lanes);
        for (float& x : lanes)
            x = Engine::softLimit (x);
        *v = Float4::load (lanes);
    }
}

using lines::wetTap;

using OutputTerms = lines::OutputTerms<Float4>;

// Four allpasses in a row over a whole piece, in place. Within a piece each slot is read
// before it is written and slots follow each other in time, so four samples go through
// all four stages at once until one of the stages reaches its wrap. Returns the largest
// magnitude written.
template <bool Eight>
float diffuseIn (tav::DelayLine* chain, float* x, int n) noexcept
{
    float* b[4];
    int length[4], w[4];
    for (int s = 0; s < 4; ++s)
    {
        b[s] = chain[s].buffer.data();
        length[s] = (int) chain[s].buffer.size();
        w[s] = (int) chain[s].writePos;
    }
    Float4 peak;

    for (int i = 0; i < n;)
    {
        int run = n - i;
        for (int s = 0; s < 4; ++s)
            run = std::min (run, length[s] - w[s]);

        int done = 0;
        if (Eight && run >= 8)
        {
            float* slots[4];
            for (int s = 0; s < 4; ++s)
                slots[s] = b[s] + w[s];
            alignas (16) float loudest[8] = {};
            peak.store (loudest);
            done = lines::allpassesInEights (slots, x + i, run, loudest);
            peak = Float4::load (loudest);
        }
        fxmath::inFours (run - done, [&] (int k, auto width)
        {
            k += done;
            Float4 v = fxmath::loadSome<width> (x + i + k);
            for (int s = 0; s < 4; ++s)
            {
                float* const slot = b[s] + w[s] + k;
                const Float4 written = allpassStep (fxmath::loadSome<width> (slot), v);
                fxmath::storeSome<width> (written, slot);
                peak = max (peak, abs (written));
            }
            fxmath::storeSome<width> (v, x + i + k);
        });

        i += run;
        for (int s = 0; s < 4; ++s)
        {
            w[s] += run;
            if (w[s] == length[s])
                w[s] = 0;
        }
    }
    for (int s = 0; s < 4; ++s)
        chain[s].writePos = (std::uint32_t) w[s];
    return maxAcross (peak);
}

// The same on eight lanes where the processor has them (where a stage of four samples
// becomes eight, nothing else changes).
float diffuse (tav::DelayLine* chain, float* x, int n) noexcept
{
    return lines::eightLanes() ? diffuseIn<true> (chain, x, n) : diffuseIn<false> (chain, x, n);
}

//==============================================================================
// One piece of at most quietGrid samples, sample by sample. Stage 1 runs the pre-delay
// and the low cut, stage 2 the diffusers over the whole piece, stage 3 the network and
// the output. With Smoothing false every smoothed value is settled.

template <bool Smoothing>
void preDelayAndLowCut (Engine& e, const CallConstants& c, const float* left, const float* right, float* diffL, float* diffR, int n) noexcept
{
    auto& lineL = e.preDelay[0];
    auto& lineR = e.preDelay[1]; // written in lockstep with lineL
    const int length = (int) lineL.buffer.size();
    const float maxDist = (float) (length - 4);
    int wp = (int) lineL.writePos;
    float inputGain = e.inputGain, preDelay = e.preDelaySmooth;
    Float4 stage1 = Float4::set (e.lowCut[0], e.lowCut[1], 0.0f, 0.0f);
    Float4 stage2 = Float4::set (e.lowCut[2], e.lowCut[3], 0.0f, 0.0f);
    const Float4 aC (c.aC);

    for (int i = 0; i < n; ++i)
    {
        if (Smoothing)
        {
            inputGain = fxmath::gateStep (inputGain, c.inputTarget, c.a20);
            tav::onePole (preDelay, c.preDelayTarget, c.a100);
        }
        lineL.buffer[(size_t) wp] = left[i] * inputGain;
        lineR.buffer[(size_t) wp] = right[i] * inputGain;
        if (++wp == length)
            wp = 0;

        // Read after the write: a distance of 1 is the sample just written.
        const float p = (float) wp - (preDelay < 1.0f ? 1.0f : std::min (preDelay, maxDist));
        const Float4 x = lowCutStep (stage1, stage2, fxmath::readPair (lineL, lineR, Float4 (p)), aC);
        x.storeOne (diffL + i);
        tav::dsp::shuffle<1, 1, 1, 1> (x, x).storeOne (diffR + i);
    }

    lineL.writePos = lineR.writePos = (std::uint32_t) wp;
    e.inputGain = inputGain;
    e.preDelaySmooth = preDelay;
    e.lowCut[0] = first (stage1);
    e.lowCut[1] = tav::dsp::lane<1> (stage1);
    e.lowCut[2] = first (stage2);
    e.lowCut[3] = tav::dsp::lane<1> (stage2);
}

// Every line read at its modulated distance from the write position wp: yA lines 0-3,
// yB lines 4-7.
inline void readLines (const Engine& e, float* const* buffers, Float4 distA, Float4 distB, int wp, Float4& yA, Float4& yB) noexcept
{
    const int length = (int) e.lines[0].buffer.size();
    const Int4 lengths (length);
    const Float4 now ((float) wp);
    const Float4 posA = now - distA, posB = now - distB;
    Float4 wholeA, wholeB;
    Int4 indexA, indexB;
    fxmath::floorSplit (posA, wholeA, indexA);
    fxmath::floorSplit (posB, wholeB, indexB);
    indexA = fxmath::wrapIndex (indexA, lengths);
    indexB = fxmath::wrapIndex (indexB, lengths);
    if (all (fxmath::neighboursInside (indexA, length) & fxmath::neighboursInside (indexB, length)))
    {
        alignas (16) std::int32_t at[8];
        indexA.store (at);
        indexB.store (at + 4);
        yA = fxmath::gatherCubic (buffers[0], buffers[1], buffers[2], buffers[3], at, posA - wholeA);
        yB = fxmath::gatherCubic (buffers[4], buffers[5], buffers[6], buffers[7], at + 4, posB - wholeB);
        return;
    }
    // A read crosses the wrap: take the lines one by one.
    alignas (16) float p[8], y[8];
    posA.store (p);
    posB.store (p + 4);
    for (int k = 0; k < Engine::numLines; ++k)
        y[k] = tav::readCubic (e.lines[k], p[k]);
    yA = Float4::load (y);
    yB = Float4::load (y + 4);
}

// Stage 3 sample by sample. All lines have one length and are written in lockstep. One
// pass per sample through reads, network and output, so that the phases, the damping and
// the smoothed values stay in registers: the loop is written whole, its steps are the
// stage functions above.
template <bool Smoothing>
void networkAndOutput (Engine& e, const CallConstants& c, const float* diffL, const float* diffR, float* left, float* right, int n) noexcept
{
    float* buffers[Engine::numLines];
    for (int k = 0; k < Engine::numLines; ++k)
        buffers[k] = e.lines[k].buffer.data();
    const int length = (int) e.lines[0].buffer.size();
    int wp = (int) e.lines[0].writePos;

    const Network net (c);
    Float4 phaseA = Float4::loadUnaligned (e.modPhase), phaseB = Float4::loadUnaligned (e.modPhase + 4);
    const Float4 incA = Float4::loadUnaligned (c.modInc), incB = Float4::loadUnaligned (c.modInc + 4);
    const Float4 centreA = Float4::loadUnaligned (c.centre), centreB = Float4::loadUnaligned (c.centre + 4);
    Float4 dampA = Float4::loadUnaligned (e.damping), dampB = Float4::loadUnaligned (e.damping + 4);
    const Float4 depth (c.modDepth);
    const Float4 one (1.0f), maxDist ((float) (length - 4));

    float gain = e.gainSmooth, mix = e.mixSmooth, width = e.widthSmooth, enabled = e.enabledSmooth;
    OutputTerms terms (gain, mix, width, enabled);

    for (int i = 0; i < n; ++i)
    {
        phaseA = tav::stepPhase (phaseA, incA);
        phaseB = tav::stepPhase (phaseB, incB);
        const Float4 distA = min (max (modulatedDistance (centreA, depth, phaseA), one), maxDist);
        const Float4 distB = min (max (modulatedDistance (centreB, depth, phaseB), one), maxDist);
        Float4 yA, yB;
        readLines (e, buffers, distA, distB, wp, yA, yB);

        Float4 vA, vB;
        lineInputs (net, yA, yB, dampA, dampB, interleaveLow (Float4::loadOne (diffL + i), Float4::loadOne (diffR + i)), vA, vB);
        limitLoud (vA, vB);
        alignas (16) float v[8];
        vA.store (v);
        vB.store (v + 4);
        for (int k = 0; k < Engine::numLines; ++k)
            buffers[k][wp] = v[k];
        if (++wp == length)
            wp = 0;

        // Wet taps from the undamped line outputs: lanes 0, 1 are left, right.
        const Float4 sum = yA + yB;
        const Float4 o = wetTap (sum, joinHigh (sum, sum));

        if (Smoothing)
        {
            tav::onePole (gain, c.gainTarget, c.a20);
            tav::onePole (mix, c.mixTarget, c.a20);
            tav::onePole (width, c.widthTarget, c.a20);
            enabled = fxmath::gateStep (enabled, c.enabledTarget, c.a20);
            terms = OutputTerms (gain, mix, width, enabled);
        }

        const Float4 in = interleaveLow (Float4::loadOne (left + i), Float4::loadOne (right + i));
        const Float4 out = terms.output (in, o, tav::dsp::shuffle<1, 0, 3, 2> (o, o));
        out.storeOne (left + i);
        tav::dsp::shuffle<1, 1, 1, 1> (out, out).storeOne (right + i);
    }

    for (auto& line : e.lines)
        line.writePos = (std::uint32_t) wp;
    phaseA.storeUnaligned (e.modPhase);
    phaseB.storeUnaligned (e.modPhase + 4);
    dampA.storeUnaligned (e.damping);
    dampB.storeUnaligned (e.damping + 4);
    e.gainSmooth = gain;
    e.mixSmooth = mix;
    e.widthSmooth = width;
    e.enabledSmooth = enabled;
}

template <bool Smoothing>
void renderPiece (Engine& e, const CallConstants& c, float* left, float* right, int n) noexcept
{
    alignas (16) float diffL[Engine::quietGrid];
    alignas (16) float diffR[Engine::quietGrid];
    preDelayAndLowCut<Smoothing> (e, c, left, right, diffL, diffR, n);
    diffuse (e.diffusers, diffL, n);
    diffuse (e.diffusers + 4, diffR, n);
    networkAndOutput<Smoothing> (e, c, diffL, diffR, left, right, n);
}

// A piece sample by sample; returns the largest magnitude written into any line, read
// back from the lines.
float renderPieceAndPeak (Engine& e, const CallConstants& c, bool settled, float* left, float* right, int n) noexcept
{
    const std::uint32_t preFrom = e.preDelay[0].writePos, linesFrom = e.lines[0].writePos;
    std::uint32_t diffuserFrom[8];
    for (int k = 0; k < 8; ++k)
        diffuserFrom[k] = e.diffusers[k].writePos;

    if (settled)
        renderPiece<false> (e, c, left, right, n);
    else
        renderPiece<true> (e, c, left, right, n);

    float peak = 0.0f;
    for (const auto& line : e.preDelay)
        peak = std::max (peak, fxmath::linePeak (line, preFrom, n));
    for (const auto& line : e.lines)
        peak = std::max (peak, fxmath::linePeak (line, linesFrom, n));
    for (int k = 0; k < 8; ++k)
        peak = std::max (peak, fxmath::linePeak (e.diffusers[k], diffuserFrom[k], n));
    return peak;
}

//==============================================================================
// The same piece in stages that each run over the whole piece, for the settled case
// with every read distance well clear of the piece's own writes (the shortest line is
// 11.3 ms, a piece at most 64 samples): then the writes of a piece can wait until all
// its reads are done, and the reads can be taken four samples at a time. Every value is
// computed by the same stage functions as in renderPiece, or by their forms on rows of
// samples (lines::mixByLine), so the two give the same bits.

constexpr int maxPiece = Engine::quietGrid;
// A piece rounded up to whole groups of four, and a multiple of eight so that every row
// of the eight-lane reads starts on 32 bytes.
constexpr int rows = maxPiece + 8;

// A piece's values between the stages.
struct Staged
{
    alignas (32) float preOutL[rows], preOutR[rows];
    alignas (32) float diffL[rows], diffR[rows];
    alignas (32) float phasesByLine[Engine::numLines][rows];
    alignas (32) float tapsByLine[Engine::numLines][rows];
    alignas (32) float writesByLine[Engine::numLines][rows];
    alignas (32) float wetL[rows], wetR[rows];
    alignas (32) float now[rows];                          // the lines' write position
};

// The input times the input gain into both pre-delay lines; returns the loudest write.
Float4 writePreDelay (Engine& e, const float* left, const float* right, int n) noexcept
{
    float* const preL = e.preDelay[0].buffer.data();
    float* const preR = e.preDelay[1].buffer.data();
    const int length = (int) e.preDelay[0].buffer.size();
    const int wp0 = (int) e.preDelay[0].writePos;
    const Float4 gain (e.inputGain);
    Float4 peak;
    for (int i = 0, w = wp0; i < n;)
    {
        const int run = std::min (n - i, length - w);
        fxmath::inFours (run, [&] (int k, auto width)
        {
            const Float4 l = fxmath::loadSome<width> (left + i + k) * gain;
            const Float4 r = fxmath::loadSome<width> (right + i + k) * gain;
            fxmath::storeSome<width> (l, preL + w + k);
            fxmath::storeSome<width> (r, preR + w + k);
            peak = max (peak, max (abs (l), abs (r)));
        });
        i += run;
        w += run;
        if (w == length)
            w = 0;
    }
    e.preDelay[0].writePos = e.preDelay[1].writePos = (std::uint32_t) ((wp0 + n) % length);
    return peak;
}

// Four pre-delay reads that do not sit side by side: each from its own window, or one by
// one where a window crosses the line's wrap.
inline void readPreDelayApart (const Engine& e, int from, float distance, float* outLeft, float* outRight) noexcept
{
    const float* const preL = e.preDelay[0].buffer.data();
    const float* const preR = e.preDelay[1].buffer.data();
    const int length = (int) e.preDelay[0].buffer.size();
    const Int4 lengths (length);
    const Float4 pos = lines::preDelayPosition (length, from, Float4 (distance), lengths, Int4::set (0, 1, 2, 3));
    Float4 whole;
    Int4 index;
    fxmath::floorSplit (pos, whole, index);
    index = fxmath::wrapIndex (index, lengths);
    if (all (fxmath::neighboursInside (index, length)))
    {
        alignas (16) std::int32_t at[4];
        index.store (at);
        const Float4 frac = pos - whole;
        fxmath::gatherCubic (preL, preL, preL, preL, at, frac).store (outLeft);
        fxmath::gatherCubic (preR, preR, preR, preR, at, frac).store (outRight);
        return;
    }
    alignas (16) float p[4];
    pos.store (p);
    for (int k = 0; k < 4; ++k)
    {
        outLeft[k] = tav::readCubic (e.preDelay[0], p[k]);
        outRight[k] = tav::readCubic (e.preDelay[1], p[k]);
    }
}

// The pre-delay read after each sample's write (wp0 the write position before the
// piece), four samples at a time (or eight, with Eight).
template <bool Eight>
void readPreDelay (const Engine& e, int wp0, int n, Staged& s) noexcept
{
    const float* const preL = e.preDelay[0].buffer.data();
    const float* const preR = e.preDelay[1].buffer.data();
    const int length = (int) e.preDelay[0].buffer.size();
    const Int4 lengths (length);
    const float distance = std::min (e.preDelaySmooth, (float) (length - 4));
    const Float4 distance4 (distance);
    const Int4 steps = Int4::set (0, 1, 2, 3);
    const int rounded = (n + 3) & ~3;
    if constexpr (! Eight)
    {
        for (int i = 0; i < rounded; i += 4)
            if (! lines::readPreDelayAt (preL, preR, length, wp0 + i + 1, distance4, lengths, steps, s.preOutL + i, s.preOutR + i))
                readPreDelayApart (e, wp0 + i + 1, distance, s.preOutL + i, s.preOutR + i);
    }
    else
    {
        std::uint32_t groups = lines::readPreDelayInEights (preL, preR, length, wp0, distance, rounded, s.preOutL, s.preOutR);
        for (; groups != 0; groups &= groups - 1)
        {
            const int i = 4 * __builtin_ctz (groups);
            if (! lines::readPreDelayAt (preL, preR, length, wp0 + i + 1, distance4, lengths, steps, s.preOutL + i, s.preOutR + i))
                readPreDelayApart (e, wp0 + i + 1, distance, s.preOutL + i, s.preOutR + i);
        }
    }
}

void lowCutPiece (Engine& e, const CallConstants& c, int n, Staged& s) noexcept
{
    Float4 stage1 = Float4::set (e.lowCut[0], e.lowCut[1], 0.0f, 0.0f);
    Float4 stage2 = Float4::set (e.lowCut[2], e.lowCut[3], 0.0f, 0.0f);
    const Float4 aC (c.aC);
    int i = 0;
    // Four samples' left and right turned to pairs (lanes 0 and 1) and back; the filters
    // take one pair after the other.
    for (; i + 4 <= n; i += 4)
    {
        const Float4 l = Float4::load (s.preOutL + i), r = Float4::load (s.preOutR + i);
        const Float4 pairs01 = interleaveLow (l, r), pairs23 = interleaveHigh (l, r);
        const Float4 x0 = lowCutStep (stage1, stage2, pairs01, aC);
        const Float4 x1 = lowCutStep (stage1, stage2, joinHigh (pairs01, pairs01), aC);
        const Float4 x2 = lowCutStep (stage1, stage2, pairs23, aC);
        const Float4 x3 = lowCutStep (stage1, stage2, joinHigh (pairs23, pairs23), aC);
        const Float4 out01 = joinLow (x0, x1), out23 = joinLow (x2, x3);
        tav::dsp::shuffle<0, 2, 0, 2> (out01, out23).store (s.diffL + i);
        tav::dsp::shuffle<1, 3, 1, 3> (out01, out23).store (s.diffR + i);
    }
    for (; i < n; ++i)
    {
        const Float4 x = lowCutStep (stage1, stage2, interleaveLow (Float4::loadOne (s.preOutL + i), Float4::loadOne (s.preOutR + i)), aC);
        x.storeOne (s.diffL + i);
        tav::dsp::shuffle<1, 1, 1, 1> (x, x).storeOne (s.diffR + i);
    }
    // The mixing takes whole groups of four; what it takes past the piece stays finite.
    for (; i < ((n + 3) & ~3); ++i)
        s.diffL[i] = s.diffR[i] = 0.0f;
    e.lowCut[0] = first (stage1);
    e.lowCut[1] = tav::dsp::lane<1> (stage1);
    e.lowCut[2] = first (stage2);
    e.lowCut[3] = tav::dsp::lane<1> (stage2);
}

// The modulator phases at every sample of the piece, by line; samples past the piece
// (up to a whole group of four, or of eight with eight lanes) hold the last phase: read,
// then dropped.
void stepModulators (Engine& e, const CallConstants& c, int n, Staged& s, bool eight) noexcept
{
    if (eight)
    {
        lines::stepModulatorsInEights (e.modPhase, c.modInc, n, s.phasesByLine[0], rows);
        return;
    }
    Float4 phaseA = Float4::loadUnaligned (e.modPhase), phaseB = Float4::loadUnaligned (e.modPhase + 4);
    const Float4 incA = Float4::loadUnaligned (c.modInc), incB = Float4::loadUnaligned (c.modInc + 4);
    // Four samples' phases at a time, turned to rows of samples per line in registers.
    auto group = [&] (int i, int count, auto whole)
    {
        Float4 a[4], b[4];
        for (int j = 0; j < 4; ++j)
        {
            if (whole || j < count)
            {
                phaseA = tav::stepPhase (phaseA, incA);
                phaseB = tav::stepPhase (phaseB, incB);
            }
            a[j] = phaseA;
            b[j] = phaseB;
        }
        fxmath::transpose (a[0], a[1], a[2], a[3]);
        fxmath::transpose (b[0], b[1], b[2], b[3]);
        for (int k = 0; k < 4; ++k)
        {
            a[k].store (s.phasesByLine[k] + i);
            b[k].store (s.phasesByLine[4 + k] + i);
        }
    };
    int i = 0;
    for (; i + 4 <= n; i += 4)
        group (i, 4, std::true_type {});
    if (i < n)
        group (i, n - i, std::false_type {});
    phaseA.storeUnaligned (e.modPhase);
    phaseB.storeUnaligned (e.modPhase + 4);
}

// Four reads of a line that do not sit side by side: each from its own window, or one by
// one where a window crosses the line's wrap.
inline void readFourApart (const tav::DelayLine& line, const float* now, const float* phases, Float4 centre,
    Float4 depth, float* taps) noexcept
{
    const int length = (int) line.buffer.size();
    const Float4 pos = Float4::load (now) - modulatedDistance (centre, depth, Float4::load (phases));
    Float4 whole;
    Int4 index;
    fxmath::floorSplit (pos, whole, index);
    index = fxmath::wrapIndex (index, Int4 (length));
    if (all (fxmath::neighboursInside (index, length)))
    {
        alignas (16) std::int32_t at[4];
        index.store (at);
        const float* b = line.buffer.data();
        fxmath::gatherCubic (b, b, b, b, at, pos - whole).store (taps);
        return;
    }
    alignas (16) float p[4];
    pos.store (p);
    for (int j = 0; j < 4; ++j)
        taps[j] = tav::readCubic (line, p[j]);
}

// Each line read for four samples at once (or eight, with Eight: where the processor has
// AVX2), where the read windows usually sit side by side in the line.
template <bool Eight>
void readLinesStaged (const Engine& e, const CallConstants& c, int n, Staged& s) noexcept
{
    const int length = (int) e.lines[0].buffer.size();
    const int wp0 = (int) e.lines[0].writePos;
    const int rounded = (n + 3) & ~3;
    const Int4 lengths (length);
    const Int4 steps = Int4::set (0, 1, 2, 3);
    for (int i = 0; i < rounded; i += 4)
    {
        // The write position at each sample, wrapped as the lines wrap it.
        Int4 at = Int4 (wp0 + i) + steps;
        at = at - ((at > Int4 (length - 1)) & lengths);
        toFloat (at).store (s.now + i);
    }

    const Float4 depth (c.modDepth);
    for (int k = 0; k < Engine::numLines; ++k)
    {
        const Float4 centre (c.centre[k]);
        const float* const line = e.lines[k].buffer.data();
        float* const taps = s.tapsByLine[k];
        const float* const phases = s.phasesByLine[k];
        // The staged case never reaches the clamps, so none is applied here.
        if constexpr (! Eight)
        {
            for (int i = 0; i < rounded; i += 4)
                if (! lines::readSideBySide (line, length, s.now + i, phases + i, centre, depth, lengths, steps, taps + i))
                    readFourApart (e.lines[k], s.now + i, phases + i, centre, depth, taps + i);
        }
        else
        {
            std::uint32_t groups = lines::readLineInEights (line, length, s.now, phases, c.centre[k], c.modDepth, taps, rounded);
            for (; groups != 0; groups &= groups - 1)
            {
                const int i = 4 * __builtin_ctz (groups);
                if (! lines::readSideBySide (line, length, s.now + i, phases + i, centre, depth, lengths, steps, taps + i))
                    readFourApart (e.lines[k], s.now + i, phases + i, centre, depth, taps + i);
            }
        }
    }

    // Wet taps from the undamped line outputs: left (y0 + y4) - (y2 + y6), right
    // (y1 + y5) - (y3 + y7).
    int from = 0;
    if constexpr (Eight)
    {
        from = rounded & ~7;
        lines::wetTapsInEights (s.tapsByLine[0], rows, from, s.wetL, s.wetR);
    }
    for (int i = from; i < rounded; i += 4)
    {
        const auto y = [&] (int k) { return Float4::load (s.tapsByLine[k] + i); };
        wetTap (y (0) + y (4), y (2) + y (6)).store (s.wetL + i);
        wetTap (y (1) + y (5), y (3) + y (7)).store (s.wetR + i);
    }
}

// Damping, decay, mixing and input into s.writesByLine: the damping runs across the lines
// one sample after another (each group of four samples turned to rows of lines and
// back), the rest on rows of samples per line (eight at a time where the processor has
// eight lanes). The limiter, needed only when something reached its knee, afterwards;
// it bends each value by itself, so where it is applied to a value below the knee that
// value stays as it is. Returns the loudest write before the limiter (an upper bound).
Float4 mixNetwork (Engine& e, const CallConstants& c, int n, Staged& s, bool eight) noexcept
{
    Float4 loudest;
    int i = 0;
    if (eight)
    {
        alignas (16) float loud[8] = {};
        i = lines::mixInEights (s.tapsByLine[0], rows, s.diffL, s.diffR, n, e.damping, c.gains, c.aD, s.writesByLine[0], loud);
        loudest = max (Float4::load (loud), Float4::load (loud + 4));
    }
    if (i < n)
    {
        const Float4 aD (c.aD);
        Float4 dampA = Float4::loadUnaligned (e.damping), dampB = Float4::loadUnaligned (e.damping + 4);
        // count: the group's samples inside the piece; past it, the damping stands still.
        auto group = [&] (int count, auto whole)
        {
            Float4 y[8];
            for (int k = 0; k < Engine::numLines; ++k)
                y[k] = Float4::load (s.tapsByLine[k] + i);
            fxmath::transpose (y[0], y[1], y[2], y[3]);
            fxmath::transpose (y[4], y[5], y[6], y[7]);
            for (int j = 0; j < 4; ++j)
            {
                if (whole || j < count)
                {
                    tav::onePole (dampA, y[j], aD);
                    tav::onePole (dampB, y[4 + j], aD);
                }
                y[j] = dampA;
                y[4 + j] = dampB;
            }
            fxmath::transpose (y[0], y[1], y[2], y[3]);
            fxmath::transpose (y[4], y[5], y[6], y[7]);
            lines::mixByLine (y, c.gains, Float4::load (s.diffL + i), Float4::load (s.diffR + i));
            const Float4 inside = asFloat (Int4 (count) > Int4::set (0, 1, 2, 3));
            for (int k = 0; k < Engine::numLines; ++k)
            {
                y[k].store (s.writesByLine[k] + i);
                loudest = max (loudest, whole ? abs (y[k]) : abs (y[k]) & inside);
            }
        };
        for (; i + 4 <= n; i += 4)
            group (4, std::true_type {});
        if (i < n)
            group (n - i, std::false_type {});
        dampA.storeUnaligned (e.damping);
        dampB.storeUnaligned (e.damping + 4);
    }

    if (any (loudest >= Float4 (limitStart)))
        for (auto& line : s.writesByLine)
            for (int j = 0; j < n; j += 4)
                if (any (abs (Float4::load (line + j)) >= Float4 (limitStart)))
                    for (int k = j; k < std::min (n, j + 4); ++k)
                        line[k] = Engine::softLimit (line[k]);
    return loudest;
}

// The network's writes, each line's row from the write position on, in two parts where
// the lines wrap.
void writeLines (Engine& e, int n, const Staged& s) noexcept
{
    const int length = (int) e.lines[0].buffer.size();
    const int wp0 = (int) e.lines[0].writePos;
    const int first = std::min (n, length - wp0);
    for (int k = 0; k < Engine::numLines; ++k)
    {
        float* const line = e.lines[k].buffer.data();
        std::copy_n (s.writesByLine[k], first, line + wp0);
        std::copy_n (s.writesByLine[k] + first, n - first, line);
    }
    for (auto& line : e.lines)
        line.writePos = (std::uint32_t) ((wp0 + n) % length);
}

// Width, mix law and gain, four samples at a time (eight where the processor has eight lanes).
void outputPiece (const Engine& e, float* left, float* right, int n, const Staged& s, bool eight) noexcept
{
    const int done = eight ? lines::outputInEights (e.gainSmooth, e.mixSmooth, e.widthSmooth, e.enabledSmooth, s.wetL, s.wetR, left, right, n) : 0;
    const OutputTerms terms (e.gainSmooth, e.mixSmooth, e.widthSmooth, e.enabledSmooth);
    fxmath::inFours (n - done, [&] (int k, auto width)
    {
        const int i = done + k;
        const Float4 oL = fxmath::loadSome<width> (s.wetL + i), oR = fxmath::loadSome<width> (s.wetR + i);
        fxmath::storeSome<width> (terms.output (fxmath::loadSome<width> (left + i), oL, oR), left + i);
        fxmath::storeSome<width> (terms.output (fxmath::loadSome<width> (right + i), oR, oL), right + i);
    });
}

// Returns the largest magnitude written into any line.
float renderPieceInStages (Engine& e, const CallConstants& c, float* left, float* right, int n) noexcept
{
    Staged s;
    const int preFrom = (int) e.preDelay[0].writePos;
    Float4 peak = writePreDelay (e, left, right, n);
    const bool eight = lines::eightLanes();
    if (eight)
        readPreDelay<true> (e, preFrom, n, s);
    else
        readPreDelay<false> (e, preFrom, n, s);
    lowCutPiece (e, c, n, s);
    const float diffused = std::max (diffuse (e.diffusers, s.diffL, n), diffuse (e.diffusers + 4, s.diffR, n));
    peak = max (peak, Float4::set (diffused, 0.0f, 0.0f, 0.0f));
    stepModulators (e, c, n, s, eight);
    if (eight)
        readLinesStaged<true> (e, c, n, s);
    else
        readLinesStaged<false> (e, c, n, s);
    peak = max (peak, mixNetwork (e, c, n, s, eight));
    writeLines (e, n, s);
    outputPiece (e, left, right, n, s, eight);
    return maxAcross (peak);
}
} // namespace

void Engine::prepare (double rate, int maxBlockSize)
{
    sampleRate = (float) rate;
    const int preLength = (int) (preDelayLineSeconds * rate) + 4;
    int lengths[numAllLines] = { preLength, preLength };
    for (int k = 0; k < numLines; ++k)
        lengths[2 + k] = (int) (lineBufferSeconds * rate) + 4;
    for (int k = 0; k < 8; ++k)
    {
        const float factor = k < 4 ? 1.0f : rightSpread;
        const int length = (int) (factor * diffuserMs[k % 4] * 0.001f * sampleRate);
        lengths[2 + numLines + k] = length < 2 ? 1 : length;
    }
    tav::DelayLine* all[numAllLines];
    allLines (all);
    lineMemory.prepare (all, lengths, numAllLines);
    std::fill (std::begin (damping), std::end (damping), 0.0f);
    std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
    blockCapacity = std::max (64, maxBlockSize);
    firstRun = true;
    coef20 = 1.0f - std::exp (-1.0f / (settingGlideSeconds * sampleRate));
    coef100 = 1.0f - std::exp (-1.0f / (preDelayGlideSeconds * sampleRate));
    gainsDecay = dampingFor = lowCutFor = outputFor = unset; // the rate may have changed
    restartQuiet();
}

void Engine::allLines (tav::DelayLine* (&all)[numAllLines]) noexcept
{
    int n = 0;
    for (auto& line : preDelay)
        all[n++] = &line;
    for (auto& line : lines)
        all[n++] = &line;
    for (auto& line : diffusers)
        all[n++] = &line;
}

void Engine::writeLinesNow()
{
    tav::DelayLine* all[numAllLines];
    allLines (all);
    lineMemory.writeNow (all, numAllLines);
}

void Engine::clearTail() noexcept
{
    for (auto* group : { preDelay, lines, diffusers })
        for (int k = 0; k < (group == preDelay ? 2 : 8); ++k)
            std::fill (group[k].buffer.begin(), group[k].buffer.end(), 0.0f);
    std::fill (std::begin (damping), std::end (damping), 0.0f);
    std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
}

void Engine::lineGains (float decaySeconds, float* gains) noexcept
{
    const float t60 = clampSafe (decaySeconds, 0.2f, 20.0f);
    for (int k = 0; k < numLines; ++k)
        gains[k] = std::pow (10.0f, -3.0f * lineSeconds[k] / t60);
}

float Engine::softLimit (float x) noexcept
{
    const float a = std::abs (x);
    if (a < limitStart)
        return x;
    const float y = limitStart + limitRange * std::tanh (limitBend * (a - limitStart));
    return x < 0.0f ? -y : y;
}

Engine::CallConstants Engine::callConstants (const Params& params) noexcept
{
    const float sr = sampleRate;
    CallConstants c;
    if (! (params.decaySeconds == gainsDecay))
    {
        lineGains (params.decaySeconds, gainsCache);
        gainsDecay = params.decaySeconds;
    }
    std::copy (std::begin (gainsCache), std::end (gainsCache), c.gains);
    for (int k = 0; k < numLines; ++k)
    {
        c.centre[k] = lineSeconds[k] * sr + 2.0f;
        c.modInc[k] = kModHz[k] / sr;
    }

    // (Clamped so that a value that is not a number falls to the safe end.)
    if (! (params.brightness == dampingFor))
    {
        dampingCoef = 1.0f - std::exp (-twoPi * clampSafe (dampingBaseHz * std::pow (10.0f, params.brightness), 0.0f, maxCornerOfRate * sr) / sr);
        dampingFor = params.brightness;
    }
    if (! (params.lowCutHz == lowCutFor))
    {
        lowCutCoef = 1.0f - std::exp (-twoPi * clampSafe (params.lowCutHz, 20.0f, 600.0f) / sr);
        lowCutFor = params.lowCutHz;
    }
    if (! (params.gainDb == outputFor))
    {
        outputGain = std::pow (10.0f, clampSafe (params.gainDb, -36.0f, 12.0f) / 20.0f);
        outputFor = params.gainDb;
    }
    c.aD = dampingCoef;
    c.aC = lowCutCoef;
    c.a20 = coef20;
    c.a100 = coef100;
    c.modDepth = clampSafe (params.modDepth, -1.0e4f, 1.0e4f) * modulationUnitSeconds * sr;

    c.inputTarget = params.enabled ? 1.0f : 0.0f;
    c.gainTarget = outputGain;
    c.mixTarget = clampSafe (params.mix, 0.0f, 1.0f);
    c.widthTarget = clampSafe (params.width, 0.0f, 1.5f);
    c.enabledTarget = c.inputTarget;
    c.preDelayTarget = clampSafe (params.preDelayMs, 0.0f, 250.0f) * 0.001f * sr + 1.0f;
    return c;
}

namespace
{
// The call's smoothed values, in the order input gain, pre-delay, output gain, mix,
// width, input switch.
constexpr int outputGainSmoother = 2;

// A call on the idle path. The lines and states hold zeros and take nothing: the full
// loop would write zeros everywhere and read back +0, the dry gain is exactly 1, so each
// output is the output gain times (input + 0) (+0 for silent input). Only the
// modulators, the smoothers and the output gain move.
template <size_t numSmoothers>
void renderIdle (Engine& e, const CallConstants& c, const Smoother (&smoothers)[numSmoothers], bool settled,
    bool silentInput, float* left, float* right, int numSamples) noexcept
{
    for (int k = 0; k < Engine::numLines; ++k)
        e.modPhase[k] = e.modJump[k].advance (e.modPhase[k], c.modInc[k], numSamples);
    const Smoother& gain = smoothers[outputGainSmoother];
    if (! silentInput)
    {
        int i = 0;
        if (gain.settled())
        {
            const Float4 g (gain.value);
            for (; i + 4 <= numSamples; i += 4)
            {
                (g * (Float4::loadUnaligned (left + i) + Float4 (0.0f))).storeUnaligned (left + i);
                (g * (Float4::loadUnaligned (right + i) + Float4 (0.0f))).storeUnaligned (right + i);
            }
        }
        for (; i < numSamples; ++i)
        {
            gain.value = gain.next (gain.value);
            left[i] = gain.value * (left[i] + 0.0f);
            right[i] = gain.value * (right[i] + 0.0f);
        }
    }
    if (! settled)
        for (const auto& s : smoothers)
            if (silentInput || &s != &gain)
                for (int i = 0; i < numSamples; ++i)
                    s.value = s.next (s.value);

    auto advance = [numSamples] (tav::DelayLine& line)
    {
        line.writePos = (std::uint32_t) (((std::int64_t) line.writePos + numSamples) % (std::int64_t) line.buffer.size());
    };
    for (auto& line : e.preDelay)
        advance (line);
    for (auto& line : e.lines)
        advance (line);
    for (auto& line : e.diffusers)
        advance (line);
    e.countIdle (numSamples, settled);
}

// Whether pieces can run in stages: settled, the pre-delay read at least three samples
// behind and a piece's length ahead of the writes, and no network read within a piece's
// length of the write position.
bool canRunInStages (const Engine& e, const CallConstants& c, bool settled) noexcept
{
    const float preLength = (float) e.preDelay[0].buffer.size();
    const float lineLength = (float) e.lines[0].buffer.size();
    const float swing = std::abs (c.modDepth) + 1.0f;
    const float piece = (float) Engine::quietGrid;
    return e.runInStages && settled && e.preDelaySmooth >= 3.0f && e.preDelaySmooth <= preLength - 4.0f - piece - 3.0f
           && c.centre[0] - swing > piece + 3.0f && c.centre[Engine::numLines - 1] + swing < lineLength - 4.0f;
}
} // namespace

void Engine::run (float* left, float* right, int numSamples, const Params& params, bool inputSilent)
{
    if (lines[0].buffer.empty())
        return; // not prepared: nothing to read from

    const CallConstants c = callConstants (params);
    if (firstRun)
    {
        inputGain = c.inputTarget;
        gainSmooth = c.gainTarget;
        mixSmooth = c.mixTarget;
        widthSmooth = c.widthTarget;
        enabledSmooth = c.enabledTarget;
        preDelaySmooth = c.preDelayTarget;
        firstRun = false;
    }
    if (numSamples <= 0)
        return;

    const Smoother smoothers[] = { { inputGain, c.inputTarget, c.a20, true },
        { preDelaySmooth, c.preDelayTarget, c.a100 },
        { gainSmooth, c.gainTarget, c.a20 },
        { mixSmooth, c.mixTarget, c.a20 },
        { widthSmooth, c.widthTarget, c.a20 },
        { enabledSmooth, c.enabledTarget, c.a20, true } };
    const bool settled = std::all_of (std::begin (smoothers), std::end (smoothers), [] (const Smoother& s)
        { return s.settled(); });
    const bool silentInput = inputSilent || fxmath::allPositiveZero (left, right, numSamples);
    // With the input switched off (the gate exactly 0) the network takes nothing new either.
    const bool gateShut = inputGain == 0.0f && enabledSmooth == 0.0f && c.inputTarget == 0.0f;

    if (mayIdle (silentInput, gateShut))
    {
        renderIdle (*this, c, smoothers, settled, silentInput, left, right, numSamples);
        return;
    }

    if (! lineMemory.ready())
    {
        tav::DelayLine* all[numAllLines];
        allLines (all);
        lineMemory.makeReady (all, numAllLines);
    }

    const bool staged = canRunInStages (*this, c, settled);
    for (int i = 0; i < numSamples;)
    {
        const int n = pieceLength (numSamples, i);
        hear (left + i, right + i, n, silentInput, gateShut);
        const float written = staged ? renderPieceInStages (*this, c, left + i, right + i, n) : renderPieceAndPeak (*this, c, settled, left + i, right + i, n);
        i += n;

        float states = 0.0f;
        for (float v : damping)
            states = std::max (states, std::abs (v));
        for (float v : lowCut)
            states = std::max (states, std::abs (v));
        if (endPiece (n, written, states, (std::int64_t) preDelay[0].buffer.size()))
            clearTail();
    }
}

} // namespace stonefield::reverb
