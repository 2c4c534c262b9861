// Renders a fixed number of frames of the chorus alone, for counting instructions with
// callgrind (bench/instructions.sh chorus):
//   tavik_bench_chorus_scenario <steps|block>-<setting> <frames>
#include "ChorusScenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Kept out of line so that a profiler can count exactly this call.
__attribute__ ((noinline)) float renderChorusFrames (tavchorus::Scenario& s, bool steps, long frames)
{
    float sum = 0.0f;
    for (long done = 0; done < frames; done += tavchorus::block)
    {
        s.renderBlock (steps);
        sum += s.left[0] + s.right[tavchorus::block - 1];
    }
    return sum;
}

int main (int argc, char** argv)
{
    const bool steps = argc >= 3 && std::strncmp (argv[1], "steps-", 6) == 0;
    const bool block = argc >= 3 && std::strncmp (argv[1], "block-", 6) == 0;
    const float setting = steps || block ? (float) std::atof (argv[1] + 6) : 0.0f;
    if (! (steps || block) || setting < 1.0f || setting > 3.0f || std::atol (argv[2]) <= 0)
    {
        std::fprintf (stderr, "usage: tavik_bench_chorus_scenario <steps|block>-<1|2|3> <frames>\n");
        return 2;
    }
    tavchorus::Scenario s (setting);
    renderChorusFrames (s, steps, tavchorus::rate); // one second to fill the line
    const float sum = renderChorusFrames (s, steps, std::atol (argv[2]));
    std::printf ("%s %ld frames, checksum %g\n", argv[1], std::atol (argv[2]), (double) sum);
    return 0;
}
