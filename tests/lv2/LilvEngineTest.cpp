// The built LV2 bundle in lilv against the engine driven directly, without the framework:
// cheap enough to run wherever the JUCE-free tree is tested, the arm64 build under the
// emulator among them, so every run loads the bundle of that machine through a real host
// library.

#include "dsp/Lanes.h"
#include "engine/Engine.h"
#include "presets/Presets.h"
#include "tests/lv2/BundleWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

struct Note
{
    int frame;
    int note;
    int velocity; // 0: note-off
};

// A chord built note by note inside blocks, one note lifted, another added, all released.
std::vector<Note> phrase (double rate)
{
    auto at = [rate] (double seconds) { return (int) std::lround (seconds * rate); };
    return { { at (0.0), 48, 100 }, { at (0.051), 55, 80 }, { at (0.1003), 60, 127 }, { at (0.45), 55, 0 },
             { at (0.5), 67, 50 }, { at (0.65), 48, 0 }, { at (0.65), 60, 0 }, { at (0.7), 67, 0 } };
}

constexpr double phraseSeconds = 0.9;

struct Audio
{
    std::vector<float> left, right;
    float peak = 0.0f;
};

Audio renderHosted (tavlv2::Instance& plugin, double rate, int block)
{
    const int total = (int) (phraseSeconds * rate);
    const auto notes = phrase (rate);
    Audio out;

    for (int start = 0; start < total; start += block)
    {
        const int n = std::min (block, total - start);
        for (const auto& e : notes)
            if (e.frame >= start && e.frame < start + n)
                plugin.events.midi (e.frame - start, e.velocity > 0 ? 0x90 : 0x80, (std::uint8_t) e.note, (std::uint8_t) e.velocity);
        plugin.run ((std::uint32_t) n);
        out.left.insert (out.left.end(), plugin.left.begin(), plugin.left.begin() + n);
        out.right.insert (out.right.end(), plugin.right.begin(), plugin.right.begin() + n);
    }
    out.peak = plugin.peak;
    return out;
}

// The same phrase straight into the engine: the same settings, and each stretch between
// events rendered by one call, as a host's run() splits its block at the events.
Audio renderDirect (const float* settings, double rate, int block)
{
    const int total = (int) (phraseSeconds * rate);
    const auto notes = phrase (rate);

    tav::Engine engine;
    engine.prepare (rate, block);
    for (int i = 0; i < tav::numParams; ++i)
        engine.settings[i] = settings[i];

    Audio out;
    out.left.assign ((std::size_t) total, 0.0f);
    out.right.assign ((std::size_t) total, 0.0f);

    for (int start = 0; start < total; start += block)
    {
        const int end = std::min (block, total - start) + start;
        tav::dsp::ScopedFlushDenormals flush;
        int done = start;
        auto renderTo = [&] (int frame)
        {
            if (frame > done)
                engine.process (out.left.data() + done, out.right.data() + done, frame - done);
            done = std::max (done, frame);
        };

        for (const auto& e : notes)
        {
            if (e.frame < start || e.frame >= end)
                continue;
            renderTo (e.frame);
            if (e.velocity > 0)
                engine.noteOn (e.note, (float) e.velocity / 127.0f);
            else
                engine.noteOff (e.note);
        }
        renderTo (end);
    }
    out.peak = engine.peak;
    return out;
}

float maxDifference (const Audio& a, const Audio& b)
{
    float d = 0.0f;
    for (std::size_t i = 0; i < a.left.size(); ++i)
        d = std::max ({ d, std::abs (a.left[i] - b.left[i]), std::abs (a.right[i] - b.right[i]) });
    return d;
}

double rms (const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x)
        sum += (double) v * v;
    return x.empty() ? 0.0 : std::sqrt (sum / (double) x.size());
}

TEST (LilvEngine, TheBundleIsFoundWithItsPortsInTableOrder)
{
    tavlv2::BundleWorld w;
    ASSERT_NE (w.plugin, nullptr) << "the bundle does not describe " TAVIK_LV2_URI;
    ASSERT_EQ (lilv_plugin_get_num_ports (w.plugin), (uint32_t) tav::lv2::numPorts);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_STREQ (lilv_node_as_string (lilv_port_get_symbol (w.plugin, lilv_plugin_get_port_by_index (w.plugin, (uint32_t) i))),
                      tav::paramTable()[i].id);
}

TEST (LilvEngine, RendersThePhraseAsTheEngineDoes)
{
    const tavlv2::RenderCase cases[] {
        { -1, {}, 48000.0, 256 },
        { 16, { { "cutoff", 1500.0f }, { "chorus", 3.0f } }, 44100.0, 512 },
        { 31, { { "rmix", 0.5f }, { "dmix", 0.4f } }, 96000.0, 1024 },
    };

    tavlv2::BundleWorld w;
    ASSERT_NE (w.plugin, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("program " + std::to_string (c.program) + " at " + std::to_string (c.rate));
        auto plugin = w.load (c.rate, c.block);
        ASSERT_NE (plugin->handle, nullptr);

        if (c.program >= 0)
        {
            ASSERT_TRUE (w.applyPreset (*plugin, c.program));

            // The preset's ports carry the bank's values.
            const auto& bank = tav::presets()[(std::size_t) c.program];
            for (const auto& [id, v] : bank.params)
            {
                const auto& row = tav::paramTable()[tav::paramIndex (id)];
                EXPECT_NEAR (plugin->controls[(std::size_t) tav::paramIndex (id)], v, 1e-5f * (row.maxValue - row.minValue)) << id;
            }
        }
        for (const auto& [id, v] : c.edits)
            plugin->set (id, v);

        const auto hosted = renderHosted (*plugin, c.rate, c.block);
        const auto direct = renderDirect (plugin->controls.data(), c.rate, c.block);

        ASSERT_EQ (hosted.left.size(), direct.left.size());
        const bool finite = std::all_of (hosted.left.begin(), hosted.left.end(), [] (float v) { return std::isfinite (v); })
                            && std::all_of (hosted.right.begin(), hosted.right.end(), [] (float v) { return std::isfinite (v); });
        EXPECT_TRUE (finite);
        EXPECT_GT (rms (hosted.left), 1e-3) << "the phrase must be heard";
        EXPECT_GT (rms (hosted.right), 1e-3) << "the phrase must be heard";
        // The same code on the same machine: the same bits.
        EXPECT_EQ (maxDifference (hosted, direct), 0.0f);
        EXPECT_EQ (hosted.peak, direct.peak);
        // The program port names the preset the host loaded, for the editor's program box.
        EXPECT_EQ (plugin->program, (float) std::max (c.program, 0));
    }
}

} // namespace
