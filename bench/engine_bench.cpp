#include "Scenarios.h"
#include "dsp/Lanes.h"
#include "engine/Engine.h"
#include "plugin/ParamTable.h"

#include <benchmark/benchmark.h>

#include <vector>

// Ten seconds of the engine at 48 kHz in 256-sample blocks, default settings.
static void BM_EngineTenSeconds (benchmark::State& state)
{
    constexpr int rate = 48000, block = 256, total = rate * 10;
    tav::Engine engine;
    for (int i = 0; i < tav::numParams; ++i)
        engine.settings[i] = tav::paramTable()[i].defaultValue;
    engine.prepare (rate, block);
    std::vector<float> left (block), right (block);

    for (auto _ : state)
        for (int done = 0; done < total; done += block)
            engine.process (left.data(), right.data(), block);

    state.counters["samples/s"] = benchmark::Counter ((double) total * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_EngineTenSeconds)->Unit (benchmark::kMillisecond);

// One second of a scenario of bench/Scenarios.h after a second of warm-up. Reports
// frames per second and the real-time factor (audio seconds per CPU second). wide: the
// eight-lane (AVX2) kernel where the processor has it; false keeps to the four-lane path.
static void runScenario (benchmark::State& state, const char* name, bool wide)
{
    const tav::dsp::ScopedFlushDenormals flush; // denormals flushed, as in the processor
    constexpr int rate = 48000, block = 256;
    auto engine = tavbench::makeScenario (name, block, wide);
    std::vector<float> left (block), right (block);
    for (int done = 0; done < rate; done += block)
        engine->process (left.data(), right.data(), block);

    for (auto _ : state)
    {
        for (int done = 0; done < rate; done += block)
            engine->process (left.data(), right.data(), block);
        benchmark::DoNotOptimize (left.data());
    }

    const double frames = (double) rate * (double) state.iterations();
    state.counters["frames/s"] = benchmark::Counter (frames, benchmark::Counter::kIsRate);
    state.counters["realtime x"] = benchmark::Counter (frames / rate, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE (runScenario, idle, "idle", true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, one_voice, "one", true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, one_voice_grouped, "one-grouped", true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, eight_voices, "eight", true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, eight_voices_arp, "eight-arp", true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, eight_voices_echo_reverb, "eight-fx", true)->Unit (benchmark::kMillisecond);
// The same on the four-lane path (SSE2 on x86-64, NEON on arm64), which processors
// without AVX2 take.
BENCHMARK_CAPTURE (runScenario, one_voice_four_lanes, "one", false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, eight_voices_four_lanes, "eight", false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (runScenario, eight_voices_echo_reverb_four_lanes, "eight-fx", false)->Unit (benchmark::kMillisecond);
