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
