// The player's own settings in the CLAP plug-in: the controller map a state carries and the
// default map new instances start with, driving parameters from MIDI controllers; the presets
// a host indexes through the discovery factory and loads through the preset-load extension.
//
// Every test runs against a data folder of its own ($XDG_DATA_HOME), never the user's.

#include "ClapTestHost.h"

#include "dsp/Lanes.h"
#include "instrument/ControllerMap.h"
#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"
#include "instrument/UserPresets.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" const clap_plugin_entry_t clap_entry;
long allocationCount();

namespace
{

using tavclap::Events;
using tavclap::Instance;

constexpr double rate = 48000.0;
constexpr std::uint32_t maxBlock = 256;

// The whole test program reads and writes a data folder made for it, so that a map or a
// preset the user keeps never reaches the plug-in under test.
class PrivateDataFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (const char* before = std::getenv ("XDG_DATA_HOME"))
            kept = before, hadOne = true;
        char pattern[] = "/tmp/tavik-clap-data-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        folder = pattern;
        ::setenv ("XDG_DATA_HOME", folder.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
        if (hadOne)
            ::setenv ("XDG_DATA_HOME", kept.c_str(), 1);
        else
            ::unsetenv ("XDG_DATA_HOME");
    }

    static std::string folder;

private:
    std::string kept;
    bool hadOne = false;
};
std::string PrivateDataFolder::folder;
[[maybe_unused]] const auto* const dataFolder = ::testing::AddGlobalTestEnvironment (new PrivateDataFolder);

// Starts each test with an empty data folder.
class ClapUserData : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator (PrivateDataFolder::folder, ignored))
            std::filesystem::remove_all (entry.path(), ignored);
    }
};

int paramId (const char* id)
{
    const int i = tav::paramIndex (id);
    EXPECT_GE (i, 0) << id;
    return i;
}

float defaultOf (int i)
{
    return tav::paramTable()[i].defaultValue;
}

// The instrument itself, playing what the plug-in is sent.
struct Reference
{
    tav::Instrument instrument;
    std::vector<float> left = std::vector<float> (maxBlock), right = std::vector<float> (maxBlock);

    explicit Reference (const float* values = nullptr)
    {
        instrument.prepare (rate, (int) maxBlock, tav::Instrument::LongBlocks::inPieces);
        for (int i = 0; i < tav::numParams; ++i)
            instrument.setValue (i, values != nullptr ? values[i] : defaultOf (i));
        instrument.engine.readyEffectsFor (instrument.engine.settings);
    }

    void process (std::uint32_t frames, const Events& events)
    {
        tav::dsp::ScopedFlushDenormals flush;
        instrument.beginBlock (left.data(), right.data(), (int) frames);
        for (const auto& e : events.all())
        {
            instrument.renderUntil (e.header.time);
            if (e.header.type == CLAP_EVENT_MIDI)
                instrument.dispatch (e.midi.data, 3);
        }
        instrument.endBlock();
    }
};

// The plug-in and the instrument played the same blocks sound the same, sample for sample.
void expectSameSound (Instance& clap, Reference& ref, const std::vector<Events>& blocks)
{
    float loudest = 0.0f;
    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        ASSERT_EQ (clap.process (maxBlock, blocks[b]), CLAP_PROCESS_CONTINUE);
        ref.process (maxBlock, blocks[b]);
        for (std::uint32_t i = 0; i < maxBlock; ++i)
        {
            ASSERT_EQ (std::memcmp (&clap.left[i], &ref.left[i], sizeof (float)), 0) << "block " << b << " frame " << i;
            ASSERT_EQ (std::memcmp (&clap.right[i], &ref.right[i], sizeof (float)), 0) << "block " << b << " frame " << i;
            loudest = std::max (loudest, std::abs (clap.left[i]));
        }
    }
    EXPECT_GT (loudest, 0.01f);
}

// A state block of default values carrying this map.
std::vector<std::uint8_t> stateWithMap (const tav::ControllerMap& map)
{
    float values[tav::numParams];
    for (int i = 0; i < tav::numParams; ++i)
        values[i] = defaultOf (i);
    const auto plain = tav::writeState (values, 0, nullptr);
    tav::StoredState stored;
    EXPECT_EQ (tav::readState (plain.data(), plain.size(), stored), "");
    tav::writeControllerMap (map, stored.tree);
    return tav::writeStateTree (stored.tree);
}

Events controller (std::uint32_t time, int number, int position)
{
    Events e;
    e.midi (time, 0xb3, (std::uint8_t) number, (std::uint8_t) position);
    return e;
}

// ---------------------------------------------------------------------------
// The controller map.

// A map that came with a state moves its parameters from CLAP_EVENT_MIDI controllers: the
// sound changes at the controller's frame, the value stays the plug-in's (a later state save
// and the host's reading of it), the host is told at that frame, and the map is saved again.
TEST_F (ClapUserData, TheMapOfALoadedStateDrivesParametersFromMidiControllers)
{
    const int cutoff = paramId ("cutoff"), wave = paramId ("range");
    const auto& cutRow = tav::paramTable()[cutoff];
    tav::ControllerMap map;
    ASSERT_TRUE (map.bind (74, cutoff));
    ASSERT_TRUE (map.bind (20, wave));

    Instance clap (clap_entry);
    ASSERT_TRUE (clap.load (stateWithMap (map)));
    ASSERT_TRUE (clap.activate (rate, maxBlock));
    Reference ref;
    ref.instrument.controllers.copyFrom (map);

    Events first;
    first.midi (0, 0x90, 57, 110);
    first.midi (70, 0xb0, 74, 0);
    std::vector<Events> blocks { first, controller (130, 20, 127), Events {}, controller (5, 74, 127), Events {} };
    expectSameSound (clap, ref, blocks);

    struct Move
    {
        std::uint32_t time;
        int param;
        double value;
    };
    const Move moves[] { { 70, cutoff, cutRow.minValue }, { 130, wave, tav::paramTable()[wave].maxValue }, { 5, cutoff, cutRow.maxValue } };
    ASSERT_EQ (clap.sent.size(), std::size (moves));
    for (std::size_t k = 0; k < std::size (moves); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (clap.sent[k].time, moves[k].time);
        EXPECT_EQ (clap.sent[k].param, (clap_id) moves[k].param);
        EXPECT_EQ (clap.sent[k].value, moves[k].value);
    }
    EXPECT_EQ (clap.value ((clap_id) cutoff), (double) cutRow.maxValue);
    EXPECT_EQ (clap.value ((clap_id) wave), (double) tav::paramTable()[wave].maxValue);

    // A second instance restores the values and the map.
    Instance second (clap_entry);
    ASSERT_TRUE (second.load (clap.save()));
    EXPECT_EQ (second.value ((clap_id) cutoff), (double) cutRow.maxValue);
    ASSERT_TRUE (second.activate (rate, maxBlock));
    ASSERT_EQ (second.process (maxBlock, controller (0, 74, 0)), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (second.value ((clap_id) cutoff), (double) cutRow.minValue);

    // A state without a map leaves none: the controller moves nothing.
    ASSERT_TRUE (second.load (stateWithMap (tav::ControllerMap())));
    ASSERT_EQ (second.process (maxBlock, controller (0, 74, 127)), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (second.value ((clap_id) cutoff), (double) defaultOf (cutoff));
}

// A new instance starts with the map saved as the default, as the other formats' instances do;
// without a default file, controllers move nothing.
TEST_F (ClapUserData, ANewInstanceStartsWithTheDefaultMap)
{
    const int reso = paramId ("reso");
    {
        Instance plain (clap_entry);
        ASSERT_TRUE (plain.activate (rate, maxBlock));
        ASSERT_EQ (plain.process (maxBlock, controller (0, 21, 127)), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ (plain.value ((clap_id) reso), (double) defaultOf (reso));
        EXPECT_TRUE (plain.sent.empty());
    }

    tav::ControllerMap map;
    ASSERT_TRUE (map.bind (21, reso));
    ASSERT_EQ (tav::saveDefaultControllerMap (map), "");
    ASSERT_EQ (tav::defaultControllerMapPath().rfind (PrivateDataFolder::folder, 0), 0u);

    Instance clap (clap_entry);
    ASSERT_TRUE (clap.activate (rate, maxBlock));
    const auto move = controller (9, 21, 127);
    const long before = allocationCount();
    ASSERT_EQ (clap.process (maxBlock, move), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (allocationCount() - before, 0);
    EXPECT_EQ (clap.value ((clap_id) reso), (double) tav::paramTable()[reso].maxValue);
    ASSERT_EQ (clap.sent.size(), 1u);
    EXPECT_EQ (clap.sent[0].param, (clap_id) reso);

    // The map is part of what the instance saves.
    tav::StoredState stored;
    const auto saved = clap.save();
    ASSERT_EQ (tav::readState (saved.data(), saved.size(), stored), "");
    tav::ControllerMap read;
    EXPECT_EQ (tav::readControllerMap (stored.tree, read), "");
    EXPECT_EQ (read.parameterFor (21), reso);
}

// ---------------------------------------------------------------------------
// Presets.

std::string text (const char* s)
{
    return s != nullptr ? s : "(null)";
}

// What a host's indexer learns from a provider.
struct Indexer
{
    struct Location
    {
        std::uint32_t flags, kind;
        std::string name, location;
    };
    std::vector<std::string> extensions;
    std::vector<Location> locations;
    int soundpacks = 0;

    clap_preset_discovery_indexer_t indexer { CLAP_VERSION_INIT, "Tavik tests", "Tavik", "https://tavik.org", "1", this,
        [] (const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_filetype_t* f)
        {
            static_cast<Indexer*> (i->indexer_data)->extensions.push_back (text (f->file_extension));
            return true;
        },
        [] (const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_location_t* l)
        {
            static_cast<Indexer*> (i->indexer_data)->locations.push_back ({ l->flags, l->kind, text (l->name), text (l->location) });
            return true;
        },
        [] (const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_soundpack_t*)
        {
            ++static_cast<Indexer*> (i->indexer_data)->soundpacks;
            return true;
        },
        [] (const clap_preset_discovery_indexer_t*, const char*) -> const void* { return nullptr; } };
};

// What a host's metadata receiver collects from get_metadata calls.
struct Receiver
{
    struct Preset
    {
        std::string name, loadKey;
        std::vector<std::string> plugins, features;
        std::uint32_t flags = 0;
    };
    std::vector<Preset> presets;
    std::vector<std::string> errors;
    int calledAfterStop = 0;
    std::size_t stopAfter = 1000; // begin_preset refuses the preset after this many

    static Receiver& of (const clap_preset_discovery_metadata_receiver_t* r) { return *static_cast<Receiver*> (r->receiver_data); }
    // The preset being described; counts a call the provider should not have made.
    static Preset* current (const clap_preset_discovery_metadata_receiver_t* r)
    {
        auto& self = of (r);
        if (self.presets.empty() || self.presets.size() > self.stopAfter)
        {
            ++self.calledAfterStop;
            return nullptr;
        }
        return &self.presets.back();
    }

    clap_preset_discovery_metadata_receiver_t receiver { this,
        [] (const clap_preset_discovery_metadata_receiver_t* r, std::int32_t, const char* message) { of (r).errors.push_back (text (message)); },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char* name, const char* key)
        {
            auto& self = of (r);
            if (self.presets.size() > self.stopAfter)
                ++self.calledAfterStop;
            self.presets.push_back ({ text (name), text (key), {}, {}, 0 });
            return self.presets.size() <= self.stopAfter;
        },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const clap_universal_plugin_id_t* id)
        {
            if (auto* p = current (r))
                p->plugins.push_back (text (id->abi) + ":" + text (id->id));
        },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char*) { current (r); },
        [] (const clap_preset_discovery_metadata_receiver_t* r, std::uint32_t flags)
        {
            if (auto* p = current (r))
                p->flags = flags;
        },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char*) { current (r); },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char*) { current (r); },
        [] (const clap_preset_discovery_metadata_receiver_t* r, clap_timestamp, clap_timestamp) { current (r); },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char* feature)
        {
            if (auto* p = current (r))
                p->features.push_back (text (feature));
        },
        [] (const clap_preset_discovery_metadata_receiver_t* r, const char*, const char*) { current (r); } };
};

// The user folder as the tests fill it: one good preset, one damaged, one foreign file.
struct UserFolder
{
    std::string folder = tav::UserPresetStore::defaultFolder();
    std::string good, damaged, foreign;
    float values[tav::numParams] {};

    UserFolder()
    {
        for (int i = 0; i < tav::numParams; ++i)
            values[i] = defaultOf (i);
        values[tav::paramIndex ("cutoff")] = 999.0f;
        values[tav::paramIndex ("range")] = 2.0f;
        values[tav::paramIndex ("saw")] = 0.0f;
        values[tav::paramIndex ("pulse")] = 1.0f;
        values[tav::paramIndex ("rmix")] = 0.4f;
        tav::UserPresetStore store (folder);
        std::string file;
        EXPECT_EQ (store.save ("Dusty Keys", "My Keys", tav::writeState (values, 7, nullptr), &file), "");
        good = folder + "/" + file;
        damaged = folder + "/Broken.tavikpreset";
        foreign = folder + "/notes.txt";
        std::ofstream (damaged) << "VC2!\x10\x00\x00\x00<Tavik><PARAM id=";
        std::ofstream (foreign) << "shopping: strings, a new power supply\n";
    }
};

const clap_preset_discovery_factory_t* discoveryFactory (const clap_plugin_entry_t& entry, const char* id)
{
    return static_cast<const clap_preset_discovery_factory_t*> (entry.get_factory (id));
}

// A host indexing the presets through the factory of this entry, as the built file offers it
// and under both of the factory's ids: the 32 factory programs with their names and
// categories, the user folder's good preset, an error for the damaged one, nothing of the
// foreign file the host's crawl does not pass on.
void expectDiscovery (const clap_plugin_entry_t& entry, const char* factoryId)
{
    SCOPED_TRACE (factoryId);
    ASSERT_TRUE (entry.init (""));
    const auto* factory = discoveryFactory (entry, factoryId);
    ASSERT_NE (factory, nullptr);
    ASSERT_EQ (factory->count (factory), 1u);
    const auto* desc = factory->get_descriptor (factory, 0);
    ASSERT_NE (desc, nullptr);
    EXPECT_STREQ (desc->name, "Tavik presets");
    EXPECT_EQ (factory->get_descriptor (factory, 1), nullptr);

    Indexer indexer;
    EXPECT_EQ (factory->create (factory, &indexer.indexer, "org.tavik.other"), nullptr);
    EXPECT_EQ (factory->create (factory, nullptr, desc->id), nullptr);
    const auto* provider = factory->create (factory, &indexer.indexer, desc->id);
    ASSERT_NE (provider, nullptr);
    ASSERT_TRUE (provider->init (provider));
    EXPECT_EQ (provider->get_extension (provider, "org.tavik.nothing"), nullptr);

    EXPECT_EQ (indexer.extensions, std::vector<std::string> { "tavikpreset" });
    EXPECT_EQ (indexer.soundpacks, 0);
    ASSERT_EQ (indexer.locations.size(), 2u);
    const auto& inside = indexer.locations[0];
    EXPECT_EQ (inside.kind, (std::uint32_t) CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN);
    EXPECT_EQ (inside.flags, (std::uint32_t) CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
    EXPECT_EQ (inside.location, "(null)");
    const auto& files = indexer.locations[1];
    EXPECT_EQ (files.kind, (std::uint32_t) CLAP_PRESET_DISCOVERY_LOCATION_FILE);
    EXPECT_EQ (files.flags, (std::uint32_t) CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
    EXPECT_EQ (files.location, PrivateDataFolder::folder + "/tavik/presets");

    // The programs inside the plug-in.
    Receiver programs;
    ASSERT_TRUE (provider->get_metadata (provider, inside.kind, nullptr, &programs.receiver));
    const auto& bank = tav::presets();
    ASSERT_EQ (programs.presets.size(), 32u);
    for (std::size_t i = 0; i < programs.presets.size(); ++i)
    {
        const auto& p = programs.presets[i];
        SCOPED_TRACE (p.name);
        EXPECT_EQ (p.name, tav::Instrument::programName ((int) i));
        EXPECT_EQ (p.loadKey, std::to_string (i));
        EXPECT_EQ (p.plugins, std::vector<std::string> { "clap:org.tavik.tavik" });
        EXPECT_EQ (p.flags, (std::uint32_t) CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
        std::string category = bank[i].category;
        for (auto& c : category)
            c = (char) std::tolower ((unsigned char) c);
        EXPECT_EQ (p.features, std::vector<std::string> { category });
    }
    EXPECT_EQ (programs.presets[1].name, "Pocket Bass");
    EXPECT_EQ (programs.presets[1].features, std::vector<std::string> { "bass" });
    EXPECT_TRUE (programs.errors.empty());

    // A receiver that wants no more after three is sent no more.
    Receiver firstThree;
    firstThree.stopAfter = 3;
    provider->get_metadata (provider, inside.kind, nullptr, &firstThree.receiver);
    EXPECT_EQ (firstThree.presets.size(), 4u); // the fourth refused
    EXPECT_EQ (firstThree.calledAfterStop, 0);

    // The user folder, crawled as a host crawls it: the files of the declared type.
    UserFolder user;
    Receiver found;
    int crawled = 0;
    for (const auto& e : std::filesystem::directory_iterator (files.location))
        if (e.path().extension() == "." + indexer.extensions[0])
        {
            ++crawled;
            const bool read = provider->get_metadata (provider, files.kind, e.path().c_str(), &found.receiver);
            EXPECT_EQ (read, e.path() == user.good) << e.path();
        }
    EXPECT_EQ (crawled, 2);
    ASSERT_EQ (found.presets.size(), 1u);
    EXPECT_EQ (found.presets[0].name, "Dusty Keys");
    EXPECT_EQ (found.presets[0].loadKey, "(null)");
    EXPECT_EQ (found.presets[0].plugins, std::vector<std::string> { "clap:org.tavik.tavik" });
    EXPECT_EQ (found.presets[0].flags, (std::uint32_t) CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
    EXPECT_EQ (found.presets[0].features, std::vector<std::string> { "my keys" });
    ASSERT_EQ (found.errors.size(), 1u);
    EXPECT_NE (found.errors[0].find ("not a Tavik preset"), std::string::npos) << found.errors[0];

    // Asked about anything else, the provider reports an error and describes no preset.
    const struct
    {
        std::uint32_t kind;
        std::string location; // "(null)": none
    } others[] { { CLAP_PRESET_DISCOVERY_LOCATION_FILE, user.foreign }, { CLAP_PRESET_DISCOVERY_LOCATION_FILE, user.folder },
        { CLAP_PRESET_DISCOVERY_LOCATION_FILE, user.folder + "/Gone.tavikpreset" }, { CLAP_PRESET_DISCOVERY_LOCATION_FILE, "(null)" },
        { CLAP_PRESET_DISCOVERY_LOCATION_FILE, "" }, { 7, user.good } };
    for (const auto& o : others)
    {
        SCOPED_TRACE (o.location);
        Receiver r;
        EXPECT_FALSE (provider->get_metadata (provider, o.kind, o.location == "(null)" ? nullptr : o.location.c_str(), &r.receiver));
        EXPECT_TRUE (r.presets.empty());
        EXPECT_EQ (r.errors.size(), 1u);
    }

    provider->destroy (provider);
    entry.deinit();
}

TEST_F (ClapUserData, TheDiscoveryFactoryListsFactoryProgramsAndUserPresets)
{
    void* lib = dlopen (TAVIK_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    const auto* built = static_cast<const clap_plugin_entry_t*> (dlsym (lib, "clap_entry"));
    ASSERT_NE (built, nullptr);

    for (const auto* entry : { &clap_entry, built })
        for (const char* id : { CLAP_PRESET_DISCOVERY_FACTORY_ID, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT })
        {
            SetUp();
            expectDiscovery (*entry, id);
        }
    dlclose (lib);
}

std::vector<double> valuesOf (const Instance& clap)
{
    std::vector<double> v;
    for (int i = 0; i < tav::numParams; ++i)
        v.push_back (clap.value ((clap_id) i));
    return v;
}

std::int32_t programOf (const Instance& clap)
{
    const auto saved = clap.save();
    tav::StoredState stored;
    EXPECT_EQ (tav::readState (saved.data(), saved.size(), stored), "");
    return stored.program;
}

// A chord held over a few blocks.
std::vector<Events> chord()
{
    Events on;
    on.midi (0, 0x90, 48, 100);
    on.midi (31, 0x90, 55, 90);
    on.midi (64, 0x90, 63, 120);
    Events off;
    off.midi (100, 0x80, 48, 0);
    off.midi (101, 0x80, 55, 0);
    off.midi (102, 0x80, 63, 0);
    return { on, Events {}, Events {}, off, Events {} };
}

// Factory programs and the user's preset file through preset-load sound as the same values
// applied to the instrument: a program as a program change (it becomes the current program),
// a file's values with the current program kept; the host hears of each.
TEST_F (ClapUserData, PresetLoadAppliesFactoryProgramsAndUserPresets)
{
    UserFolder user;

    for (const int program : { 1, 10, 25, 30, 31 })
    {
        SCOPED_TRACE (program);
        Instance clap (clap_entry);
        const auto* load = static_cast<const clap_plugin_preset_load_t*> (clap.extension (CLAP_EXT_PRESET_LOAD));
        ASSERT_NE (load, nullptr);
        EXPECT_EQ (clap.extension (CLAP_EXT_PRESET_LOAD_COMPAT), load);

        const auto key = std::to_string (program);
        ASSERT_TRUE (load->from_location (clap.plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, key.c_str()));
        ASSERT_EQ (clap.presetReports.size(), 1u);
        EXPECT_FALSE (clap.presetReports[0].failed);
        EXPECT_EQ (clap.presetReports[0].kind, (std::uint32_t) CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN);
        EXPECT_EQ (clap.presetReports[0].location, "(null)");
        EXPECT_EQ (clap.presetReports[0].loadKey, key);
        EXPECT_EQ (clap.rescans, 1);

        float plain[tav::numParams];
        tav::Instrument::programValues (program, plain);
        EXPECT_EQ (valuesOf (clap), std::vector<double> (plain, plain + tav::numParams));
        EXPECT_EQ (programOf (clap), program);

        ASSERT_TRUE (clap.activate (rate, maxBlock));
        Reference ref (plain);
        expectSameSound (clap, ref, chord());

        // The user's preset, loaded while the plug-in plays: its values from the next block,
        // the program left as it was.
        ASSERT_TRUE (load->from_location (clap.plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, user.good.c_str(), nullptr));
        ASSERT_EQ (clap.presetReports.size(), 2u);
        EXPECT_FALSE (clap.presetReports[1].failed);
        EXPECT_EQ (clap.presetReports[1].kind, (std::uint32_t) CLAP_PRESET_DISCOVERY_LOCATION_FILE);
        EXPECT_EQ (clap.presetReports[1].location, user.good);
        EXPECT_EQ (clap.presetReports[1].loadKey, "(null)");
        EXPECT_EQ (valuesOf (clap), std::vector<double> (user.values, user.values + tav::numParams));
        EXPECT_EQ (programOf (clap), program);
        for (int i = 0; i < tav::numParams; ++i)
            ref.instrument.setValue (i, user.values[i]);
        expectSameSound (clap, ref, chord());
    }

    // Loaded before the plug-in plays, the preset file is the sound from the first block.
    Instance fresh (clap_entry);
    const auto* load = static_cast<const clap_plugin_preset_load_t*> (fresh.extension (CLAP_EXT_PRESET_LOAD));
    ASSERT_TRUE (load->from_location (fresh.plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, user.good.c_str(), nullptr));
    EXPECT_EQ (programOf (fresh), 0);
    ASSERT_TRUE (fresh.activate (rate, maxBlock));
    Reference ref (user.values);
    expectSameSound (fresh, ref, chord());
}

// Locations and keys that name no preset are reported to the host's on_error, with what was
// asked, and change nothing.
TEST_F (ClapUserData, PresetLoadReportsWhatItCannotLoad)
{
    UserFolder user;
    Instance clap (clap_entry);
    const auto* load = static_cast<const clap_plugin_preset_load_t*> (clap.extension (CLAP_EXT_PRESET_LOAD));
    ASSERT_NE (load, nullptr);
    ASSERT_TRUE (load->from_location (clap.plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "12"));
    const auto before = valuesOf (clap);
    const int rescans = clap.rescans;

    constexpr auto plugin = CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN;
    constexpr auto file = CLAP_PRESET_DISCOVERY_LOCATION_FILE;
    const std::string missing = user.folder + "/Missing.tavikpreset", hidden = user.folder + "/.hidden.tavikpreset";
    std::ofstream (hidden) << "nothing";
    const struct
    {
        std::uint32_t kind;
        const char* location;
        const char* key;
    } bad[] { { plugin, nullptr, "32" }, { plugin, nullptr, "-1" }, { plugin, nullptr, "07" }, { plugin, nullptr, "1x" },
        { plugin, nullptr, "" }, { plugin, nullptr, nullptr }, { file, missing.c_str(), nullptr },
        { file, user.damaged.c_str(), nullptr }, { file, user.foreign.c_str(), nullptr }, { file, user.folder.c_str(), nullptr },
        { file, hidden.c_str(), nullptr }, { file, nullptr, nullptr }, { file, "", nullptr }, { 5, user.good.c_str(), "1" } };

    for (const auto& b : bad)
    {
        SCOPED_TRACE (text (b.location) + " " + text (b.key));
        const auto reports = clap.presetReports.size();
        EXPECT_FALSE (load->from_location (clap.plugin, b.kind, b.location, b.key));
        ASSERT_EQ (clap.presetReports.size(), reports + 1);
        const auto& r = clap.presetReports.back();
        EXPECT_TRUE (r.failed);
        EXPECT_EQ (r.kind, b.kind);
        EXPECT_EQ (r.location, text (b.location));
        EXPECT_EQ (r.loadKey, text (b.key));
        EXPECT_NE (r.message, "(null)");
        EXPECT_NE (r.message, "");
        EXPECT_EQ (valuesOf (clap), before);
        EXPECT_EQ (programOf (clap), 12);
        EXPECT_EQ (clap.rescans, rescans);
    }
}

} // namespace
