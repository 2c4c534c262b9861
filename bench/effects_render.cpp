// Renders a fixed number of frames of one effects scenario, for counting instructions
// with callgrind (bench/instructions.sh effects):
//   tavik_bench_effects_scenario <scenario> <frames>
#include "EffectsScenarios.h"

#include "dsp/Lanes.h"

#include <cstdio>
#include <cstdlib>

// Kept out of line so that a profiler can count exactly this call.
__attribute__ ((noinline)) float renderEffectFrames (tavfx::Scenario& s, long frames)
{
    float sum = 0.0f;
    for (long done = 0; done < frames; done += tavfx::block)
    {
        s.renderBlock();
        sum += s.left[0] + s.right[tavfx::block - 1];
    }
    return sum;
}

int main (int argc, char** argv)
{
    if (argc < 3 || std::atol (argv[2]) <= 0)
    {
        std::fprintf (stderr, "usage: tavik_bench_effects_scenario <scenario> <frames>\n");
        return 2;
    }
    const tav::dsp::ScopedFlushDenormals ftz; // the processor renders with denormals flushed
    auto s = tavfx::makeScenario (argv[1]);
    if (s == nullptr)
    {
        std::fprintf (stderr, "unknown scenario: %s\n", argv[1]);
        return 2;
    }
    renderEffectFrames (*s, (long) tavfx::rate); // one second to settle
    const float sum = renderEffectFrames (*s, std::atol (argv[2]));
    std::printf ("%s %ld frames, checksum %g\n", argv[1], std::atol (argv[2]), (double) sum);
    return 0;
}
