// The eight-voice paths against four voices at a time, one group after the other: the
// eight-lane kernel (AVX2) and the two groups paired in one pass. Every factory preset
// goes through a phrase that spreads voices over both groups, starts and ends them inside
// blocks, steals them and uses the pedal, the wheels and the arpeggiator, bit for bit.
#include "engine/WideKernel.h"
#include "engine/Engine.h"
#include "plugin/ParamTable.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

enum class Path
{
    groups, // one group of four after the other
    paired, // both groups in one pass of paired four-lane vectors
    wide    // the eight-lane kernel where the processor has it, else paired (as shipped)
};

std::unique_ptr<tav::Engine> presetEngine (const tav::Preset& preset, Path path, bool arp)
{
    auto e = std::make_unique<tav::Engine>();
    for (int i = 0; i < tav::numParams; ++i)
        e->settings[i] = tav::paramTable()[i].defaultValue;
    for (const auto& [id, value] : preset.params)
        e->settings[tav::paramIndex (id)] = value;
    // Each preset with its arpeggiator off and on, whatever the preset stores.
    e->settings[tav::paramIndex ("arp")] = arp ? 1.0f : 0.0f;
    e->allowWideKernel = path == Path::wide;
    e->pairedGroups = path != Path::groups; // as shipped: the eight-lane kernel first, where it exists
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

// Renders every preset on the given path and on the group-by-group path and counts the
// samples that differ in any bit; checks that the path ran.
void compareWithGroups (Path path)
{
    const int blocks[] = { 256, 1, 512, 37, 128, 7, 300, 64, 200, 3 };
    for (const auto& preset : tav::presets())
        for (bool arp : { false, true })
        {
            auto groups = presetEngine (preset, Path::groups, arp);
            auto other = presetEngine (preset, path, arp);
            std::vector<float> l1 (512), r1 (512), l2 (512), r2 (512);
            int differing = 0, rendered = 0;
            for (int step = 0; step < 400 && differing == 0; ++step)
            {
                playStep (*groups, step);
                playStep (*other, step);
                const int n = blocks[step % 10];
                groups->process (l1.data(), r1.data(), n);
                other->process (l2.data(), r2.data(), n);
                rendered += n;
                for (int j = 0; j < n; ++j)
                    if (std::memcmp (&l1[(size_t) j], &l2[(size_t) j], sizeof (float)) != 0
                        || std::memcmp (&r1[(size_t) j], &r2[(size_t) j], sizeof (float)) != 0)
                        ++differing;
            }
            EXPECT_EQ (differing, 0) << preset.name << (arp ? ", arpeggiated" : "") << ", by sample " << rendered;
            EXPECT_GT (rendered, 48000);
            EXPECT_EQ (groups->wideSamples + groups->pairedSamples, 0);
            // The chords reach both groups (the arpeggiator plays one key at a time).
            if (! arp)
            {
                EXPECT_GT (path == Path::wide ? other->wideSamples : other->pairedSamples, 1000) << preset.name;
            }
        }
}

TEST (WideKernel, EveryPresetRendersTheSameBitsOnTheEightLanePath)
{
    if (! tav::wide::available())
        GTEST_SKIP() << "no eight-lane kernel on this processor or build (or TAVIK_NO_AVX2 is set)";
    compareWithGroups (Path::wide);
}

TEST (WideKernel, EveryPresetRendersTheSameBitsWithTheGroupsPaired)
{
    compareWithGroups (Path::paired);
}

// Run by ctest a second time with TAVIK_NO_AVX2=1: then the four-lane path is the only one.
TEST (WideKernel, TheEnvironmentForcesTheFourLanePath)
{
    const char* off = std::getenv ("TAVIK_NO_AVX2");
    if (off == nullptr || *off == '\0')
        GTEST_SKIP() << "TAVIK_NO_AVX2 not set";
    EXPECT_FALSE (tav::wide::available());

    // And the engine plays on that path.
    auto e = presetEngine (tav::presets().front(), Path::wide, false);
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
    EXPECT_EQ (e->wideSamples, 0);
    EXPECT_GT (e->pairedSamples, 0); // the four-lane machines' way of rendering both groups
}

} // namespace

namespace
{

// Voices that sound in both groups but number four or fewer move into one group: no
// eight-voice pass is needed for them.
TEST (WideKernel, AFewVoicesShareOneGroup)
{
    auto e = presetEngine (tav::presets().front(), Path::wide, false);
    e->settings[tav::paramIndex ("er")] = 0.001f; // releases end at once
    const int chord[] = { 48, 50, 52, 53, 55, 57, 59, 60 };
    for (int note : chord)
        e->noteOn (note, 0.8f);
    std::vector<float> l (256), r (256);
    e->process (l.data(), r.data(), 256);
    const auto eightBefore = e->wideSamples + e->pairedSamples;
    EXPECT_GT (eightBefore, 0);

    // Keep voices 1 and 6 (50 and 59): one in each group.
    for (int note : chord)
        if (note != 50 && note != 59)
            e->noteOff (note);
    for (int i = 0; i < 20; ++i)
        e->process (l.data(), r.data(), 256);
    ASSERT_TRUE (e->voices[1].active && e->voices[6].active);
    ASSERT_EQ (std::count_if (std::begin (e->voices), std::end (e->voices), [] (const tav::Voice& v)
                   { return v.active; }),
        2);

    const auto eightAfter = e->wideSamples + e->pairedSamples;
    e->process (l.data(), r.data(), 256);
    EXPECT_EQ (e->wideSamples + e->pairedSamples, eightAfter);
    float peak = 0.0f;
    for (float x : l)
        peak = std::max (peak, std::abs (x));
    EXPECT_GT (peak, 0.01f);
}

} // namespace
