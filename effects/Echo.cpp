#include "effects/Echo.h"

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

// The settings of one call after clamping, and its coefficients.
struct CallConstants
{
    float delayTarget, feedbackTarget, mixTarget, widthTarget, enableTarget;
    float aT, aP, aL, aH;
    float wowInc, flutterInc, wowDepth, flutterDepth;
};
} // namespace

void Engine::prepare (double rate)
{
    sampleRate = (float) rate;
    delaySmooth = -1.0f;
    feedbackSmooth = -1.0f;
    mixSmooth = -1.0f;
    widthSmooth = -1.0f;
    enableSmooth = 1.0f;
    const int length = (int) (2.7 * rate) + 4;
    lineL.reset (length);
    lineR.reset (length);
    lowpass[0] = lowpass[1] = 0.0f;
    highpass[0] = highpass[1] = 0.0f;
    const float sr = sampleRate;
    timeCoef = 1.0f - std::exp (-1.0f / (0.12f * sr));  // the time glides with 120 ms
    paramCoef = 1.0f - std::exp (-1.0f / (0.02f * sr)); // the other settings with 20 ms
    lowpassCoef = 1.0f - std::exp (-twoPi * std::min (0.45f * sr, 2141.5566f) / sr);
    highpassCoef = 1.0f - std::exp (-twoPi * 90.0f / sr);
    asleep = true;
    gridPos = 0;
    gridPeak = 0.0f;
    gridInputHeard = false;
    quietSamples = 0;
}

float Engine::satAnalog (float x)
{
    return fxmath::tanh (1.15f * x) * (1.0f / 1.15f);
}

namespace
{
// Largest magnitude among n samples of a line starting at pos, wrapping at its end.
float linePeak (const tav::DelayLine& line, int pos, int n) noexcept
{
    const float* b = line.buffer.data();
    const int length = (int) line.buffer.size();
    if (n >= length) // a short line was rewritten all over
        return fxmath::peak (b, length);
    const int first = std::min (n, length - pos);
    return std::max (fxmath::peak (b + pos, first), fxmath::peak (b, n - first));
}

// The per-sample loop over [begin, end). With Smoothing false every smoothed value is
// settled for the whole call, so the terms built from them are worked out once.
template <bool Smoothing>
void renderSpan (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    using namespace fxmath;
    const float sr = e.sampleRate;
    const int length = (int) e.lineL.buffer.size();
    float* const bufL = e.lineL.buffer.data();
    float* const bufR = e.lineR.buffer.data();
    int wp = (int) e.lineL.writePos; // both lines are written in lockstep

    // Lanes: 0 wow, 1 flutter.
    __m128 phase = _mm_setr_ps (e.wowPhase, e.flutterPhase, 0.0f, 0.0f);
    const __m128 phaseInc = _mm_setr_ps (c.wowInc, c.flutterInc, 0.0f, 0.0f);
    const __m128 depth = _mm_setr_ps (c.wowDepth, c.flutterDepth, 0.0f, 0.0f);
    const __m128 one = _mm_set1_ps (1.0f);

    // Lanes: 0 left, 1 right.
    __m128 lp = _mm_setr_ps (e.lowpass[0], e.lowpass[1], 0.0f, 0.0f);
    __m128 hp = _mm_setr_ps (e.highpass[0], e.highpass[1], 0.0f, 0.0f);
    const __m128 aL = _mm_set1_ps (c.aL), aH = _mm_set1_ps (c.aH);
    const __m128 maxDist = _mm_set1_ps ((float) (length - 4));

    float d = e.delaySmooth, fb = e.feedbackSmooth, mix = e.mixSmooth, width = e.widthSmooth, enable = e.enableSmooth;

    // Read distance per side: base + slope x m, two samples beyond the delay.
    __m128 base, slope, gains, wet, dry, halfWidth;
    auto settle = [&]
    {
        base = _mm_setr_ps (d + 2.0f, d + width * (0.012f * d + 0.003f * sr) + 2.0f, 0.0f, 0.0f);
        slope = _mm_setr_ps (1.0f, 1.0f - 1.4f * std::min (1.0f, width), 0.0f, 0.0f);
        gains = _mm_set1_ps (fb * 1.15f); // the saturation's input scale folded in
        wet = _mm_set1_ps (std::min (1.0f, 2.0f * mix));
        dry = _mm_set1_ps (1.0f + enable * (std::min (1.0f, 2.0f * (1.0f - mix)) - 1.0f));
        halfWidth = _mm_set1_ps (0.5f * width);
    };
    if (! Smoothing)
        settle();

    for (int j = begin; j < end; ++j)
    {
        // Wow and flutter: the phase steps are exact float adds, as a scalar would do them.
        phase = _mm_add_ps (phase, phaseInc);
        phase = _mm_sub_ps (phase, _mm_and_ps (_mm_cmpge_ps (phase, one), one));
        const __m128 osc = _mm_mul_ps (sin2pi (phase), depth);
        const __m128 m = _mm_add_ps (osc, _mm_shuffle_ps (osc, osc, _MM_SHUFFLE (2, 3, 0, 1))); // both lanes

        if (Smoothing)
        {
            d += (c.delayTarget - d) * c.aT;
            fb += (c.feedbackTarget - fb) * c.aP;
            mix += (c.mixTarget - mix) * c.aP;
            width += (c.widthTarget - width) * c.aP;
            enable = fxmath::gateStep (enable, c.enableTarget, c.aP);
            settle();
        }

        const __m128 dist = _mm_min_ps (_mm_max_ps (_mm_add_ps (base, _mm_mul_ps (slope, m)), one), maxDist);
        const __m128 pos = _mm_sub_ps (_mm_set1_ps ((float) wp), dist);
        __m128 whole;
        __m128i index;
        floorSplit (pos, whole, index);
        int iL = _mm_cvtsi128_si32 (index);
        int iR = _mm_cvtsi128_si32 (_mm_shuffle_epi32 (index, _MM_SHUFFLE (1, 1, 1, 1)));
        iL += iL < 0 ? length : 0;
        iR += iR < 0 ? length : 0;

        __m128 tap;
        if ((unsigned) (iL - 1) < (unsigned) (length - 3) && (unsigned) (iR - 1) < (unsigned) (length - 3))
        {
            // Neither read crosses the wrap: four neighbours in a row from each line.
            const __m128 a = _mm_loadu_ps (bufL + iL - 1);
            const __m128 b = _mm_loadu_ps (bufR + iR - 1);
            const __m128 lo = _mm_unpacklo_ps (a, b); // yL0 yR0 yL1 yR1
            const __m128 hi = _mm_unpackhi_ps (a, b); // yL2 yR2 yL3 yR3
            tap = cubic (lo, _mm_movehl_ps (lo, lo), hi, _mm_movehl_ps (hi, hi), _mm_sub_ps (pos, whole));
        }
        else
        {
            tap = _mm_setr_ps (tav::readCubic (e.lineL, _mm_cvtss_f32 (pos)),
                tav::readCubic (e.lineR, _mm_cvtss_f32 (_mm_shuffle_ps (pos, pos, _MM_SHUFFLE (1, 1, 1, 1)))),
                0.0f,
                0.0f);
        }

        // Each repeat is band-limited to about 90 Hz .. 2.1 kHz and saturated before it
        // goes round again; the first echo (the tap itself) is heard unfiltered.
        lp = _mm_add_ps (lp, _mm_mul_ps (_mm_sub_ps (tap, lp), aL));
        hp = _mm_add_ps (hp, _mm_mul_ps (_mm_sub_ps (lp, hp), aH));
        const __m128 fed = _mm_mul_ps (fxmath::tanh (_mm_mul_ps (_mm_sub_ps (lp, hp), gains)), _mm_set1_ps (1.0f / 1.15f));

        const __m128 in = _mm_unpacklo_ps (_mm_load_ss (left + j), _mm_load_ss (right + j));
        const __m128 write = _mm_add_ps (_mm_mul_ps (_mm_set1_ps (enable), in), fed);
        _mm_store_ss (bufL + wp, write);
        _mm_store_ss (bufR + wp, _mm_shuffle_ps (write, write, _MM_SHUFFLE (1, 1, 1, 1)));
        if (++wp == length)
            wp = 0;

        // Mid and side of the taps; with width 1 left hears the left tap, right the right.
        const __m128 swapped = _mm_shuffle_ps (tap, tap, _MM_SHUFFLE (2, 3, 0, 1)); // tR tL
        const __m128 mid = _mm_mul_ps (_mm_set1_ps (0.5f), _mm_add_ps (tap, swapped));
        const __m128 side = _mm_mul_ps (halfWidth, _mm_sub_ps (tap, swapped));
        const __m128 out = _mm_add_ps (_mm_mul_ps (dry, in), _mm_mul_ps (wet, _mm_add_ps (mid, side)));
        _mm_store_ss (left + j, out);
        _mm_store_ss (right + j, _mm_shuffle_ps (out, out, _MM_SHUFFLE (1, 1, 1, 1)));
    }

    alignas (16) float store[4];
    _mm_store_ps (store, phase);
    e.wowPhase = store[0];
    e.flutterPhase = store[1];
    _mm_store_ps (store, lp);
    e.lowpass[0] = store[0];
    e.lowpass[1] = store[1];
    _mm_store_ps (store, hp);
    e.highpass[0] = store[0];
    e.highpass[1] = store[1];
    e.delaySmooth = d;
    e.feedbackSmooth = fb;
    e.mixSmooth = mix;
    e.widthSmooth = width;
    e.enableSmooth = enable;
    e.lineL.writePos = e.lineR.writePos = (std::uint32_t) wp;
}
// The settled loop two samples at a time: lanes 0 and 1 hold the left and right of the
// first sample, lanes 2 and 3 those of the second. The only link between the two is the
// feedback filters, which run one sample after the other; the reads of the second sample
// never reach the slot the first one writes while every read distance exceeds 3 samples
// (the shortest echo is 5 ms), and a pair that breaks that rule, or would straddle the
// lines' wrap, runs through the one-sample loop, which does the same arithmetic.
void renderPairs (Engine& e, const CallConstants& c, float* left, float* right, int begin, int end) noexcept
{
    using namespace fxmath;
    const float sr = e.sampleRate;
    const int length = (int) e.lineL.buffer.size();
    float* const bufL = e.lineL.buffer.data();
    float* const bufR = e.lineR.buffer.data();

    const float d = e.delaySmooth, width = e.widthSmooth, mix = e.mixSmooth, enable = e.enableSmooth;
    const float baseL = d + 2.0f, baseR = d + width * (0.012f * d + 0.003f * sr) + 2.0f;
    const float slopeR = 1.0f - 1.4f * std::min (1.0f, width);
    const __m128 base = _mm_setr_ps (baseL, baseR, baseL, baseR);
    const __m128 slope = _mm_setr_ps (1.0f, slopeR, 1.0f, slopeR);
    const __m128 gains = _mm_set1_ps (e.feedbackSmooth * 1.15f);
    const __m128 wet = _mm_set1_ps (std::min (1.0f, 2.0f * mix));
    const __m128 dry = _mm_set1_ps (1.0f + enable * (std::min (1.0f, 2.0f * (1.0f - mix)) - 1.0f));
    const __m128 halfWidth = _mm_set1_ps (0.5f * width);
    const __m128 enableV = _mm_set1_ps (enable);

    const __m128 phaseInc = _mm_setr_ps (c.wowInc, c.flutterInc, 0.0f, 0.0f);
    const __m128 depth = _mm_setr_ps (c.wowDepth, c.flutterDepth, c.wowDepth, c.flutterDepth);
    const __m128 one = _mm_set1_ps (1.0f);
    const __m128 nextSample = _mm_setr_ps (0.0f, 0.0f, 1.0f, 1.0f);
    const __m128 maxDist = _mm_set1_ps ((float) (length - 4));
    const __m128 aL = _mm_set1_ps (c.aL), aH = _mm_set1_ps (c.aH);
    const __m128i lengthV = _mm_set1_epi32 (length);
    const __m128i lastStart = _mm_set1_epi32 (length - 2);

    __m128 phase = _mm_setr_ps (e.wowPhase, e.flutterPhase, 0.0f, 0.0f);
    __m128 lp = _mm_setr_ps (e.lowpass[0], e.lowpass[1], 0.0f, 0.0f);
    __m128 hp = _mm_setr_ps (e.highpass[0], e.highpass[1], 0.0f, 0.0f);
    int wp = (int) e.lineL.writePos;

    auto store = [&]
    {
        alignas (16) float v[4];
        _mm_store_ps (v, phase);
        e.wowPhase = v[0];
        e.flutterPhase = v[1];
        _mm_store_ps (v, lp);
        e.lowpass[0] = v[0];
        e.lowpass[1] = v[1];
        _mm_store_ps (v, hp);
        e.highpass[0] = v[0];
        e.highpass[1] = v[1];
        e.lineL.writePos = e.lineR.writePos = (std::uint32_t) wp;
    };
    auto load = [&]
    {
        phase = _mm_setr_ps (e.wowPhase, e.flutterPhase, 0.0f, 0.0f);
        lp = _mm_setr_ps (e.lowpass[0], e.lowpass[1], 0.0f, 0.0f);
        hp = _mm_setr_ps (e.highpass[0], e.highpass[1], 0.0f, 0.0f);
        wp = (int) e.lineL.writePos;
    };
    auto single = [&] (int j, int n)
    {
        store();
        renderSpan<false> (e, c, left, right, j, j + n);
        load();
    };

    for (int j = begin; j < end; j += 2)
    {
        if (end - j < 2 || wp + 1 >= length)
        {
            single (j, std::min (2, end - j));
            continue;
        }

        __m128 p1 = _mm_add_ps (phase, phaseInc);
        p1 = _mm_sub_ps (p1, _mm_and_ps (_mm_cmpge_ps (p1, one), one));
        __m128 p2 = _mm_add_ps (p1, phaseInc);
        p2 = _mm_sub_ps (p2, _mm_and_ps (_mm_cmpge_ps (p2, one), one));
        const __m128 osc = _mm_mul_ps (sin2pi (_mm_movelh_ps (p1, p2)), depth);
        const __m128 m = _mm_add_ps (osc, _mm_shuffle_ps (osc, osc, _MM_SHUFFLE (2, 3, 0, 1)));

        const __m128 dist = _mm_min_ps (_mm_max_ps (_mm_add_ps (base, _mm_mul_ps (slope, m)), one), maxDist);
        const __m128 pos = _mm_sub_ps (_mm_add_ps (_mm_set1_ps ((float) wp), nextSample), dist);
        __m128 whole;
        __m128i index;
        floorSplit (pos, whole, index);
        index = _mm_add_epi32 (index, _mm_and_si128 (_mm_cmplt_epi32 (index, _mm_setzero_si128()), lengthV));
        const __m128i inside = _mm_and_si128 (_mm_cmpgt_epi32 (index, _mm_setzero_si128()), _mm_cmpgt_epi32 (lastStart, index));
        const __m128 safe = _mm_and_ps (_mm_castsi128_ps (inside), _mm_cmpgt_ps (dist, _mm_set1_ps (3.0f)));
        if (_mm_movemask_ps (safe) != 15)
        {
            single (j, 2);
            continue;
        }
        phase = p2;

        alignas (16) int at[4];
        _mm_store_si128 ((__m128i*) at, index);
        __m128 y0 = _mm_loadu_ps (bufL + at[0] - 1);
        __m128 y1 = _mm_loadu_ps (bufR + at[1] - 1);
        __m128 y2 = _mm_loadu_ps (bufL + at[2] - 1);
        __m128 y3 = _mm_loadu_ps (bufR + at[3] - 1);
        _MM_TRANSPOSE4_PS (y0, y1, y2, y3);
        const __m128 tap = cubic (y0, y1, y2, y3, _mm_sub_ps (pos, whole));

        lp = _mm_add_ps (lp, _mm_mul_ps (_mm_sub_ps (tap, lp), aL));
        hp = _mm_add_ps (hp, _mm_mul_ps (_mm_sub_ps (lp, hp), aH));
        const __m128 band1 = _mm_sub_ps (lp, hp);
        lp = _mm_add_ps (lp, _mm_mul_ps (_mm_sub_ps (_mm_movehl_ps (tap, tap), lp), aL));
        hp = _mm_add_ps (hp, _mm_mul_ps (_mm_sub_ps (lp, hp), aH));
        const __m128 band = _mm_movelh_ps (band1, _mm_sub_ps (lp, hp));
        const __m128 fed = _mm_mul_ps (fxmath::tanh (_mm_mul_ps (band, gains)), _mm_set1_ps (1.0f / 1.15f));

        const __m128 in = _mm_unpacklo_ps (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (left + j))),
            _mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (right + j))));
        __m128 write = _mm_add_ps (_mm_mul_ps (enableV, in), fed);
        write = _mm_shuffle_ps (write, write, _MM_SHUFFLE (3, 1, 2, 0)); // left pair, right pair
        _mm_storel_pi ((__m64*) (bufL + wp), write);
        _mm_storeh_pi ((__m64*) (bufR + wp), write);
        wp += 2;
        if (wp == length)
            wp = 0;

        const __m128 swapped = _mm_shuffle_ps (tap, tap, _MM_SHUFFLE (2, 3, 0, 1));
        const __m128 mid = _mm_mul_ps (_mm_set1_ps (0.5f), _mm_add_ps (tap, swapped));
        const __m128 side = _mm_mul_ps (halfWidth, _mm_sub_ps (tap, swapped));
        __m128 out = _mm_add_ps (_mm_mul_ps (dry, in), _mm_mul_ps (wet, _mm_add_ps (mid, side)));
        out = _mm_shuffle_ps (out, out, _MM_SHUFFLE (3, 1, 2, 0));
        _mm_storel_pi ((__m64*) (left + j), out);
        _mm_storeh_pi ((__m64*) (right + j), out);
    }
    store();
}
} // namespace

void Engine::run (float* left, float* right, int numSamples, const Params& params, bool inputSilent)
{
    if (lineL.buffer.empty() || lineR.buffer.size() != lineL.buffer.size())
        return; // not prepared: nothing to read from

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

    if (delaySmooth < 0.0f)
        delaySmooth = c.delayTarget;
    if (feedbackSmooth < 0.0f)
    {
        feedbackSmooth = c.feedbackTarget;
        mixSmooth = c.mixTarget;
        widthSmooth = c.widthTarget;
        enableSmooth = c.enableTarget;
    }

    c.aT = timeCoef;
    c.aP = paramCoef;
    c.aL = lowpassCoef;
    c.aH = highpassCoef;
    c.wowInc = wowHz / sr;
    c.flutterInc = flutterHz / sr;
    c.wowDepth = wowSeconds * sr;
    c.flutterDepth = flutterSeconds * sr;

    if (numSamples <= 0)
        return;

    const Smoother smoothers[] = { { delaySmooth, c.delayTarget, c.aT },
        { feedbackSmooth, c.feedbackTarget, c.aP },
        { mixSmooth, c.mixTarget, c.aP },
        { widthSmooth, c.widthTarget, c.aP },
        { enableSmooth, c.enableTarget, c.aP, true } };
    const bool settled = std::all_of (std::begin (smoothers), std::end (smoothers), [] (const Smoother& s)
        { return s.settled(); });

    const int length = (int) lineL.buffer.size();

    const bool silentInput = inputSilent || (fxmath::allPositiveZero (left, numSamples) && fxmath::allPositiveZero (right, numSamples));

    // With the input switched off (the gate exactly 0) the lines take nothing new either.
    const bool gateShut = enableSmooth == 0.0f && c.enableTarget == 0.0f;

    if (asleep && skipWhenIdle && (silentInput || gateShut))
    {
        // The lines and filters hold zeros and take nothing: every tap and every write of
        // the full loop would be +0, the dry gain exactly 1, so each output is its input
        // plus +0 (which turns a -0 into +0, as the full loop does). Only the
        // oscillators and the smoothers move.
        if (! silentInput)
            for (float* side : { left, right })
            {
                int j = 0;
                for (; j + 4 <= numSamples; j += 4)
                    _mm_storeu_ps (side + j, _mm_add_ps (_mm_loadu_ps (side + j), _mm_setzero_ps()));
                for (; j < numSamples; ++j)
                    side[j] += 0.0f;
            }
        wowPhase = wowJump.advance (wowPhase, c.wowInc, numSamples);
        flutterPhase = flutterJump.advance (flutterPhase, c.flutterInc, numSamples);
        if (! settled)
            for (const auto& s : smoothers)
                for (int j = 0; j < numSamples; ++j)
                    s.value = s.next (s.value);

        lineL.writePos = lineR.writePos = (std::uint32_t) (((std::int64_t) lineL.writePos + numSamples) % length);
        const int steps = (gridPos + numSamples) / quietGrid;
        gridPos = (gridPos + numSamples) % quietGrid;
        quietSamples += (std::int64_t) steps * quietGrid;
        gridInputHeard = gridInputHeard && steps == 0;
        skippedSamples += numSamples;
        return;
    }

    for (int j = 0; j < numSamples;)
    {
        const int stepEnd = std::min (numSamples, j + quietGrid - gridPos);
        const int n = stepEnd - j;
        const int from = (int) lineL.writePos;
        if (! silentInput && ! gateShut && ! (fxmath::allPositiveZero (left + j, n) && fxmath::allPositiveZero (right + j, n)))
            gridInputHeard = true;
        if (settled)
            renderPairs (*this, c, left, right, j, stepEnd);
        else
            renderSpan<true> (*this, c, left, right, j, stepEnd);

        // The loudest sample written in this piece, read back from the lines, and the
        // loudest filter state: anything but zero wakes the echo up.
        const float written = std::max (linePeak (lineL, from, n), linePeak (lineR, from, n));
        const float states = std::max ({ std::abs (lowpass[0]), std::abs (lowpass[1]), std::abs (highpass[0]), std::abs (highpass[1]) });
        if (written > 0.0f || states > 0.0f)
            asleep = false;
        gridPeak = std::max (gridPeak, written);
        gridPos += n;
        j = stepEnd;

        if (gridPos == quietGrid)
        {
            quietSamples = std::max (gridPeak, states) < quietLevel ? quietSamples + quietGrid : 0;
            // Cleared only in a step without input, so that a faint input kept below the
            // threshold (the level fading to 0 under a note) does not clear every step.
            if (! asleep && quietSamples >= length && ! gridInputHeard)
            {
                // Everything has stayed below -200 dB for a whole line length.
                std::fill (lineL.buffer.begin(), lineL.buffer.end(), 0.0f);
                std::fill (lineR.buffer.begin(), lineR.buffer.end(), 0.0f);
                lowpass[0] = lowpass[1] = highpass[0] = highpass[1] = 0.0f;
                asleep = true;
                ++tailClears;
            }
            gridPos = 0;
            gridPeak = 0.0f;
            gridInputHeard = false;
        }
    }
}

} // namespace stonefield::echo
