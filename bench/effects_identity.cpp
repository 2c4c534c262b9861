// Renders a fixed set of echo and reverb runs and prints one 64-bit hash of the raw output
// (and of the state left behind) per run, so that a rewrite of the effects can be checked
// to give the very same bits (bench/effects_identity.sh):
//   tavik_effects_identity            one line per run: "<name> <hash>"
//   tavik_effects_identity <dir>      also writes each run's raw output to <dir>/<name>.f32
// With TAVIK_IDENTITY_DIAG set it also tells, on stderr, how many samples of each run the
// idle path rendered and how many tails were cleared.
// The runs cover several settings, rates and block sizes, the settled and the smoothing
// loops, the reverb's staged and sample-by-sample pieces, the idle paths, tail clears and
// tempo changes in mid-stream.
#include "dsp/Lanes.h"
#include "effects/Echo.h"
#include "effects/Reverb.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
struct Hash
{
    std::uint64_t h = 1469598103934665603ull;

    void add (const void* data, size_t bytes)
    {
        const auto* p = static_cast<const unsigned char*> (data);
        for (size_t i = 0; i < bytes; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename A>
    void add (const std::vector<float, A>& v)
    {
        add (v.data(), v.size() * sizeof (float));
    }
};

// A signal with the kinds of input that reach different paths: a chord, bursts of noise,
// impulses, a loud square that drives the saturation and the limiter, and long silences
// that let the tails die away and the idle paths run.
void fillInput (std::vector<float>& left, std::vector<float>& right, double rate)
{
    std::uint32_t seed = 12345;
    auto noise = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return (float) ((double) (seed >> 8) / 8388608.0 - 1.0);
    };
    const size_t n = left.size();
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        const double section = t - std::floor (t / 4.0) * 4.0; // a four-second cycle
        float l = 0.0f, r = 0.0f;
        if (section < 0.8)
        {
            l = (float) (0.3 * std::sin (2.0 * M_PI * 220.0 * t) + 0.2 * std::sin (2.0 * M_PI * 331.0 * t));
            r = (float) (0.3 * std::sin (2.0 * M_PI * 221.0 * t) + 0.2 * std::sin (2.0 * M_PI * 442.5 * t));
        }
        else if (section < 1.0)
        {
            l = 0.5f * noise();
            r = 0.5f * noise();
        }
        else if (section < 1.2)
        {
            const bool high = (i / 60) % 2 == 0;
            l = high ? 2.5f : -2.5f;
            r = -l;
        }
        else if (section < 1.3)
        {
            l = i % 1000 == 0 ? 1.0f : 0.0f;
            r = i % 1700 == 0 ? -0.7f : 0.0f;
        }
        left[i] = l;
        right[i] = r;
    }
}

struct Run
{
    std::string name;
    double rate;
    double seconds;
    std::vector<int> blocks; // cycled through
    std::function<void (float*, float*, int, long)> process; // (left, right, n, sample index)
    std::function<void (Hash&)> state;
    double inputSeconds = 1.0e9; // silence after this, so that the tail dies and is cleared
};

void hashEcho (Hash& h, const stonefield::echo::Engine& e)
{
    h.add (e.lineL.buffer);
    h.add (e.lineR.buffer);
    const float v[] = { e.delaySmooth, e.wowPhase, e.flutterPhase, e.feedbackSmooth, e.mixSmooth, e.widthSmooth,
        e.enableSmooth, e.lowpass[0], e.lowpass[1], e.highpass[0], e.highpass[1] };
    h.add (v, sizeof (v));
    const std::int64_t counts[] = { e.skippedSamples, e.tailClears, (std::int64_t) e.lineL.writePos };
    h.add (counts, sizeof (counts));
    if (std::getenv ("TAVIK_IDENTITY_DIAG") != nullptr)
        std::fprintf (stderr, "  skipped %lld, tail clears %lld\n", (long long) counts[0], (long long) counts[1]);
}

void hashReverb (Hash& h, const stonefield::reverb::Engine& e)
{
    for (const auto& line : e.preDelay)
        h.add (line.buffer);
    for (const auto& line : e.lines)
        h.add (line.buffer);
    for (const auto& line : e.diffusers)
        h.add (line.buffer);
    h.add (e.damping, sizeof (e.damping));
    h.add (e.lowCut, sizeof (e.lowCut));
    h.add (e.modPhase, sizeof (e.modPhase));
    const float v[] = { e.inputGain, e.gainSmooth, e.mixSmooth, e.widthSmooth, e.enabledSmooth, e.preDelaySmooth };
    h.add (v, sizeof (v));
    const std::int64_t counts[] = { e.skippedSamples, e.tailClears };
    h.add (counts, sizeof (counts));
    if (std::getenv ("TAVIK_IDENTITY_DIAG") != nullptr)
        std::fprintf (stderr, "  skipped %lld, tail clears %lld\n", (long long) counts[0], (long long) counts[1]);
}

// A run of a prepared effect whose settings may change with the time in seconds.
template <typename Effect, typename Params>
Run effectRun (std::string name, double rate, double seconds, std::vector<int> blocks, std::shared_ptr<Effect> e,
    std::function<Params (double)> settings, void (*hash) (Hash&, const Effect&))
{
    Run run { std::move (name), rate, seconds, std::move (blocks), {}, {} };
    run.process = [e, settings, rate] (float* l, float* r, int n, long at)
    { e->run (l, r, n, settings ((double) at / rate)); };
    run.state = [e, hash] (Hash& h) { hash (h, *e); };
    return run;
}

Run echoRun (std::string name, double rate, double seconds, std::vector<int> blocks,
    std::function<stonefield::echo::Params (double)> settings, bool skipWhenIdle = true)
{
    auto e = std::make_shared<stonefield::echo::Engine>();
    e->prepare (rate);
    e->skipWhenIdle = skipWhenIdle;
    return effectRun (std::move (name), rate, seconds, std::move (blocks), e, std::move (settings), hashEcho);
}

Run reverbRun (std::string name, double rate, double seconds, std::vector<int> blocks,
    std::function<stonefield::reverb::Params (double)> settings, bool inStages = true, bool skipWhenIdle = true)
{
    auto e = std::make_shared<stonefield::reverb::Engine>();
    e->prepare (rate, *std::max_element (blocks.begin(), blocks.end()));
    e->runInStages = inStages;
    e->skipWhenIdle = skipWhenIdle;
    return effectRun (std::move (name), rate, seconds, std::move (blocks), e, std::move (settings), hashReverb);
}

stonefield::echo::Params echoAt (float ms, float feedback, float mix, float width, bool enabled = true)
{
    stonefield::echo::Params p;
    p.timeMs = ms;
    p.feedback = feedback;
    p.mix = mix;
    p.width = width;
    p.enabled = enabled;
    return p;
}

stonefield::reverb::Params reverbAt (float decay, float mix, float preDelayMs = 15.0f, float brightness = 0.55f,
    float modDepth = 0.3f, float lowCut = 120.0f, float width = 1.1f, float gainDb = 0.0f, bool enabled = true)
{
    return { 1, decay, preDelayMs, brightness, modDepth, lowCut, width, mix, gainDb, false, enabled };
}

std::vector<Run> makeRuns()
{
    std::vector<Run> runs;
    const std::vector<int> host = { 256 };
    const std::vector<int> ragged = { 1, 7, 64, 3, 500, 129, 2, 33, 1024, 63 };

    // Echo: tempo-synced times, feedback up to runaway, widths, rates, ragged blocks.
    runs.push_back (echoRun ("echo-eighth-triplet", 48000.0, 9.0, host, [] (double) { return echoAt (166.66667f, 0.315f, 0.25f, 1.0f); }));
    runs.push_back (echoRun ("echo-long-feedback", 44100.0, 9.0, ragged, [] (double) { return echoAt (750.0f, 1.1f, 0.5f, 1.5f); }));
    runs.push_back (echoRun ("echo-short-narrow", 96000.0, 5.0, { 128 }, [] (double) { return echoAt (5.0f, 0.8f, 1.0f, -0.7f); }));
    runs.push_back (echoRun ("echo-tempo-changes", 48000.0, 12.0, ragged, [] (double t)
        {
            const float bpm = t < 3.0 ? 120.0f : t < 6.0 ? 87.0f : t < 9.0 ? 174.0f : 60.0f;
            return echoAt (60000.0f / bpm * (t < 6.0 ? 0.75f : 0.5f), t < 8.0 ? 0.6f : 0.2f, (float) (0.1 + 0.04 * t), (float) (1.5 - 0.2 * t), t < 10.0);
        }));
    runs.push_back (echoRun ("echo-switching", 22050.0, 10.0, { 333 }, [] (double t)
        { return echoAt (2500.0f, 0.5f, 0.5f, 0.3f, std::fmod (t, 2.5) < 1.3); }));
    runs.push_back (echoRun ("echo-off-idle", 48000.0, 6.0, host, [] (double) { return echoAt (250.0f, 0.3f, 0.0f, 1.0f, false); }));
    runs.push_back (echoRun ("echo-no-skip", 48000.0, 9.0, ragged, [] (double) { return echoAt (333.0f, 0.7f, 0.4f, 1.0f); }, false));
    runs.push_back (echoRun ("echo-bad-settings", 48000.0, 3.0, host, [] (double t)
        { return echoAt (t < 1.0 ? NAN : 1.0e9f, t < 2.0 ? -3.0f : INFINITY, NAN, -9.0f); }));

    // Reverb: decays, pre-delays, brightness, modulation, low cut, width, gain, rates,
    // staged and sample-by-sample pieces, smoothing in mid-stream, switching on and off.
    runs.push_back (reverbRun ("reverb-default", 48000.0, 9.0, host, [] (double) { return reverbAt (2.0f, 0.25f); }));
    runs.push_back (reverbRun ("reverb-default-unstaged", 48000.0, 9.0, host, [] (double) { return reverbAt (2.0f, 0.25f); }, false));
    runs.push_back (reverbRun ("reverb-long-bright", 44100.0, 9.0, ragged, [] (double)
        { return reverbAt (20.0f, 0.5f, 250.0f, 1.0f, 1.0f, 20.0f, 1.5f, 6.0f); }));
    runs.push_back (reverbRun ("reverb-short-dark", 96000.0, 5.0, { 64 }, [] (double)
        { return reverbAt (0.2f, 1.0f, 0.0f, -1.0f, 0.0f, 600.0f, 0.0f, -12.0f); }));
    runs.push_back (reverbRun ("reverb-moving", 48000.0, 12.0, ragged, [] (double t)
        {
            return reverbAt ((float) (0.5 + t), (float) (0.05 * t), (float) (20.0 * t), (float) (0.1 * t - 0.3),
                (float) (0.2 * t), (float) (20.0 + 40.0 * t), (float) (0.1 * t), (float) (t - 6.0), t < 10.0);
        }));
    runs.push_back (reverbRun ("reverb-moving-unstaged", 48000.0, 6.0, ragged, [] (double t)
        { return reverbAt ((float) (0.5 + t), (float) (0.1 * t), (float) (40.0 * t), 0.55f, 0.3f, 120.0f, 1.1f, 0.0f, t < 4.0); }, false));
    runs.push_back (reverbRun ("reverb-switching", 22050.0, 10.0, { 333 }, [] (double t)
        { return reverbAt (1.0f, 0.4f, 30.0f, 0.55f, 0.3f, 120.0f, 1.1f, 0.0f, std::fmod (t, 2.5) < 1.3); }));
    runs.push_back (reverbRun ("reverb-off-idle", 48000.0, 6.0, host, [] (double t)
        { return reverbAt (2.0f, 0.0f, 15.0f, 0.55f, 0.3f, 120.0f, 1.1f, t < 3.0 ? 0.0f : -6.0f, false); }));
    runs.push_back (reverbRun ("reverb-no-skip", 48000.0, 6.0, ragged, [] (double) { return reverbAt (3.0f, 0.3f); }, true, false));
    runs.push_back (reverbRun ("reverb-bad-settings", 48000.0, 3.0, host, [] (double t)
        { return reverbAt (t < 1.0 ? NAN : 1.0e9f, NAN, t < 2.0 ? -5.0f : 1.0e9f, NAN, 1.0e9f, NAN, INFINITY, NAN); }));

    // Input for one second, then silence: the tails fade, are cleared and the idle paths
    // take over, with the oscillators and smoothers still moving.
    runs.push_back (echoRun ("echo-dies-away", 48000.0, 14.0, ragged, [] (double t)
        { return echoAt (400.0f, 0.2f, t < 6.0 ? 0.5f : 0.2f, 1.0f); }));
    runs.back().inputSeconds = 1.0;
    runs.push_back (reverbRun ("reverb-dies-away", 48000.0, 10.0, ragged, [] (double t)
        { return reverbAt (1.0f, 0.5f, 15.0f, 0.55f, 0.3f, 120.0f, 1.1f, t < 6.0 ? 0.0f : -3.0f); }));
    runs.back().inputSeconds = 1.0;
    return runs;
}
} // namespace

int main (int argc, char** argv)
{
    const tav::dsp::ScopedFlushDenormals ftz; // the processor renders with denormals flushed
    const char* dir = argc > 1 ? argv[1] : nullptr;
    for (auto& run : makeRuns())
    {
        const size_t n = (size_t) (run.seconds * run.rate);
        std::vector<float> left (n), right (n);
        fillInput (left, right, run.rate);
        for (size_t i = (size_t) std::min (run.inputSeconds * run.rate, (double) n); i < n; ++i)
            left[i] = right[i] = 0.0f;
        size_t at = 0;
        for (size_t b = 0; at < n; ++b)
        {
            const int len = (int) std::min ((size_t) run.blocks[b % run.blocks.size()], n - at);
            run.process (left.data() + at, right.data() + at, len, (long) at);
            at += (size_t) len;
        }
        Hash h;
        h.add (left);
        h.add (right);
        run.state (h);
        std::printf ("%s %016llx\n", run.name.c_str(), (unsigned long long) h.h);
        if (dir != nullptr)
        {
            const std::string path = std::string (dir) + "/" + run.name + ".f32";
            if (FILE* f = std::fopen (path.c_str(), "wb"))
            {
                for (size_t i = 0; i < n; ++i)
                {
                    std::fwrite (&left[i], sizeof (float), 1, f);
                    std::fwrite (&right[i], sizeof (float), 1, f);
                }
                std::fclose (f);
            }
        }
    }
    return 0;
}
