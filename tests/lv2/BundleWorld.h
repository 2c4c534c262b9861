#pragma once

// The built LV2 bundle as a host sees it through lilv, the library most LV2 hosts are built
// on: a world that knows the LV2 specifications and only this bundle (an installed copy,
// perhaps of another architecture, must not stand in for it), the plug-in instantiated
// from it, and its presets and saved states applied as lilv applies them.

#include "tests/lv2/Lv2TestHost.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavlv2
{

// One setting a test phrase is played with: a factory program (or none), a few parameters
// changed after it, and the host's rate and block length.
struct RenderCase
{
    int program; // -1: every parameter at its default
    std::vector<std::pair<const char*, float>> edits;
    double rate;
    int block;
};

class BundleWorld
{
public:
    BundleWorld()
    {
        world = lilv_world_new();
        lilv_world_load_specifications (world);
        lilv_world_load_plugin_classes (world);
        LilvNode* bundle = lilv_new_file_uri (world, nullptr, TAVIK_LV2_BUNDLE "/");
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);
        LilvNode* uri = lilv_new_uri (world, TAVIK_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
    }

    ~BundleWorld()
    {
        nodes.clear(); // nodes refer to the world
        lilv_world_free (world);
    }

    BundleWorld (const BundleWorld&) = delete;
    BundleWorld& operator= (const BundleWorld&) = delete;

    // A URI node that lives as long as the world.
    LilvNode* node (const char* uri) { return nodes.emplace_back (lilv_new_uri (world, uri), lilv_node_free).get(); }

    // The bundle's plug-in, instantiated by lilv, with its ports connected and activated;
    // its handle is null when lilv could not instantiate it.
    std::unique_ptr<Instance> load (double rate, int maxBlock) const
    {
        auto lilvInstance = std::make_shared<LilvInstance*> (nullptr);
        auto instance = std::make_unique<Instance> (
            maxBlock,
            [this, rate, lilvInstance] (const LV2_Feature* const* features)
            {
                *lilvInstance = lilv_plugin_instantiate (plugin, rate, features);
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

    // lilv's way of applying a preset or a saved state: the ports it names, by symbol, and
    // the rest through the plug-in's state interface.
    static void restore (const LilvState* state, Instance& instance)
    {
        // lilv restores through a LilvInstance; ours wraps the same descriptor and handle.
        LilvInstance shim { instance.descriptor, instance.handle, nullptr };
        lilv_state_restore (state, &shim, setPortBySymbol, &instance, 0, instance.features->list);
    }

    // Applies bank entry `program` as a host applies a preset; false if the bundle lacks it.
    bool applyPreset (Instance& instance, int program) const
    {
        const auto uri = std::string (TAVIK_LV2_URI) + ":preset" + std::to_string (program + 1);
        LilvNode* node = lilv_new_uri (world, uri.c_str());
        lilv_world_load_resource (world, node);
        LilvState* state = lilv_state_new_from_world (world, &instance.features->urids.map, node);
        lilv_node_free (node);
        if (state == nullptr)
            return false;
        restore (state, instance);
        lilv_state_free (state);
        return true;
    }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;

private:
    std::vector<std::unique_ptr<LilvNode, void (*) (LilvNode*)>> nodes;

    static void setPortBySymbol (const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type)
    {
        auto& p = *static_cast<Instance*> (userData);
        const int index = tav::paramIndex (symbol);
        if (index >= 0 && size == sizeof (float) && type == p.features->urids.id (LV2_ATOM__Float))
            p.controls[(std::size_t) index] = *static_cast<const float*> (value);
    }
};

} // namespace tavlv2
