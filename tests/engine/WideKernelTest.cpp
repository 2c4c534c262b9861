// The eight-lane kernel (AVX2) against the four-lane one: every factory preset through a
// phrase that spreads voices over both groups, starts and ends them inside blocks, steals
// them and uses the pedal, the wheels and the arpeggiator, on both paths, bit for bit.
#include "engine/WideKernel.h"
#include "engine/Engine.h"
#include "plugin/ParamTable.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

std::unique_ptr<tav::Engine> presetEngine (const tav::Preset& preset, bool wide, bool arp)
{
    auto e = std::make_unique<tav::Engine>();
    for (int i = 0; i < tav::numParams; ++i)
        e->settings[i] = tav::paramTable()[i].defaultValue;
    for (const auto& [id, value] : preset.params)
        e->settings[tav::paramIndex (id)] = value;
    // Each preset with its arpeggiator off and on, whatever the preset stores.
    e->settings[tav::paramIndex ("arp")] = arp ? 1.0f : 0.0f;
    e->allowWideKernel = wide;
    e->prepare (48000.0, 512);
    return e;
}

// The phrase: (block, event) pairs, the event played before the block renders.
void playStep (tav::Engine& e, int step)
{
    const int chord[] = { 48, 52, 55, 59, 62, 65, 69, 72, 76, 79 };
    switch (step % 12)
    {
        case 0:
            for (int i = 0; i < 6; ++i)
                e.noteOn (chord[i], 0.5f + 0.05f * (float) i);
            break;
        case 2:
            e.noteOff (52);
            e.noteOff (59);
            break;
        case 3:
            e.setSustain (true);
            e.noteOn (chord[6], 0.9f);
            e.noteOn (chord[7], 0.7f);
            break;
        case 5:
            e.noteOn (chord[8], 1.0f);
            e.noteOn (chord[9], 0.4f);
            e.pitchWheel = 0.4f;
            break; // steals
        case 6:
            e.modWheel = 0.8f;
            for (int n : chord)
                e.noteOff (n);
            break;
        case 8:
            e.setSustain (false);
            e.pitchWheel = 0.0f;
            break;
        case 9:
            e.noteOn (40, 0.6f);
            e.noteOn (84, 0.6f);
            break; // one voice in each group
        case 11:
            e.noteOff (40);
            e.noteOff (84);
            e.modWheel = 0.0f;
            break;
        default:
            break;
    }
}

TEST (WideKernel, EveryPresetRendersTheSameBitsOnBothPaths)
{
    if (! tav::wide::available())
        GTEST_SKIP() << "no eight-lane kernel on this processor or build (or TAVIK_NO_AVX2 is set)";

    const int blocks[] = { 256, 1, 512, 37, 128, 7, 300, 64, 200, 3 };
    for (const auto& preset : tav::presets())
        for (bool arp : { false, true })
        {
            auto four = presetEngine (preset, false, arp);
            auto eight = presetEngine (preset, true, arp);
            std::vector<float> l4 (512), r4 (512), l8 (512), r8 (512);
            int differing = 0, rendered = 0;
            for (int step = 0; step < 400 && differing == 0; ++step)
            {
                playStep (*four, step);
                playStep (*eight, step);
                const int n = blocks[step % 10];
                four->process (l4.data(), r4.data(), n);
                eight->process (l8.data(), r8.data(), n);
                rendered += n;
                for (int j = 0; j < n; ++j)
                    if (std::memcmp (&l4[(size_t) j], &l8[(size_t) j], sizeof (float)) != 0
                        || std::memcmp (&r4[(size_t) j], &r8[(size_t) j], sizeof (float)) != 0)
                        ++differing;
            }
            EXPECT_EQ (differing, 0) << preset.name << (arp ? ", arpeggiated" : "") << ", by sample " << rendered;
            EXPECT_GT (rendered, 48000);
            // The chords reach both groups (the arpeggiator plays one key at a time).
            if (! arp)
            {
                EXPECT_GT (eight->wideSamples, 1000) << preset.name;
            }
            EXPECT_EQ (four->wideSamples, 0);
        }
}

// Run by ctest a second time with TAVIK_NO_AVX2=1: then the four-lane path is the only one.
TEST (WideKernel, TheEnvironmentForcesTheFourLanePath)
{
    const char* off = std::getenv ("TAVIK_NO_AVX2");
    if (off == nullptr || *off == '\0')
        GTEST_SKIP() << "TAVIK_NO_AVX2 not set";
    EXPECT_FALSE (tav::wide::available());

    // And the engine plays on that path.
    auto e = presetEngine (tav::presets().front(), true, false);
    std::vector<float> l (256), r (256);
    float peak = 0.0f;
    for (int step = 0; step < 40; ++step)
    {
        playStep (*e, step);
        e->process (l.data(), r.data(), 256);
        for (float x : l)
            peak = std::max (peak, std::abs (x));
    }
    EXPECT_GT (peak, 0.01f);
}

} // namespace
