// The built LV2 bundle in lilv against the engine driven directly, without the framework:
// cheap enough to run wherever the JUCE-free tree is tested, the arm64 build under the
// emulator among them, so every run loads the bundle of that machine through a real host
// library.

#include "dsp/Lanes.h"
#include "engine/Engine.h"
#include "presets/Presets.h"
#include "tests/lv2/Lv2TestHost.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

// A lilv world that knows only the bundle just built, so that an installed copy (perhaps of
// another architecture) cannot stand in for it.
struct World
{
    World()
    {
        world = lilv_world_new();
        LilvNode* bundle = lilv_new_file_uri (world, nullptr, TAVIK_LV2_BUNDLE "/");
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);
        LilvNode* uri = lilv_new_uri (world, TAVIK_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
    }

    ~World() { lilv_world_free (world); }

    World (const World&) = delete;
    World& operator= (const World&) = delete;

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

std::unique_ptr<tavlv2::Instance> load (const World& w, double rate, int maxBlock)
{
    auto lilvInstance = std::make_shared<LilvInstance*> (nullptr);
    auto instance = std::make_unique<tavlv2::Instance> (
        maxBlock,
        [&w, rate, lilvInstance] (const LV2_Feature* const* features)
        {
            *lilvInstance = lilv_plugin_instantiate (w.plugin, rate, features);
            if (*lilvInstance == nullptr)
                return std::make_pair<const LV2_Descriptor*, LV2_Handle> (nullptr, nullptr);
            return std::make_pair (lilv_instance_get_descriptor (*lilvInstance), lilv_instance_get_handle (*lilvInstance));
        },
        [lilvInstance]
        {
            if (*lilvInstance != nullptr)
                lilv_instance_free (*lilvInstance);
        });
    if (instance->handle != nullptr)
        instance->activate();
    return instance;
}

// Applies a factory preset as a host does: lilv reads it from the bundle and sets the ports
// it names by symbol, and hands the rest of its state to the plug-in.
void applyPreset (const World& w, tavlv2::Instance& plugin, int program)
{
    const auto uri = std::string (TAVIK_LV2_URI) + ":preset" + std::to_string (program + 1);
    LilvNode* node = lilv_new_uri (w.world, uri.c_str());
    lilv_world_load_resource (w.world, node);
    LilvState* state = lilv_state_new_from_world (w.world, &plugin.features->urids.map, node);
    lilv_node_free (node);
    ASSERT_NE (state, nullptr) << uri;

    LilvInstance shim { plugin.descriptor, plugin.handle, nullptr };
    lilv_state_restore (
        state, &shim,
        [] (const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type)
        {
            auto& p = *static_cast<tavlv2::Instance*> (userData);
            const int index = tav::paramIndex (symbol);
            if (index >= 0 && size == sizeof (float) && type == p.features->urids.id (LV2_ATOM__Float))
                p.controls[(std::size_t) index] = *static_cast<const float*> (value);
        },
        &plugin, 0, plugin.features->list);
    lilv_state_free (state);
}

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
    World w;
    ASSERT_NE (w.plugin, nullptr) << "the bundle does not describe " TAVIK_LV2_URI;
    ASSERT_EQ (lilv_plugin_get_num_ports (w.plugin), (uint32_t) tav::lv2::numPorts);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_STREQ (lilv_node_as_string (lilv_port_get_symbol (w.plugin, lilv_plugin_get_port_by_index (w.plugin, (uint32_t) i))),
                      tav::paramTable()[i].id);
}

TEST (LilvEngine, RendersThePhraseAsTheEngineDoes)
{
    struct Case
    {
        int program; // -1: every parameter at its default
        std::vector<std::pair<const char*, float>> edits;
        double rate;
        int block;
    };
    const Case cases[] {
        { -1, {}, 48000.0, 256 },
        { 16, { { "cutoff", 1500.0f }, { "chorus", 3.0f } }, 44100.0, 512 },
        { 31, { { "rmix", 0.5f }, { "dmix", 0.4f } }, 96000.0, 1024 },
    };

    World w;
    ASSERT_NE (w.plugin, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("program " + std::to_string (c.program) + " at " + std::to_string (c.rate));
        auto plugin = load (w, c.rate, c.block);
        ASSERT_NE (plugin->handle, nullptr);

        if (c.program >= 0)
        {
            applyPreset (w, *plugin, c.program);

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
    }
}

} // namespace
