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
        EXPECT_EQ (clap.sent[k].header.time, moves[k].time);
        EXPECT_EQ (clap.sent[k].param_id, (clap_id) moves[k].param);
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
    EXPECT_EQ (clap.sent[0].param_id, (clap_id) reso);

    // The map is part of what the instance saves.
    tav::StoredState stored;
    const auto saved = clap.save();
    ASSERT_EQ (tav::readState (saved.data(), saved.size(), stored), "");
    tav::ControllerMap read;
    EXPECT_EQ (tav::readControllerMap (stored.tree, read), "");
    EXPECT_EQ (read.parameterFor (21), reso);
}

} // namespace
