#pragma once

#include "engine/Engine.h"
#include "plugin/ParamTable.h"

#include <cmath>
#include <memory>
#include <vector>

namespace tavtest
{

inline void setParam (tav::Engine& e, const char* id, float value)
{
    e.settings[tav::paramIndex (id)] = value;
}

// An engine at 48 kHz with every setting at its table default.
inline std::unique_ptr<tav::Engine> makeEngine (double rate = 48000.0, int block = 256)
{
    auto e = std::make_unique<tav::Engine>();
    for (int i = 0; i < tav::numParams; ++i)
        e->settings[i] = tav::paramTable()[i].defaultValue;
    e->prepare (rate, block);
    return e;
}

// Settings for measuring one voice: the dry voice only, full output level, no drift.
inline void makeDry (tav::Engine& e)
{
    setParam (e, "chorus", 0.0f);
    setParam (e, "drift", 0.0f);
    setParam (e, "volume", 0.0f);
    setParam (e, "fenv", 0.0f);
    setParam (e, "fkey", 0.0f);
    setParam (e, "reso", 0.0f);
    setParam (e, "cutoff", 20000.0f);
    setParam (e, "es", 1.0f);
    setParam (e, "ea", 0.001f);
}

// Renders n samples in blocks and returns the left channel.
inline std::vector<float> render (tav::Engine& e, int n, int block = 256)
{
    std::vector<float> out ((size_t) n), right ((size_t) block);
    for (int done = 0; done < n; done += block)
    {
        const int len = std::min (block, n - done);
        e.process (out.data() + done, right.data(), len);
    }
    return out;
}

// Times (in samples, interpolated) at which the signal crosses its mean going up.
inline std::vector<double> risingCrossings (const std::vector<float>& x, size_t from = 0)
{
    double mean = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        mean += x[i];
    mean /= (double) (x.size() - from);

    std::vector<double> t;
    for (size_t i = from + 1; i < x.size(); ++i)
    {
        const double a = x[i - 1] - mean, b = x[i] - mean;
        if (a < 0.0 && b >= 0.0)
            t.push_back ((double) (i - 1) + a / (a - b));
    }
    return t;
}

// Average frequency from the first to the last rising crossing.
inline double frequencyOf (const std::vector<float>& x, double rate, size_t from = 0)
{
    const auto t = risingCrossings (x, from);
    if (t.size() < 2)
        return 0.0;
    return rate * (double) (t.size() - 1) / (t.back() - t.front());
}

inline double rms (const std::vector<float>& x, size_t from = 0)
{
    double s = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        s += (double) x[i] * x[i];
    return std::sqrt (s / (double) (x.size() - from));
}

inline int activeVoices (const tav::Engine& e)
{
    int n = 0;
    for (const auto& v : e.voices)
        n += v.active ? 1 : 0;
    return n;
}

inline const tav::Voice* voiceFor (const tav::Engine& e, int note)
{
    for (const auto& v : e.voices)
        if (v.active && v.note == note)
            return &v;
    return nullptr;
}

} // namespace tavtest
