#pragma once

#include "dsp/Lanes.h"
#include "effects/Echo.h"
#include "effects/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tavtest
{

// Renders with denormals flushed to zero, as the processor does around every block.
using ScopedFlushDenormals = tav::dsp::ScopedFlushDenormals;

// The echo settings as the engine fills them from dmix, dsync, dfb and the tempo.
inline stonefield::echo::Params echoParams (float bpm, int dsync, float dfb, float dmix)
{
    static const float beats[7] = { 1.0f, 1.5f, 0.5f, 0.75f, 1.0f / 3.0f, 0.25f, 2.0f };
    const int k = std::clamp (dsync, 0, 6);
    stonefield::echo::Params p;
    p.timeMs = std::min (60000.0f / bpm * beats[k], 2400.0f);
    p.feedback = 0.9f * dfb;
    p.mix = 0.5f * dmix;
    p.width = 1.0f;
    p.enabled = dmix > 0.001f;
    return p;
}

// The reverb settings as the engine fills them from rmix and rdecay.
inline stonefield::reverb::Params reverbParams (float rmix, float rdecay)
{
    return { 1, rdecay, 15.0f, 0.55f, 0.3f, 120.0f, 1.1f, rmix * 0.5f, 0.0f, false, rmix > 0.001f };
}

struct Stereo
{
    std::vector<float> left, right;

    explicit Stereo (size_t n = 0)
        : left (n, 0.0f)
        , right (n, 0.0f)
    {
    }
    size_t size() const { return left.size(); }
};

inline std::vector<float> noise (size_t n, std::uint32_t seed, float level = 1.0f)
{
    std::mt19937 gen (seed);
    std::uniform_real_distribution<float> dist (-level, level);
    std::vector<float> v (n);
    for (auto& x : v)
        x = dist (gen);
    return v;
}

inline bool allFinite (const std::vector<float>& v)
{
    return std::all_of (v.begin(), v.end(), [] (float x)
        { return std::isfinite (x); });
}

inline size_t argMaxAbs (const std::vector<float>& v, size_t from, size_t to)
{
    size_t best = from;
    for (size_t i = from; i < to; ++i)
        if (std::abs (v[i]) > std::abs (v[best]))
            best = i;
    return best;
}

// Of a signal or of a delay line's buffer.
template <typename A>
inline float maxAbs (const std::vector<float, A>& v, size_t from, size_t to)
{
    float m = 0.0f;
    for (size_t i = from; i < to && i < v.size(); ++i)
        m = std::max (m, std::abs (v[i]));
    return m;
}

// Bit-for-bit equality, so that -0 and +0 (or two different NaNs) count as different.
inline bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        std::uint32_t x, y;
        std::memcpy (&x, &a[i], 4);
        std::memcpy (&y, &b[i], 4);
        if (x != y)
            return false;
    }
    return true;
}

// The magnitude of the discrete Fourier transform of v[from .. to) at hz, for a rate.
inline double magnitudeAt (const std::vector<float>& v, size_t from, size_t to, double hz, double rate)
{
    double re = 0.0, im = 0.0;
    const double w = 2.0 * M_PI * hz / rate;
    for (size_t i = from; i < to && i < v.size(); ++i)
    {
        re += v[i] * std::cos (w * (double) (i - from));
        im -= v[i] * std::sin (w * (double) (i - from));
    }
    return std::hypot (re, im);
}

inline double toDb (double ratio) { return 20.0 * std::log10 (ratio); }

// Where the peak of |v| near `around` lies, to a fraction of a sample: the largest
// magnitude within `reach` samples, refined by the parabola through it and its
// neighbours.
inline double peakPosition (const std::vector<float>& v, size_t around, size_t reach)
{
    const size_t at = argMaxAbs (v, around - reach, around + reach + 1);
    const double a = std::abs (v[at - 1]), b = std::abs (v[at]), c = std::abs (v[at + 1]);
    const double bend = a - 2.0 * b + c;
    return (double) at + (bend < 0.0 ? 0.5 * (a - c) / bend : 0.0);
}

} // namespace tavtest
