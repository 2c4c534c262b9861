#include "effects/Reverb.h"

#include "effects/FxMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stonefield::reverb
{

using fxmath::Smoother;

namespace
{
constexpr float allpassGain = 0.68f;
constexpr float diffuserMs[4] = { 3.1f, 4.7f, 7.9f, 11.3f };
constexpr float rightSpread = 1.07f;         // the right chain's allpasses are 7 % longer
constexpr float hadamardScale = 0.35355339f; // 1 / sqrt (8) keeps the matrix lossless
constexpr float tapGain = 0.42f;
constexpr float limitStart = 1.5f;

// Clamps to lo .. hi; a value that is not a number gives lo.
inline float clampSafe (float x, float lo, float hi) noexcept
{
    return x > lo ? (x < hi ? x : hi) : lo;
}

// The settings of one call after clamping, and its coefficients.
struct CallConstants
{
    float gains[Engine::numLines];
    float centre[Engine::numLines]; // read distance of each line without modulation
    float modInc[Engine::numLines];
    float aD, aC, a20, a100, modDepth;
    float inputTarget, gainTarget, mixTarget, widthTarget, enabledTarget, preDelayTarget;
};

// Largest magnitude among n samples of a line written from pos on, wrapping at its end.
float linePeak (const tav::DelayLine& line, std::uint32_t from, int n) noexcept
{
    const float* b = line.buffer.data();
    const int length = (int) line.buffer.size();
    if (n >= length) // a short line was rewritten all over
        return fxmath::peak (b, length);
    const int pos = (int) from;
    const int first = std::min (n, length - pos);
    return std::max (fxmath::peak (b + pos, first), fxmath::peak (b, n - first));
}

// Four allpasses in a row over a whole piece, in place: v = b[w] - g x; b[w] = x + g v
// at each stage. Within a piece each slot is read before it is written and slots follow
// each other in time, so four samples go through all four stages at once until one of
// the stages reaches its wrap. Returns the largest magnitude written.
float diffuse (tav::DelayLine* chain, float* x, int n) noexcept
{
    float* b[4];
    int length[4], w[4];
    for (int s = 0; s < 4; ++s)
    {
        b[s] = chain[s].buffer.data();
        length[s] = (int) chain[s].buffer.size();
        w[s] = (int) chain[s].writePos;
    }
    const __m128 g = _mm_set1_ps (allpassGain);
    __m128 peak = _mm_setzero_ps();

    for (int i = 0; i < n;)
    {
        int run = n - i;
        for (int s = 0; s < 4; ++s)
            run = std::min (run, length[s] - w[s]);

        int k = 0;
        for (; k + 4 <= run; k += 4)
        {
            __m128 v = _mm_loadu_ps (x + i + k);
            for (int s = 0; s < 4; ++s)
            {
                float* const slot = b[s] + w[s] + k;
                const __m128 out = _mm_sub_ps (_mm_loadu_ps (slot), _mm_mul_ps (g, v));
                const __m128 written = _mm_add_ps (v, _mm_mul_ps (g, out));
                _mm_storeu_ps (slot, written);
                peak = _mm_max_ps (peak, fxmath::absolute (written));
                v = out;
            }
            _mm_storeu_ps (x + i + k, v);
        }
        for (; k < run; ++k)
        {
            __m128 v = _mm_load_ss (x + i + k);
            for (int s = 0; s < 4; ++s)
            {
                float* const slot = b[s] + w[s] + k;
                const __m128 out = _mm_sub_ss (_mm_load_ss (slot), _mm_mul_ss (g, v));
                const __m128 written = _mm_add_ss (v, _mm_mul_ss (g, out));
                _mm_store_ss (slot, written);
                peak = _mm_max_ss (peak, fxmath::absolute (written));
                v = out;
            }
            _mm_store_ss (x + i + k, v);
        }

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
    return fxmath::horizontalMax (peak);
}

inline __m128 limit (__m128 v) noexcept
{
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, v);
    for (float& x : lanes)
        x = Engine::softLimit (x);
    return _mm_load_ps (lanes);
}

// One piece of at most quietGrid samples. Stage 1 runs the pre-delay and the low cut
// sample by sample, stage 2 the diffusers over the whole piece, stage 3 the network and
// the output sample by sample. With Smoothing false every smoothed value is settled.
template <bool Smoothing>
void renderPiece (Engine& e, const CallConstants& c, float* left, float* right, int n) noexcept
{
    using namespace fxmath;
    alignas (16) float diffL[Engine::quietGrid];
    alignas (16) float diffR[Engine::quietGrid];

    // Stage 1: pre-delay and low cut. Both pre-delay lines are written in lockstep.
    {
        float* const preL = e.preDelay[0].buffer.data();
        float* const preR = e.preDelay[1].buffer.data();
        const int length = (int) e.preDelay[0].buffer.size();
        const float maxDist = (float) (length - 4);
        int wp = (int) e.preDelay[0].writePos;
        float inputGain = e.inputGain, preDelay = e.preDelaySmooth;
        __m128 stage1 = _mm_setr_ps (e.lowCut[0], e.lowCut[1], 0.0f, 0.0f);
        __m128 stage2 = _mm_setr_ps (e.lowCut[2], e.lowCut[3], 0.0f, 0.0f);
        const __m128 aC = _mm_set1_ps (c.aC);

        for (int i = 0; i < n; ++i)
        {
            if (Smoothing)
            {
                inputGain = fxmath::gateStep (inputGain, c.inputTarget, c.a20);
                preDelay += (c.preDelayTarget - preDelay) * c.a100;
            }
            preL[wp] = left[i] * inputGain;
            preR[wp] = right[i] * inputGain;
            if (++wp == length)
                wp = 0;

            // Read after the write: a distance of 1 is the sample just written.
            const float p = (float) wp - (preDelay < 1.0f ? 1.0f : std::min (preDelay, maxDist));
            const __m128 pos = _mm_set1_ps (p);
            __m128 whole;
            __m128i index;
            floorSplit (pos, whole, index);
            int at = _mm_cvtsi128_si32 (index);
            at += at < 0 ? length : 0;
            __m128 x;
            if ((unsigned) (at - 1) < (unsigned) (length - 3))
            {
                const __m128 a = _mm_loadu_ps (preL + at - 1);
                const __m128 b = _mm_loadu_ps (preR + at - 1);
                const __m128 lo = _mm_unpacklo_ps (a, b);
                const __m128 hi = _mm_unpackhi_ps (a, b);
                x = cubic (lo, _mm_movehl_ps (lo, lo), hi, _mm_movehl_ps (hi, hi), _mm_sub_ps (pos, whole));
            }
            else
            {
                x = _mm_setr_ps (tav::readCubic (e.preDelay[0], p), tav::readCubic (e.preDelay[1], p), 0.0f, 0.0f);
            }

            // Two one-pole high-pass stages: 12 dB per octave below the corner.
            stage1 = _mm_add_ps (stage1, _mm_mul_ps (_mm_sub_ps (x, stage1), aC));
            x = _mm_sub_ps (x, stage1);
            stage2 = _mm_add_ps (stage2, _mm_mul_ps (_mm_sub_ps (x, stage2), aC));
            x = _mm_sub_ps (x, stage2);
            _mm_store_ss (diffL + i, x);
            _mm_store_ss (diffR + i, _mm_shuffle_ps (x, x, _MM_SHUFFLE (1, 1, 1, 1)));
        }

        e.preDelay[0].writePos = e.preDelay[1].writePos = (std::uint32_t) wp;
        e.inputGain = inputGain;
        e.preDelaySmooth = preDelay;
        alignas (16) float v[4];
        _mm_store_ps (v, stage1);
        e.lowCut[0] = v[0];
        e.lowCut[1] = v[1];
        _mm_store_ps (v, stage2);
        e.lowCut[2] = v[0];
        e.lowCut[3] = v[1];
    }

    // Stage 2: the diffusers.
    diffuse (e.diffusers, diffL, n);
    diffuse (e.diffusers + 4, diffR, n);

    // Stage 3: the network, eight lines in two groups of four lanes (lines 0-3, 4-7).
    // All lines have one length and are written in lockstep.
    {
        float* buffers[Engine::numLines];
        for (int k = 0; k < Engine::numLines; ++k)
            buffers[k] = e.lines[k].buffer.data();
        const int length = (int) e.lines[0].buffer.size();
        int wp = (int) e.lines[0].writePos;

        __m128 phaseA = _mm_loadu_ps (e.modPhase), phaseB = _mm_loadu_ps (e.modPhase + 4);
        const __m128 incA = _mm_loadu_ps (c.modInc), incB = _mm_loadu_ps (c.modInc + 4);
        const __m128 centreA = _mm_loadu_ps (c.centre), centreB = _mm_loadu_ps (c.centre + 4);
        const __m128 gainA = _mm_loadu_ps (c.gains), gainB = _mm_loadu_ps (c.gains + 4);
        __m128 dampA = _mm_loadu_ps (e.damping), dampB = _mm_loadu_ps (e.damping + 4);
        const __m128 depth = _mm_set1_ps (c.modDepth);
        const __m128 aD = _mm_set1_ps (c.aD);
        const __m128 one = _mm_set1_ps (1.0f);
        const __m128 maxDist = _mm_set1_ps ((float) (length - 4));
        const __m128i lengthV = _mm_set1_epi32 (length);
        const __m128i lastStart = _mm_set1_epi32 (length - 2);
        const __m128 inputSigns = _mm_setr_ps (0.5f, 0.5f, -0.5f, -0.5f);
        const __m128 highNegative = _mm_setr_ps (0.0f, 0.0f, -0.0f, -0.0f);
        const __m128 oddNegative = _mm_setr_ps (0.0f, -0.0f, 0.0f, -0.0f);
        const __m128 scale = _mm_set1_ps (hadamardScale);

        float gain = e.gainSmooth, mix = e.mixSmooth, width = e.widthSmooth, enabled = e.enabledSmooth;
        __m128 outGain, wet, dry, widthV;
        auto settle = [&]
        {
            outGain = _mm_set1_ps (gain);
            wet = _mm_set1_ps (std::min (1.0f, 2.0f * mix));
            dry = _mm_set1_ps (1.0f + enabled * (std::min (1.0f, 2.0f * (1.0f - mix)) - 1.0f));
            widthV = _mm_set1_ps (width);
        };
        if (! Smoothing)
            settle();

        for (int i = 0; i < n; ++i)
        {
            // Read every line at its modulated distance.
            phaseA = _mm_add_ps (phaseA, incA);
            phaseA = _mm_sub_ps (phaseA, _mm_and_ps (_mm_cmpge_ps (phaseA, one), one));
            phaseB = _mm_add_ps (phaseB, incB);
            phaseB = _mm_sub_ps (phaseB, _mm_and_ps (_mm_cmpge_ps (phaseB, one), one));
            const __m128 distA = _mm_min_ps (_mm_max_ps (_mm_add_ps (centreA, _mm_mul_ps (depth, sin2pi (phaseA))), one), maxDist);
            const __m128 distB = _mm_min_ps (_mm_max_ps (_mm_add_ps (centreB, _mm_mul_ps (depth, sin2pi (phaseB))), one), maxDist);
            const __m128 now = _mm_set1_ps ((float) wp);
            const __m128 posA = _mm_sub_ps (now, distA), posB = _mm_sub_ps (now, distB);
            __m128 wholeA, wholeB;
            __m128i indexA, indexB;
            floorSplit (posA, wholeA, indexA);
            floorSplit (posB, wholeB, indexB);
            indexA = _mm_add_epi32 (indexA, _mm_and_si128 (_mm_cmplt_epi32 (indexA, _mm_setzero_si128()), lengthV));
            indexB = _mm_add_epi32 (indexB, _mm_and_si128 (_mm_cmplt_epi32 (indexB, _mm_setzero_si128()), lengthV));
            const __m128i insideA = _mm_and_si128 (_mm_cmpgt_epi32 (indexA, _mm_setzero_si128()), _mm_cmpgt_epi32 (lastStart, indexA));
            const __m128i insideB = _mm_and_si128 (_mm_cmpgt_epi32 (indexB, _mm_setzero_si128()), _mm_cmpgt_epi32 (lastStart, indexB));

            __m128 yA, yB;
            if (_mm_movemask_ps (_mm_castsi128_ps (_mm_and_si128 (insideA, insideB))) == 15)
            {
                alignas (16) int at[8];
                _mm_store_si128 ((__m128i*) at, indexA);
                _mm_store_si128 ((__m128i*) (at + 4), indexB);
                __m128 r0 = _mm_loadu_ps (buffers[0] + at[0] - 1);
                __m128 r1 = _mm_loadu_ps (buffers[1] + at[1] - 1);
                __m128 r2 = _mm_loadu_ps (buffers[2] + at[2] - 1);
                __m128 r3 = _mm_loadu_ps (buffers[3] + at[3] - 1);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                yA = cubic (r0, r1, r2, r3, _mm_sub_ps (posA, wholeA));
                r0 = _mm_loadu_ps (buffers[4] + at[4] - 1);
                r1 = _mm_loadu_ps (buffers[5] + at[5] - 1);
                r2 = _mm_loadu_ps (buffers[6] + at[6] - 1);
                r3 = _mm_loadu_ps (buffers[7] + at[7] - 1);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                yB = cubic (r0, r1, r2, r3, _mm_sub_ps (posB, wholeB));
            }
            else
            {
                // A read crosses the wrap: take the lines one by one.
                alignas (16) float p[8], y[8];
                _mm_store_ps (p, posA);
                _mm_store_ps (p + 4, posB);
                for (int k = 0; k < Engine::numLines; ++k)
                    y[k] = tav::readCubic (e.lines[k], p[k]);
                yA = _mm_load_ps (y);
                yB = _mm_load_ps (y + 4);
            }

            // Damping and decay, then the 8-point Hadamard transform in natural order as
            // three butterfly stages: across the groups, then within each group.
            dampA = _mm_add_ps (dampA, _mm_mul_ps (_mm_sub_ps (yA, dampA), aD));
            dampB = _mm_add_ps (dampB, _mm_mul_ps (_mm_sub_ps (yB, dampB), aD));
            const __m128 uA = _mm_mul_ps (gainA, dampA), uB = _mm_mul_ps (gainB, dampB);
            __m128 hA = _mm_add_ps (uA, uB), hB = _mm_sub_ps (uA, uB);
            hA = _mm_add_ps (_mm_movelh_ps (hA, hA), _mm_xor_ps (_mm_movehl_ps (hA, hA), highNegative));
            hB = _mm_add_ps (_mm_movelh_ps (hB, hB), _mm_xor_ps (_mm_movehl_ps (hB, hB), highNegative));
            hA = _mm_add_ps (_mm_shuffle_ps (hA, hA, _MM_SHUFFLE (2, 2, 0, 0)), _mm_xor_ps (_mm_shuffle_ps (hA, hA, _MM_SHUFFLE (3, 3, 1, 1)), oddNegative));
            hB = _mm_add_ps (_mm_shuffle_ps (hB, hB, _MM_SHUFFLE (2, 2, 0, 0)), _mm_xor_ps (_mm_shuffle_ps (hB, hB, _MM_SHUFFLE (3, 3, 1, 1)), oddNegative));

            // Input terms: +dL/2, +dR/2, -dL/2, -dR/2 for lines 0-3 and again for 4-7.
            const __m128 d = _mm_unpacklo_ps (_mm_load_ss (diffL + i), _mm_load_ss (diffR + i));
            const __m128 feed = _mm_mul_ps (_mm_movelh_ps (d, d), inputSigns);
            __m128 vA = _mm_add_ps (_mm_mul_ps (scale, hA), feed);
            __m128 vB = _mm_add_ps (_mm_mul_ps (scale, hB), feed);
            const __m128 loud = _mm_cmpge_ps (_mm_max_ps (absolute (vA), absolute (vB)), _mm_set1_ps (limitStart));
            if (_mm_movemask_ps (loud) != 0)
            {
                vA = limit (vA);
                vB = limit (vB);
            }

            alignas (16) float v[8];
            _mm_store_ps (v, vA);
            _mm_store_ps (v + 4, vB);
            for (int k = 0; k < Engine::numLines; ++k)
                buffers[k][wp] = v[k];
            if (++wp == length)
                wp = 0;

            // Wet taps from the undamped line outputs: lanes 0, 1 are left, right.
            const __m128 sum = _mm_add_ps (yA, yB);
            const __m128 o = _mm_mul_ps (_mm_set1_ps (tapGain), _mm_sub_ps (sum, _mm_movehl_ps (sum, sum)));

            if (Smoothing)
            {
                gain += (c.gainTarget - gain) * c.a20;
                mix += (c.mixTarget - mix) * c.a20;
                width += (c.widthTarget - width) * c.a20;
                enabled = fxmath::gateStep (enabled, c.enabledTarget, c.a20);
                settle();
            }

            // Width: lane 0 gets mid + width x side, lane 1 mid - width x side.
            const __m128 swapped = _mm_shuffle_ps (o, o, _MM_SHUFFLE (2, 3, 0, 1));
            const __m128 mid = _mm_mul_ps (_mm_set1_ps (0.5f), _mm_add_ps (o, swapped));
            const __m128 side = _mm_mul_ps (_mm_set1_ps (0.5f), _mm_sub_ps (o, swapped));
            const __m128 w = _mm_add_ps (mid, _mm_mul_ps (widthV, side));
            const __m128 in = _mm_unpacklo_ps (_mm_load_ss (left + i), _mm_load_ss (right + i));
            const __m128 out = _mm_mul_ps (outGain, _mm_add_ps (_mm_mul_ps (dry, in), _mm_mul_ps (wet, w)));
            _mm_store_ss (left + i, out);
            _mm_store_ss (right + i, _mm_shuffle_ps (out, out, _MM_SHUFFLE (1, 1, 1, 1)));
        }

        for (auto& line : e.lines)
            line.writePos = (std::uint32_t) wp;
        _mm_storeu_ps (e.modPhase, phaseA);
        _mm_storeu_ps (e.modPhase + 4, phaseB);
        _mm_storeu_ps (e.damping, dampA);
        _mm_storeu_ps (e.damping + 4, dampB);
        e.gainSmooth = gain;
        e.mixSmooth = mix;
        e.widthSmooth = width;
        e.enabledSmooth = enabled;
    }
}

// The same piece in stages that each run over the whole piece, for the settled case
// with every read distance well clear of the piece's own writes (the shortest line is
// 11.3 ms, a piece at most 64 samples): then the writes of a piece can wait until all
// its reads are done, and the reads can be taken four samples at a time. Every value is
// computed by the same operations as in renderPiece, so the two give the same bits.
// Returns the largest magnitude written into any line.
float renderPieceInStages (Engine& e, const CallConstants& c, float* left, float* right, int n) noexcept
{
    using namespace fxmath;
    constexpr int maxN = Engine::quietGrid;
    alignas (16) float preOutL[maxN + 4], preOutR[maxN + 4];
    alignas (16) float diffL[maxN + 4], diffR[maxN + 4];
    alignas (16) float taps[maxN + 4][Engine::numLines];
    alignas (16) float writes[maxN + 4][Engine::numLines];
    alignas (16) float wetL[maxN + 4], wetR[maxN + 4];
    __m128 peak = _mm_setzero_ps();

    // Pre-delay: all writes first, then the reads four samples at a time.
    {
        float* const preL = e.preDelay[0].buffer.data();
        float* const preR = e.preDelay[1].buffer.data();
        const int length = (int) e.preDelay[0].buffer.size();
        const int wp0 = (int) e.preDelay[0].writePos;
        const __m128 gain = _mm_set1_ps (e.inputGain);
        for (int i = 0, w = wp0; i < n;)
        {
            const int run = std::min (n - i, length - w);
            int k = 0;
            for (; k + 4 <= run; k += 4)
            {
                const __m128 l = _mm_mul_ps (_mm_loadu_ps (left + i + k), gain);
                const __m128 r = _mm_mul_ps (_mm_loadu_ps (right + i + k), gain);
                _mm_storeu_ps (preL + w + k, l);
                _mm_storeu_ps (preR + w + k, r);
                peak = _mm_max_ps (peak, _mm_max_ps (absolute (l), absolute (r)));
            }
            for (; k < run; ++k)
            {
                const __m128 l = _mm_mul_ss (_mm_load_ss (left + i + k), gain);
                const __m128 r = _mm_mul_ss (_mm_load_ss (right + i + k), gain);
                _mm_store_ss (preL + w + k, l);
                _mm_store_ss (preR + w + k, r);
                peak = _mm_max_ss (peak, _mm_max_ss (absolute (l), absolute (r)));
            }
            i += run;
            w += run;
            if (w == length)
                w = 0;
        }
        e.preDelay[0].writePos = e.preDelay[1].writePos = (std::uint32_t) ((wp0 + n) % length);

        const __m128 distance = _mm_set1_ps (std::min (e.preDelaySmooth, (float) (length - 4)));
        const __m128i lengthV = _mm_set1_epi32 (length);
        const __m128i lastStart = _mm_set1_epi32 (length - 2);
        for (int i = 0; i < n; i += 4)
        {
            // The position after each sample's write, wrapped as the line wraps it.
            __m128i after = _mm_add_epi32 (_mm_set1_epi32 (wp0 + i + 1), _mm_setr_epi32 (0, 1, 2, 3));
            after = _mm_sub_epi32 (after, _mm_and_si128 (_mm_cmpgt_epi32 (after, _mm_set1_epi32 (length - 1)), lengthV));
            const __m128 pos = _mm_sub_ps (_mm_cvtepi32_ps (after), distance);
            __m128 whole;
            __m128i index;
            floorSplit (pos, whole, index);
            index = _mm_add_epi32 (index, _mm_and_si128 (_mm_cmplt_epi32 (index, _mm_setzero_si128()), lengthV));
            const __m128i inside = _mm_and_si128 (_mm_cmpgt_epi32 (index, _mm_setzero_si128()), _mm_cmpgt_epi32 (lastStart, index));
            if (_mm_movemask_ps (_mm_castsi128_ps (inside)) == 15)
            {
                alignas (16) int at[4];
                _mm_store_si128 ((__m128i*) at, index);
                const __m128 frac = _mm_sub_ps (pos, whole);
                __m128 r0 = _mm_loadu_ps (preL + at[0] - 1), r1 = _mm_loadu_ps (preL + at[1] - 1);
                __m128 r2 = _mm_loadu_ps (preL + at[2] - 1), r3 = _mm_loadu_ps (preL + at[3] - 1);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_store_ps (preOutL + i, cubic (r0, r1, r2, r3, frac));
                r0 = _mm_loadu_ps (preR + at[0] - 1), r1 = _mm_loadu_ps (preR + at[1] - 1);
                r2 = _mm_loadu_ps (preR + at[2] - 1), r3 = _mm_loadu_ps (preR + at[3] - 1);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_store_ps (preOutR + i, cubic (r0, r1, r2, r3, frac));
            }
            else
            {
                alignas (16) float p[4];
                _mm_store_ps (p, pos);
                for (int k = 0; k < 4; ++k)
                {
                    preOutL[i + k] = tav::readCubic (e.preDelay[0], p[k]);
                    preOutR[i + k] = tav::readCubic (e.preDelay[1], p[k]);
                }
            }
        }

        // Two one-pole high-pass stages: 12 dB per octave below the corner.
        __m128 stage1 = _mm_setr_ps (e.lowCut[0], e.lowCut[1], 0.0f, 0.0f);
        __m128 stage2 = _mm_setr_ps (e.lowCut[2], e.lowCut[3], 0.0f, 0.0f);
        const __m128 aC = _mm_set1_ps (c.aC);
        for (int i = 0; i < n; ++i)
        {
            __m128 x = _mm_unpacklo_ps (_mm_load_ss (preOutL + i), _mm_load_ss (preOutR + i));
            stage1 = _mm_add_ps (stage1, _mm_mul_ps (_mm_sub_ps (x, stage1), aC));
            x = _mm_sub_ps (x, stage1);
            stage2 = _mm_add_ps (stage2, _mm_mul_ps (_mm_sub_ps (x, stage2), aC));
            x = _mm_sub_ps (x, stage2);
            _mm_store_ss (diffL + i, x);
            _mm_store_ss (diffR + i, _mm_shuffle_ps (x, x, _MM_SHUFFLE (1, 1, 1, 1)));
        }
        alignas (16) float v[4];
        _mm_store_ps (v, stage1);
        e.lowCut[0] = v[0];
        e.lowCut[1] = v[1];
        _mm_store_ps (v, stage2);
        e.lowCut[2] = v[0];
        e.lowCut[3] = v[1];
    }

    const float diffused = std::max (diffuse (e.diffusers, diffL, n), diffuse (e.diffusers + 4, diffR, n));
    peak = _mm_max_ss (peak, _mm_set_ss (diffused));

    float* buffers[Engine::numLines];
    for (int k = 0; k < Engine::numLines; ++k)
        buffers[k] = e.lines[k].buffer.data();
    const int length = (int) e.lines[0].buffer.size();
    const int wp0 = (int) e.lines[0].writePos;

    // Network reads: every line at its modulated distance, for the whole piece. The
    // phases step sample by sample; then each line is read for four samples at once,
    // where its four read windows usually sit side by side in the line.
    {
        constexpr int lanes = maxN + 4;
        alignas (16) float phases[lanes][Engine::numLines];
        alignas (16) float phasesByLine[Engine::numLines][lanes];
        alignas (16) float tapsByLine[Engine::numLines][lanes];
        alignas (16) float now[lanes];

        __m128 phaseA = _mm_loadu_ps (e.modPhase), phaseB = _mm_loadu_ps (e.modPhase + 4);
        const __m128 incA = _mm_loadu_ps (c.modInc), incB = _mm_loadu_ps (c.modInc + 4);
        const __m128 one = _mm_set1_ps (1.0f);
        for (int i = 0; i < n; ++i)
        {
            phaseA = _mm_add_ps (phaseA, incA);
            phaseA = _mm_sub_ps (phaseA, _mm_and_ps (_mm_cmpge_ps (phaseA, one), one));
            phaseB = _mm_add_ps (phaseB, incB);
            phaseB = _mm_sub_ps (phaseB, _mm_and_ps (_mm_cmpge_ps (phaseB, one), one));
            _mm_store_ps (phases[i], phaseA);
            _mm_store_ps (phases[i] + 4, phaseB);
        }
        _mm_storeu_ps (e.modPhase, phaseA);
        _mm_storeu_ps (e.modPhase + 4, phaseB);
        const int rounded = (n + 3) & ~3;
        for (int i = n; i < rounded; ++i) // lanes past the piece: read, then dropped
        {
            _mm_store_ps (phases[i], phaseA);
            _mm_store_ps (phases[i] + 4, phaseB);
        }

        const __m128i lengthV = _mm_set1_epi32 (length);
        const __m128i steps = _mm_setr_epi32 (0, 1, 2, 3);
        for (int i = 0; i < rounded; i += 4)
        {
            // The write position at each sample, wrapped as the lines wrap it.
            __m128i at = _mm_add_epi32 (_mm_set1_epi32 (wp0 + i), steps);
            at = _mm_sub_epi32 (at, _mm_and_si128 (_mm_cmpgt_epi32 (at, _mm_set1_epi32 (length - 1)), lengthV));
            _mm_store_ps (now + i, _mm_cvtepi32_ps (at));
            for (int group = 0; group < Engine::numLines; group += 4)
            {
                __m128 r0 = _mm_load_ps (phases[i] + group), r1 = _mm_load_ps (phases[i + 1] + group);
                __m128 r2 = _mm_load_ps (phases[i + 2] + group), r3 = _mm_load_ps (phases[i + 3] + group);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_store_ps (phasesByLine[group] + i, r0);
                _mm_store_ps (phasesByLine[group + 1] + i, r1);
                _mm_store_ps (phasesByLine[group + 2] + i, r2);
                _mm_store_ps (phasesByLine[group + 3] + i, r3);
            }
        }

        const __m128 depth = _mm_set1_ps (c.modDepth);
        for (int k = 0; k < Engine::numLines; ++k)
        {
            const __m128 centre = _mm_set1_ps (c.centre[k]);
            const float* const line = buffers[k];
            for (int i = 0; i < rounded; i += 4)
            {
                // The staged case never reaches the clamps, so none is applied here.
                const __m128 dist = _mm_add_ps (centre, _mm_mul_ps (depth, sin2pi (_mm_load_ps (phasesByLine[k] + i))));
                const __m128 pos = _mm_sub_ps (_mm_load_ps (now + i), dist);
                __m128 whole;
                __m128i index;
                floorSplit (pos, whole, index);
                index = _mm_add_epi32 (index, _mm_and_si128 (_mm_cmplt_epi32 (index, _mm_setzero_si128()), lengthV));
                const int first = _mm_cvtsi128_si32 (index);
                const __m128i side = _mm_cmpeq_epi32 (index, _mm_add_epi32 (_mm_set1_epi32 (first), steps));
                __m128 y;
                if (_mm_movemask_ps (_mm_castsi128_ps (side)) == 15 && (unsigned) (first - 1) < (unsigned) (length - 6))
                {
                    const float* b = line + first;
                    y = cubic (_mm_loadu_ps (b - 1), _mm_loadu_ps (b), _mm_loadu_ps (b + 1), _mm_loadu_ps (b + 2), _mm_sub_ps (pos, whole));
                }
                else
                {
                    alignas (16) float p[4], r[4];
                    _mm_store_ps (p, pos);
                    for (int j = 0; j < 4; ++j)
                        r[j] = tav::readCubic (e.lines[k], p[j]);
                    y = _mm_load_ps (r);
                }
                _mm_store_ps (tapsByLine[k] + i, y);
            }
        }

        // Wet taps from the undamped line outputs: left (y0 + y4) - (y2 + y6), right
        // (y1 + y5) - (y3 + y7); then the reads back to one row per sample.
        const __m128 tap = _mm_set1_ps (tapGain);
        for (int i = 0; i < rounded; i += 4)
        {
            const __m128 y0 = _mm_load_ps (tapsByLine[0] + i), y1 = _mm_load_ps (tapsByLine[1] + i);
            const __m128 y2 = _mm_load_ps (tapsByLine[2] + i), y3 = _mm_load_ps (tapsByLine[3] + i);
            const __m128 y4 = _mm_load_ps (tapsByLine[4] + i), y5 = _mm_load_ps (tapsByLine[5] + i);
            const __m128 y6 = _mm_load_ps (tapsByLine[6] + i), y7 = _mm_load_ps (tapsByLine[7] + i);
            _mm_store_ps (wetL + i, _mm_mul_ps (tap, _mm_sub_ps (_mm_add_ps (y0, y4), _mm_add_ps (y2, y6))));
            _mm_store_ps (wetR + i, _mm_mul_ps (tap, _mm_sub_ps (_mm_add_ps (y1, y5), _mm_add_ps (y3, y7))));
            for (int group = 0; group < Engine::numLines; group += 4)
            {
                __m128 r0 = _mm_load_ps (tapsByLine[group] + i), r1 = _mm_load_ps (tapsByLine[group + 1] + i);
                __m128 r2 = _mm_load_ps (tapsByLine[group + 2] + i), r3 = _mm_load_ps (tapsByLine[group + 3] + i);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_store_ps (taps[i] + group, r0);
                _mm_store_ps (taps[i + 1] + group, r1);
                _mm_store_ps (taps[i + 2] + group, r2);
                _mm_store_ps (taps[i + 3] + group, r3);
            }
        }
    }

    // Damping, decay, mixing and input, sample by sample.
    {
        const __m128 gainA = _mm_loadu_ps (c.gains), gainB = _mm_loadu_ps (c.gains + 4);
        __m128 dampA = _mm_loadu_ps (e.damping), dampB = _mm_loadu_ps (e.damping + 4);
        const __m128 aD = _mm_set1_ps (c.aD);
        const __m128 inputSigns = _mm_setr_ps (0.5f, 0.5f, -0.5f, -0.5f);
        const __m128 highNegative = _mm_setr_ps (0.0f, 0.0f, -0.0f, -0.0f);
        const __m128 oddNegative = _mm_setr_ps (0.0f, -0.0f, 0.0f, -0.0f);
        const __m128 scale = _mm_set1_ps (hadamardScale);
        __m128 loudest = _mm_setzero_ps();
        for (int i = 0; i < n; ++i)
        {
            const __m128 yA = _mm_load_ps (taps[i]), yB = _mm_load_ps (taps[i] + 4);
            dampA = _mm_add_ps (dampA, _mm_mul_ps (_mm_sub_ps (yA, dampA), aD));
            dampB = _mm_add_ps (dampB, _mm_mul_ps (_mm_sub_ps (yB, dampB), aD));
            const __m128 uA = _mm_mul_ps (gainA, dampA), uB = _mm_mul_ps (gainB, dampB);
            __m128 hA = _mm_add_ps (uA, uB), hB = _mm_sub_ps (uA, uB);
            hA = _mm_add_ps (_mm_movelh_ps (hA, hA), _mm_xor_ps (_mm_movehl_ps (hA, hA), highNegative));
            hB = _mm_add_ps (_mm_movelh_ps (hB, hB), _mm_xor_ps (_mm_movehl_ps (hB, hB), highNegative));
            hA = _mm_add_ps (_mm_shuffle_ps (hA, hA, _MM_SHUFFLE (2, 2, 0, 0)), _mm_xor_ps (_mm_shuffle_ps (hA, hA, _MM_SHUFFLE (3, 3, 1, 1)), oddNegative));
            hB = _mm_add_ps (_mm_shuffle_ps (hB, hB, _MM_SHUFFLE (2, 2, 0, 0)), _mm_xor_ps (_mm_shuffle_ps (hB, hB, _MM_SHUFFLE (3, 3, 1, 1)), oddNegative));

            const __m128 d = _mm_unpacklo_ps (_mm_load_ss (diffL + i), _mm_load_ss (diffR + i));
            const __m128 feed = _mm_mul_ps (_mm_movelh_ps (d, d), inputSigns);
            __m128 vA = _mm_add_ps (_mm_mul_ps (scale, hA), feed);
            __m128 vB = _mm_add_ps (_mm_mul_ps (scale, hB), feed);
            loudest = _mm_max_ps (loudest, _mm_max_ps (absolute (vA), absolute (vB)));
            _mm_store_ps (writes[i], vA);
            _mm_store_ps (writes[i] + 4, vB);
        }
        _mm_storeu_ps (e.damping, dampA);
        _mm_storeu_ps (e.damping + 4, dampB);

        // The limiter, needed only when something reached its knee; the writes wait
        // until the end of the piece, so it can be applied to them here.
        const __m128 knee = _mm_set1_ps (limitStart);
        if (_mm_movemask_ps (_mm_cmpge_ps (loudest, knee)) != 0)
            for (int i = 0; i < n; ++i)
            {
                const __m128 vA = _mm_load_ps (writes[i]), vB = _mm_load_ps (writes[i] + 4);
                if (_mm_movemask_ps (_mm_cmpge_ps (_mm_max_ps (absolute (vA), absolute (vB)), knee)) != 0)
                {
                    _mm_store_ps (writes[i], limit (vA));
                    _mm_store_ps (writes[i] + 4, limit (vB));
                }
            }
        peak = _mm_max_ps (peak, loudest); // before the limiter: an upper bound
    }

    // Network writes, four samples of four lines per transpose.
    {
        int i = 0;
        for (; i + 4 <= n && wp0 + i + 4 <= length; i += 4)
            for (int group = 0; group < 8; group += 4)
            {
                __m128 r0 = _mm_load_ps (writes[i] + group), r1 = _mm_load_ps (writes[i + 1] + group);
                __m128 r2 = _mm_load_ps (writes[i + 2] + group), r3 = _mm_load_ps (writes[i + 3] + group);
                _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
                _mm_storeu_ps (buffers[group] + wp0 + i, r0);
                _mm_storeu_ps (buffers[group + 1] + wp0 + i, r1);
                _mm_storeu_ps (buffers[group + 2] + wp0 + i, r2);
                _mm_storeu_ps (buffers[group + 3] + wp0 + i, r3);
            }
        for (; i < n; ++i)
        {
            const int w = (wp0 + i) % length;
            for (int k = 0; k < Engine::numLines; ++k)
                buffers[k][w] = writes[i][k];
        }
        for (auto& line : e.lines)
            line.writePos = (std::uint32_t) ((wp0 + n) % length);
    }

    // Output: width, mix law and gain, four samples at a time.
    {
        const __m128 gain = _mm_set1_ps (e.gainSmooth);
        const __m128 wet = _mm_set1_ps (std::min (1.0f, 2.0f * e.mixSmooth));
        const __m128 dry = _mm_set1_ps (1.0f + e.enabledSmooth * (std::min (1.0f, 2.0f * (1.0f - e.mixSmooth)) - 1.0f));
        const __m128 width = _mm_set1_ps (e.widthSmooth);
        const __m128 half = _mm_set1_ps (0.5f);
        auto out = [&] (__m128 oL, __m128 oR, __m128 inL, __m128 inR, __m128& outL, __m128& outR)
        {
            const __m128 mid = _mm_mul_ps (half, _mm_add_ps (oL, oR));
            const __m128 wL = _mm_add_ps (mid, _mm_mul_ps (width, _mm_mul_ps (half, _mm_sub_ps (oL, oR))));
            const __m128 wR = _mm_add_ps (mid, _mm_mul_ps (width, _mm_mul_ps (half, _mm_sub_ps (oR, oL))));
            outL = _mm_mul_ps (gain, _mm_add_ps (_mm_mul_ps (dry, inL), _mm_mul_ps (wet, wL)));
            outR = _mm_mul_ps (gain, _mm_add_ps (_mm_mul_ps (dry, inR), _mm_mul_ps (wet, wR)));
        };
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            __m128 l, r;
            out (_mm_load_ps (wetL + i), _mm_load_ps (wetR + i), _mm_loadu_ps (left + i), _mm_loadu_ps (right + i), l, r);
            _mm_storeu_ps (left + i, l);
            _mm_storeu_ps (right + i, r);
        }
        for (; i < n; ++i)
        {
            __m128 l, r;
            out (_mm_load_ss (wetL + i), _mm_load_ss (wetR + i), _mm_load_ss (left + i), _mm_load_ss (right + i), l, r);
            _mm_store_ss (left + i, l);
            _mm_store_ss (right + i, r);
        }
    }
    return horizontalMax (peak);
}
} // namespace

void Engine::prepare (double rate, int maxBlockSize)
{
    sampleRate = (float) rate;
    const int preLength = (int) (0.27 * rate) + 4;
    preDelay[0].reset (preLength);
    preDelay[1].reset (preLength);
    for (auto& line : lines)
        line.reset ((int) (0.13 * rate) + 4);
    for (int k = 0; k < 8; ++k)
    {
        const float factor = k < 4 ? 1.0f : rightSpread;
        const int length = (int) (factor * diffuserMs[k % 4] * 0.001f * sampleRate);
        diffusers[k].reset (length < 2 ? 1 : length);
    }
    std::fill (std::begin (damping), std::end (damping), 0.0f);
    std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
    blockCapacity = std::max (64, maxBlockSize);
    firstRun = true;
    coef20 = 1.0f - std::exp (-1.0f / (0.02f * sampleRate)); // 20 ms smoothing
    coef100 = 1.0f - std::exp (-1.0f / (0.1f * sampleRate)); // 100 ms for the pre-delay
    gainsDecay = dampingFor = lowCutFor = outputFor = unset; // the rate may have changed
    asleep = true;
    gridPos = 0;
    gridPeak = 0.0f;
    gridInputHeard = false;
    quietSamples = 0;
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
    const float y = limitStart + 0.5f * std::tanh (2.0f * (a - limitStart));
    return x < 0.0f ? -y : y;
}

void Engine::run (float* left, float* right, int numSamples, const Params& params, bool inputSilent)
{
    if (lines[0].buffer.empty())
        return; // not prepared: nothing to read from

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
        dampingCoef = 1.0f - std::exp (-6.2831853f * clampSafe (1500.0f * std::pow (10.0f, params.brightness), 0.0f, 0.45f * sr) / sr);
        dampingFor = params.brightness;
    }
    if (! (params.lowCutHz == lowCutFor))
    {
        lowCutCoef = 1.0f - std::exp (-6.2831853f * clampSafe (params.lowCutHz, 20.0f, 600.0f) / sr);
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
    c.modDepth = clampSafe (params.modDepth, -1.0e4f, 1.0e4f) * 0.0009f * sr;

    c.inputTarget = params.enabled ? 1.0f : 0.0f;
    c.gainTarget = outputGain;
    c.mixTarget = clampSafe (params.mix, 0.0f, 1.0f);
    c.widthTarget = clampSafe (params.width, 0.0f, 1.5f);
    c.enabledTarget = c.inputTarget;
    c.preDelayTarget = clampSafe (params.preDelayMs, 0.0f, 250.0f) * 0.001f * sr + 1.0f;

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

    const Smoother smoothers[] = { { inputGain, c.inputTarget, c.a20, true }, { preDelaySmooth, c.preDelayTarget, c.a100 }, { gainSmooth, c.gainTarget, c.a20 }, { mixSmooth, c.mixTarget, c.a20 }, { widthSmooth, c.widthTarget, c.a20 }, { enabledSmooth, c.enabledTarget, c.a20, true } };
    const bool settled = std::all_of (std::begin (smoothers), std::end (smoothers), [] (const Smoother& s)
        { return s.settled(); });

    const bool silentInput = inputSilent || (fxmath::allPositiveZero (left, numSamples) && fxmath::allPositiveZero (right, numSamples));

    // With the input switched off (the gate exactly 0) the network takes nothing new either.
    const bool gateShut = inputGain == 0.0f && enabledSmooth == 0.0f && c.inputTarget == 0.0f;

    if (asleep && skipWhenIdle && (silentInput || gateShut))
    {
        // The lines and states hold zeros and take nothing: the full loop would write
        // zeros everywhere and read back +0, the dry gain is exactly 1, so each output is
        // the output gain times (input + 0) (+0 for silent input). Only the modulators,
        // the smoothers and the output gain move.
        for (int k = 0; k < numLines; ++k)
            modPhase[k] = modJump[k].advance (modPhase[k], c.modInc[k], numSamples);
        if (! silentInput)
        {
            const Smoother& gain = smoothers[2];
            int i = 0;
            if (gain.settled())
            {
                const __m128 g = _mm_set1_ps (gain.value);
                for (; i + 4 <= numSamples; i += 4)
                {
                    _mm_storeu_ps (left + i, _mm_mul_ps (g, _mm_add_ps (_mm_loadu_ps (left + i), _mm_setzero_ps())));
                    _mm_storeu_ps (right + i, _mm_mul_ps (g, _mm_add_ps (_mm_loadu_ps (right + i), _mm_setzero_ps())));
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
                if (silentInput || &s != &smoothers[2])
                    for (int i = 0; i < numSamples; ++i)
                        s.value = s.next (s.value);

        auto advance = [numSamples] (tav::DelayLine& line)
        {
            line.writePos = (std::uint32_t) (((std::int64_t) line.writePos + numSamples) % (std::int64_t) line.buffer.size());
        };
        for (auto& line : preDelay)
            advance (line);
        for (auto& line : lines)
            advance (line);
        for (auto& line : diffusers)
            advance (line);
        const int steps = (gridPos + numSamples) / quietGrid;
        gridPos = (gridPos + numSamples) % quietGrid;
        quietSamples += (std::int64_t) steps * quietGrid;
        gridInputHeard = gridInputHeard && steps == 0;
        skippedSamples += numSamples;
        return;
    }

    const std::int64_t longest = (std::int64_t) preDelay[0].buffer.size();

    // Whether pieces can run in stages: the pre-delay read stays at least three samples
    // behind and a piece's length ahead of the writes, and no network read comes
    // within a piece's length of the write position.
    const int lineLength = (int) lines[0].buffer.size();
    const float swing = std::abs (c.modDepth) + 1.0f;
    const bool staged = runInStages && settled && preDelaySmooth >= 3.0f && preDelaySmooth <= (float) (longest - 4 - quietGrid - 3)
                        && c.centre[0] - swing > (float) (quietGrid + 3) && c.centre[numLines - 1] + swing < (float) (lineLength - 4);

    for (int i = 0; i < numSamples;)
    {
        const int n = std::min (numSamples - i, quietGrid - gridPos);
        if (! silentInput && ! gateShut && ! (fxmath::allPositiveZero (left + i, n) && fxmath::allPositiveZero (right + i, n)))
            gridInputHeard = true;
        float peak = 0.0f;

        if (staged)
        {
            peak = renderPieceInStages (*this, c, left + i, right + i, n);
        }
        else
        {
            const std::uint32_t preFrom = preDelay[0].writePos, linesFrom = lines[0].writePos;
            std::uint32_t diffuserFrom[8];
            for (int k = 0; k < 8; ++k)
                diffuserFrom[k] = diffusers[k].writePos;

            if (settled)
                renderPiece<false> (*this, c, left + i, right + i, n);
            else
                renderPiece<true> (*this, c, left + i, right + i, n);

            // The loudest sample written in this piece, read back from the lines.
            for (const auto& line : preDelay)
                peak = std::max (peak, linePeak (line, preFrom, n));
            for (const auto& line : lines)
                peak = std::max (peak, linePeak (line, linesFrom, n));
            for (int k = 0; k < 8; ++k)
                peak = std::max (peak, linePeak (diffusers[k], diffuserFrom[k], n));
        }

        // Anything but zero written or held wakes the reverb up.
        float states = 0.0f;
        for (float v : damping)
            states = std::max (states, std::abs (v));
        for (float v : lowCut)
            states = std::max (states, std::abs (v));
        if (peak > 0.0f || states > 0.0f)
            asleep = false;
        gridPeak = std::max (gridPeak, peak);
        gridPos += n;
        i += n;

        if (gridPos == quietGrid)
        {
            quietSamples = std::max (gridPeak, states) < quietLevel ? quietSamples + quietGrid : 0;
            // Cleared only in a step without input, so that a faint input kept below the
            // threshold (the level fading to 0 under a note) does not clear every step.
            if (! asleep && quietSamples >= longest && ! gridInputHeard)
            {
                // Everything has stayed below -200 dB for the longest line's length.
                clearTail();
                asleep = true;
                ++tailClears;
            }
            gridPos = 0;
            gridPeak = 0.0f;
            gridInputHeard = false;
        }
    }
}

} // namespace stonefield::reverb
