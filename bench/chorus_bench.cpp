#include "ChorusScenario.h"

#include <benchmark/benchmark.h>

// One second of the chorus alone: the sample step in a loop against the block form. The
// argument is the chorus setting (1 I, 2 II, 3 I+II).
static void runChorus (benchmark::State& state, bool steps)
{
    tavchorus::Scenario s ((float) state.range (0));
    for (auto _ : state)
        for (int done = 0; done < tavchorus::rate; done += tavchorus::block)
        {
            s.renderBlock (steps);
            benchmark::DoNotOptimize (s.left.data());
        }
    state.counters["frames/s"] = benchmark::Counter ((double) tavchorus::rate * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE (runChorus, steps, true)->Arg (1)->Arg (2)->Arg (3)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (runChorus, block, false)->Arg (1)->Arg (2)->Arg (3)->Unit (benchmark::kMicrosecond);
