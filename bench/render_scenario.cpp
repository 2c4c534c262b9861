// Renders a fixed number of frames of one scenario, for counting instructions:
//   tavik_bench_scenario <scenario> <frames>
// Only renderFrames is meant to be measured (callgrind --toggle-collect).
#include "Scenarios.h"
#include "dsp/Lanes.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

// Kept out of line so that a profiler can count exactly this call.
__attribute__ ((noinline)) float renderFrames (tav::Engine& e, int frames, float* l, float* r, int block)
{
    float sum = 0.0f;
    for (int done = 0; done < frames; done += block)
    {
        const int n = frames - done < block ? frames - done : block;
        e.process (l, r, n);
        sum += l[0] + r[n - 1];
    }
    return sum;
}

int main (int argc, char** argv)
{
    if (argc < 3 || std::atoi (argv[2]) <= 0)
    {
        std::fprintf (stderr, "usage: tavik_bench_scenario <scenario> <frames>\n");
        return 2;
    }
    // The processor renders with denormals flushed to zero; so does this.
    const tav::dsp::ScopedFlushDenormals flush;

    constexpr int block = 256;
    auto e = tavbench::makeScenario (argv[1], block);
    if (e == nullptr)
    {
        std::fprintf (stderr, "unknown scenario: %s\n", argv[1]);
        return 2;
    }
    // Let the notes reach their sustain so the count is of the steady state.
    std::vector<float> l (block), r (block);
    renderFrames (*e, 48000, l.data(), r.data(), block);
    const float sum = renderFrames (*e, std::atoi (argv[2]), l.data(), r.data(), block);
    std::printf ("%s %d frames, checksum %g\n", argv[1], std::atoi (argv[2]), (double) sum);
    return 0;
}
