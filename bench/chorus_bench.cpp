#include "engine/Chorus.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The chorus alone on one second of a loud tone at 48 kHz in 256-sample blocks: the
// sample step in a loop against the block form. The argument is the chorus setting
// (1 I, 2 II, 3 I+II).
namespace
{
struct ChorusBench
{
    tav::DelayLine line;
    tav::ChorusSetup setup;
    tav::ChorusState state { 0.0f, 0.0f, 0.0f, 0 };
    std::vector<float> mono, left, right;
    static constexpr int rate = 48000, block = 256;

    explicit ChorusBench (float setting)
        : mono (rate), left (block), right (block)
    {
        tav::prepareChorus (line, (float) rate);
        setup = tav::chorusSetup (setting, (float) rate, line);
        for (int j = 0; j < rate; ++j)
            mono[(size_t) j] = 0.8f * (float) std::sin (2.0 * M_PI * 220.0 * j / rate);
    }
};
} // namespace

static void BM_ChorusSteps (benchmark::State& s)
{
    ChorusBench b ((float) s.range (0));
    const auto length = (std::uint32_t) b.line.buffer.size();
    for (auto _ : s)
        for (int done = 0; done < ChorusBench::rate; done += ChorusBench::block)
        {
            for (int j = 0; j < ChorusBench::block; ++j)
                tav::chorusStep (b.setup, b.line.buffer.data(), length, b.state, 0.6f, b.mono[(size_t) (done + j)], b.left[(size_t) j],
                    b.right[(size_t) j]);
            benchmark::DoNotOptimize (b.left.data());
        }
    s.counters["frames/s"] = benchmark::Counter ((double) ChorusBench::rate * (double) s.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_ChorusSteps)->Arg (1)->Arg (2)->Arg (3)->Unit (benchmark::kMicrosecond);

static void BM_ChorusBlock (benchmark::State& s)
{
    ChorusBench b ((float) s.range (0));
    const auto length = (std::uint32_t) b.line.buffer.size();
    for (auto _ : s)
        for (int done = 0; done < ChorusBench::rate; done += ChorusBench::block)
        {
            tav::chorusBlock (b.setup, b.line.buffer.data(), length, b.state, 0.6f, b.mono.data() + done, b.left.data(), b.right.data(),
                ChorusBench::block);
            benchmark::DoNotOptimize (b.left.data());
        }
    s.counters["frames/s"] = benchmark::Counter ((double) ChorusBench::rate * (double) s.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_ChorusBlock)->Arg (1)->Arg (2)->Arg (3)->Unit (benchmark::kMicrosecond);
