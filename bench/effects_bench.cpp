// Speed of the echo, the reverb, the whole instrument with every effect on, and the idle
// instrument, in frames per second and as a real-time factor at 48 kHz.
#include "EffectsScenarios.h"

#include "dsp/Lanes.h"

#include <benchmark/benchmark.h>

static void BM_Effects (benchmark::State& state, const char* name)
{
    const tav::dsp::ScopedFlushDenormals ftz; // the processor renders with denormals flushed
    auto s = tavfx::makeScenario (name);
    for (int i = 0; i < (int) tavfx::rate / tavfx::block; ++i) // one second to settle
        s->renderBlock();

    for (auto _ : state)
    {
        s->renderBlock();
        benchmark::DoNotOptimize (s->left.data());
        benchmark::ClobberMemory();
    }
    const double frames = (double) state.iterations() * tavfx::block;
    state.counters["frames/s"] = benchmark::Counter (frames, benchmark::Counter::kIsRate);
    state.counters["realtime x"] = benchmark::Counter (frames / tavfx::rate, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE (BM_Effects, echo, "echo");
BENCHMARK_CAPTURE (BM_Effects, reverb, "reverb");
BENCHMARK_CAPTURE (BM_Effects, echo_idle, "echo-idle");
BENCHMARK_CAPTURE (BM_Effects, reverb_idle, "reverb-idle");
BENCHMARK_CAPTURE (BM_Effects, full_chain, "full");
BENCHMARK_CAPTURE (BM_Effects, idle_instrument, "idle");
