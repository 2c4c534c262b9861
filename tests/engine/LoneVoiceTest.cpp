// A voice sounding alone, four of its samples at a time, against the same voice rendered
// in a group of four lanes, bit for bit: every factory preset, as stored and pushed into
// the other modes (GATE amplifier, pulse width by the envelope, glide, high-pass, noise
// and sub), through a phrase of single notes that overlap, glide, end inside blocks, hang
// on the pedal and meet moving controls and wheels, in blocks of odd lengths.
#include "engine/Engine.h"
#include "plugin/ParamTable.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{

void set (tav::Engine& e, const char* id, float value) { e.settings[tav::paramIndex (id)] = value; }

std::unique_ptr<tav::Engine> presetEngine (const tav::Preset& preset, bool lone, bool arp, bool otherModes,
    double rate)
{
    auto e = std::make_unique<tav::Engine>();
    for (int i = 0; i < tav::numParams; ++i)
        e->settings[i] = tav::paramTable()[i].defaultValue;
    for (const auto& [id, value] : preset.params)
        e->settings[tav::paramIndex (id)] = value;
    set (*e, "arp", arp ? 1.0f : 0.0f);
    if (otherModes)
    {
        set (*e, "vca", 1.0f);
        set (*e, "pwmsrc", 2.0f);
        set (*e, "glide", 0.08f);
        set (*e, "hpf", 0.4f);
        set (*e, "noise", 0.3f);
        set (*e, "sub", 0.6f);
    }
    e->loneVoicePath = lone;
    e->prepare (rate, 512);
    return e;
}

// The phrase: the event played before a block renders.
void playStep (tav::Engine& e, int step)
{
    switch (step % 16)
    {
        case 0:
            e.noteOn (60, 0.8f);
            break;
        case 2:
            e.noteOn (67, 0.5f);
            break; // two voices for a moment
        case 3:
            e.noteOff (60);
            break;
        case 5:
            // Moving controls: the smoothers glide within the next blocks.
            set (e, "cutoff", e.settings[tav::paramIndex ("cutoff")] * 0.5f);
            set (e, "reso", 0.8f);
            set (e, "pwm", 0.7f);
            break;
        case 6:
            e.noteOff (67);
            break; // released, ends inside a later block
        case 8:
            e.pitchWheel = 0.5f;
            e.modWheel = 0.6f;
            e.noteOn (48, 1.0f);
            break;
        case 9:
            e.setSustain (true);
            e.noteOff (48);
            break;
        case 11:
            e.setSustain (false);
            break;
        case 12:
            set (e, "cutoff", e.settings[tav::paramIndex ("cutoff")] * 2.0f);
            set (e, "hpf", 0.2f);
            e.pitchWheel = 0.0f;
            e.modWheel = 0.0f;
            break;
        case 13:
            e.noteOn (72, 0.3f);
            break;
        case 15:
            e.noteOff (72);
            break;
        default:
            break;
    }
}

struct Case
{
    bool arp, otherModes;
    double rate;
};

TEST (LoneVoice, EveryPresetRendersTheSameBitsAsInAGroupOfFour)
{
    // Each step of the phrase lasts about 2400 samples, rendered in blocks of these lengths.
    const int blocks[] = { 256, 1, 512, 37, 128, 7, 300, 64, 200, 3, 5, 2 };
    const Case cases[] = { { false, false, 48000.0 }, { true, false, 48000.0 }, { false, true, 44100.0 },
        { true, true, 96000.0 } };
    std::int64_t loneTotal = 0, renderedTotal = 0;
    for (const Case& c : cases)
        for (const auto& preset : tav::presets())
        {
            auto group = presetEngine (preset, false, c.arp, c.otherModes, c.rate);
            auto lone = presetEngine (preset, true, c.arp, c.otherModes, c.rate);
            std::vector<float> l1 (512), r1 (512), l2 (512), r2 (512);
            int differing = 0, rendered = 0, block = 0;
            for (int step = 0; step < 16 && differing == 0; ++step)
            {
                playStep (*group, step);
                playStep (*lone, step);
                for (int inStep = 0; inStep < 2400 && differing == 0; ++block)
                {
                    const int n = blocks[block % 12];
                    group->process (l1.data(), r1.data(), n);
                    lone->process (l2.data(), r2.data(), n);
                    inStep += n;
                    rendered += n;
                    for (int j = 0; j < n; ++j)
                        if (std::memcmp (&l1[(size_t) j], &l2[(size_t) j], sizeof (float)) != 0
                            || std::memcmp (&r1[(size_t) j], &r2[(size_t) j], sizeof (float)) != 0)
                            ++differing;
                }
            }
            EXPECT_EQ (differing, 0) << preset.name << (c.arp ? ", arpeggiated" : "")
                                     << (c.otherModes ? ", other modes" : "") << ", by sample " << rendered;
            EXPECT_EQ (group->loneSamples, 0);
            loneTotal += lone->loneSamples;
            renderedTotal += rendered;
        }
    // Long releases keep several voices sounding in some presets; the phrase still leaves
    // one voice alone for much of the time.
    EXPECT_GT (loneTotal, renderedTotal / 5);
}

// A voice whose output turns into not-a-number inside a block stops every voice from the
// next sample on, as it does in a group of four: a sustain level that is not a number
// makes the level one as soon as the attack ends, which the attack time moves around
// inside the block.
TEST (LoneVoice, TheGuardStopsAVoiceThatIsNotANumberWhereTheGroupDoes)
{
    for (float attack : { 0.0005f, 0.001f, 0.002f, 0.004f })
    {
        auto group = presetEngine (tav::presets()[0], false, false, false, 48000.0);
        auto lone = presetEngine (tav::presets()[0], true, false, false, 48000.0);
        std::vector<float> l1 (512), r1 (512), l2 (512), r2 (512);
        for (auto* e : { group.get(), lone.get() })
        {
            set (*e, "ea", attack);
            set (*e, "es", std::numeric_limits<float>::quiet_NaN());
            e->noteOn (60, 0.8f);
        }
        group->process (l1.data(), r1.data(), 512);
        lone->process (l2.data(), r2.data(), 512);
        EXPECT_EQ (std::memcmp (l1.data(), l2.data(), 512 * sizeof (float)), 0) << attack;
        EXPECT_EQ (std::memcmp (r1.data(), r2.data(), 512 * sizeof (float)), 0) << attack;
        EXPECT_GT (lone->loneSamples, 0);
        // The voice sounded, then fell silent, and nothing not finite came out.
        EXPECT_NE (l2[10], 0.0f) << attack;
        EXPECT_EQ (l2[511], 0.0f) << attack;
        for (float x : l2)
            EXPECT_TRUE (std::isfinite (x)) << attack;
        for (const auto& v : lone->voices)
            EXPECT_FALSE (v.active) << attack;
        // The stopped voice's phase, noise and drift stand where the group left them.
        for (auto* e : { group.get(), lone.get() })
        {
            set (*e, "es", 0.7f);
            e->noteOn (60, 0.8f);
        }
        group->process (l1.data(), r1.data(), 512);
        lone->process (l2.data(), r2.data(), 512);
        EXPECT_EQ (std::memcmp (l1.data(), l2.data(), 512 * sizeof (float)), 0) << attack;
    }
}

// A note held long enough for glide, fade-in, gate and envelope to come to rest, then
// let go: the same bits as in a group of four, in each amplifier mode, with and without
// glide and the LFO's fade-in, in calls of every length (a call may start at rest or
// before it, and the release may fall on a call's first sample or inside it).
TEST (LoneVoice, ANoteHeldUntilItRestsAndLetGoRendersTheSameBits)
{
    struct Rest
    {
        float vca, glide, ldelay, es;
    };
    const Rest cases[] = { { 0.0f, 0.0f, 0.0f, 0.7f }, { 1.0f, 0.0f, 0.0f, 0.7f }, { 0.0f, 0.05f, 0.5f, 0.4f },
        { 1.0f, 0.05f, 0.5f, 1.0f }, { 0.0f, 0.0f, 0.0f, 0.0f } };
    const int blocks[] = { 256, 1, 4, 511, 3, 64, 17 };
    for (const Rest& c : cases)
    {
        auto group = presetEngine (tav::presets()[0], false, false, false, 48000.0);
        auto lone = presetEngine (tav::presets()[0], true, false, false, 48000.0);
        std::vector<float> l1 (512), r1 (512), l2 (512), r2 (512);
        for (auto* e : { group.get(), lone.get() })
        {
            set (*e, "vca", c.vca);
            set (*e, "glide", c.glide);
            set (*e, "ldelay", c.ldelay);
            set (*e, "es", c.es);
            set (*e, "ea", 0.01f);
            set (*e, "ed", 0.05f);
            set (*e, "er", 0.2f);
            e->noteOn (40, 0.9f); // the glide starts from here
            e->noteOff (40);
            e->noteOn (52, 0.9f);
        }
        int differing = 0, rendered = 0;
        bool held = true;
        // Three seconds held, one and a half let go.
        for (int block = 0; rendered < 216000; ++block)
        {
            if (held && rendered >= 144000)
            {
                for (auto* e : { group.get(), lone.get() })
                    e->noteOff (52);
                held = false;
            }
            const int n = blocks[block % 7];
            group->process (l1.data(), r1.data(), n);
            lone->process (l2.data(), r2.data(), n);
            rendered += n;
            for (int j = 0; j < n; ++j)
                if (std::memcmp (&l1[(size_t) j], &l2[(size_t) j], sizeof (float)) != 0)
                    ++differing;
        }
        EXPECT_EQ (differing, 0) << "vca " << c.vca << ", glide " << c.glide << ", fade-in " << c.ldelay
                                 << ", sustain " << c.es;
        EXPECT_GT (lone->loneSamples, 100000);
        // The voice ended in both.
        for (auto* e : { group.get(), lone.get() })
            for (const auto& v : e->voices)
                EXPECT_FALSE (v.active);
    }
}

} // namespace
