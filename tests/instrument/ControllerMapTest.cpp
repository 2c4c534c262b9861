// The controller map through the instrument, with MIDI bytes as a keyboard sends them:
// learning, moving, 14-bit pairs, the fixed controllers, forgetting, and the map in a state.

#include "instrument/ControllerMap.h"
#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// Looks up a parameter's index by its id, so the tests can talk to the map and the settings, which
// are both indexed by number.
int param (const char* id) { return tav::paramIndex (id); }

// An instrument prepared at 48 kHz in blocks of 256, with every value at its table default, that
// takes controller messages as the raw three bytes a keyboard sends.
struct Keyboard
{
    tav::Instrument instrument;

    Keyboard()
    {
        instrument.prepare (48000.0, 256, tav::Instrument::LongBlocks::inPieces);
        // Starting every value at its table default gives each test the same known settings before
        // any controller moves one.
        for (int i = 0; i < tav::numParams; ++i)
            instrument.setValue (i, tav::paramTable()[i].defaultValue);
    }

    void controller (int number, int value, int channel = 0)
    {
        // 0xb0 is a control change, and the channel goes in the low four bits, so channel 3 gives
        // 0xb3; the tests send on several channels because a binding ignores the channel.
        const std::uint8_t bytes[] { (std::uint8_t) (0xb0 | channel), (std::uint8_t) number, (std::uint8_t) value };
        instrument.dispatch (bytes, 3);
    }

    // Reads the engine's plain setting (cutoff in Hz, volume in dB, a choice as its number), not
    // the 0..1 value.
    float setting (const char* id) const { return instrument.engine.settings[param (id)]; }
};

// One default per parameter, in table order, so that its data pointer can be handed to writeState
// as a full set of values.
std::vector<float> defaults()
{
    std::vector<float> v;
    for (int i = 0; i < tav::numParams; ++i)
        v.push_back (tav::paramTable()[i].defaultValue);
    return v;
}

} // namespace

TEST (ControllerMap, TheNextControllerIsLearnedAndThenDrivesTheParameterAcrossItsRange)
{
    Keyboard k;
    k.instrument.controllers.learn (param ("reso"));
    EXPECT_EQ (k.instrument.controllers.learningParameter(), param ("reso"));

    // The modulation wheel and the pedal keep their meanings and are never learned.
    k.controller (1, 90);
    k.controller (64, 127);
    EXPECT_EQ (k.instrument.controllers.learningParameter(), param ("reso"));
    // Neither fixed controller is taken as the one learned, and neither is recorded in
    // lastController, which stays at -1.
    EXPECT_EQ (k.instrument.lastController.load(), -1);

    // Controller 21 on channel 3 completes the learn: learning ends (-1), the binding is made, and
    // the message's own value 0 already moves reso to the bottom of its range.
    k.controller (21, 0, 3);
    EXPECT_EQ (k.instrument.controllers.learningParameter(), -1);
    EXPECT_EQ (k.instrument.controllers.controllerFor (param ("reso")), 21);
    EXPECT_EQ (k.setting ("reso"), 0.0f);

    // Channel 9 still reaches the binding. Reso follows value / 127, so 127 gives 1 and 64 gives
    // about 0.504.
    k.controller (21, 127, 9);
    EXPECT_EQ (k.setting ("reso"), 1.0f);
    k.controller (21, 64);
    EXPECT_NEAR (k.setting ("reso"), 64.0f / 127.0f, 1e-6f);

    // The fixed controllers still do what they did.
    EXPECT_FLOAT_EQ (k.instrument.engine.modWheel, 90.0f / 127.0f);
    EXPECT_TRUE (k.instrument.engine.sustainDown);

    // An unmapped controller changes no setting.
    std::vector<float> before, after;
    // Every setting is captured before and after controller 22, which was never bound, so the two
    // lists can be compared whole.
    for (int i = 0; i < tav::numParams; ++i)
        before.push_back (k.instrument.engine.settings[i]);
    k.controller (22, 100);
    for (int i = 0; i < tav::numParams; ++i)
        after.push_back (k.instrument.engine.settings[i]);
    EXPECT_EQ (after, before);
}

TEST (ControllerMap, TheMiddleOfTheTravelIsTheMiddleOfTheFaderAndChoicesStep)
{
    struct Case
    {
        const char* id;
        int value;
        float plain, tolerance;
    };
    // Cutoff spans 20..20000 Hz, yet 64 of 127 lands near 1000 Hz rather than the linear 10000, so
    // the travel follows the fader's curve. Volume spans -30..12 dB. Pulse splits its two choices
    // at 64.
    const Case cases[] {
        { "cutoff", 0, 20.0f, 0.0f },
        { "cutoff", 127, 20000.0f, 0.5f },
        { "cutoff", 64, 1000.0f, 40.0f }, // the fader's centre value, at 64/127 of the travel
        { "volume", 0, -30.0f, 0.0f },
        { "volume", 127, 12.0f, 1e-5f },
        { "chorus", 0, 0.0f, 0.0f },  // four choices: 0..31, 32..63, 64..95, 96..127
        { "chorus", 31, 0.0f, 0.0f },
        { "chorus", 32, 1.0f, 0.0f },
        { "chorus", 95, 2.0f, 0.0f },
        { "chorus", 96, 3.0f, 0.0f },
        { "chorus", 127, 3.0f, 0.0f },
        { "pulse", 63, 0.0f, 0.0f },
        { "pulse", 64, 1.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        // A fresh Keyboard for each case keeps one case's binding and values out of the next.
        Keyboard k;
        ASSERT_TRUE (k.instrument.controllers.bind (74, param (c.id)));
        k.controller (74, c.value);
        EXPECT_NEAR (k.setting (c.id), c.plain, c.tolerance) << c.id << " at " << c.value;
    }
}

TEST (ControllerMap, AFineHalfRefinesACoarseControllerToFourteenBits)
{
    Keyboard k;
    ASSERT_TRUE (k.instrument.controllers.bind (7, param ("fenv")));

    // Controller 7 is the coarse half and 39 (7 + 32) the fine half. Together they form coarse ×
    // 128 + fine out of 16383: 64 and 0 give 8192, 64 and 1 give 8193, and 127 and 127 give 16383,
    // which is exactly 1.
    k.controller (7, 64);
    k.controller (39, 0);
    EXPECT_NEAR (k.setting ("fenv"), 8192.0f / 16383.0f, 1e-6f);
    k.controller (39, 1);
    EXPECT_NEAR (k.setting ("fenv"), 8193.0f / 16383.0f, 1e-6f);
    k.controller (7, 127);
    k.controller (39, 127);
    EXPECT_EQ (k.setting ("fenv"), 1.0f);

    // A fine half mapped in its own right is its own controller.
    ASSERT_TRUE (k.instrument.controllers.bind (39, param ("reso")));
    // Once 39 is bound in its own right, its message moves reso to 0 and no longer refines fenv,
    // which stays at 1.
    k.controller (39, 0);
    EXPECT_EQ (k.setting ("fenv"), 1.0f);
    EXPECT_EQ (k.setting ("reso"), 0.0f);
}

TEST (ControllerMap, OnlyMappableNumbersBindAndOneControllerDrivesAParameter)
{
    tav::ControllerMap map;
    EXPECT_TRUE (map.empty());

    // Numbers outside 0..127 are refused, and so are the wheel (1), the pedal (64) and the tested
    // numbers from 120 up.
    for (const int fixed : { -1, 1, 64, 120, 121, 123, 127, 128 })
        EXPECT_FALSE (map.bind (fixed, 0)) << fixed;
    EXPECT_FALSE (map.bind (10, -1));
    EXPECT_FALSE (map.bind (10, tav::numParams));
    EXPECT_TRUE (map.empty());

    // 0 and 119, the lowest and highest numbers tried here, both bind.
    EXPECT_TRUE (map.bind (0, 3));
    EXPECT_TRUE (map.bind (119, 4));
    EXPECT_TRUE (map.bind (20, 3)); // moves parameter 3 from controller 0 to 20
    EXPECT_EQ (map.parameterFor (0), -1);
    EXPECT_EQ (map.controllerFor (3), 20);
    EXPECT_TRUE (map.bind (20, 5)); // controller 20 now drives 5 only
    EXPECT_EQ (map.controllerFor (3), -1);
    EXPECT_EQ (map.parameterFor (20), 5);

    // This leaves the map empty, because parameter 3 already lost its controller when 20 was bound
    // to 5.
    map.forget (5);
    map.forget (4);
    EXPECT_TRUE (map.empty());
}

TEST (ControllerMap, AForgottenControllerNoLongerMovesItsParameter)
{
    Keyboard k;
    k.instrument.controllers.learn (param ("noise"));
    k.controller (30, 127);
    EXPECT_EQ (k.setting ("noise"), 1.0f);

    k.instrument.controllers.forget (param ("noise"));
    // A value set directly survives a later move of controller 30, which shows the binding is
    // gone.
    k.instrument.setValue (param ("noise"), 0.25f);
    k.controller (30, 0);
    EXPECT_EQ (k.setting ("noise"), 0.25f);

    // A learn given up before any controller came binds nothing.
    k.instrument.controllers.learn (param ("noise"));
    // Learning -1 ends the learn without binding anything.
    k.instrument.controllers.learn (-1);
    k.controller (30, 0);
    EXPECT_TRUE (k.instrument.controllers.empty());
}

TEST (ControllerMap, AMoveIsRecordedForTheFormatUntilItSettlesIt)
{
    Keyboard k;
    const int reso = param ("reso");
    k.instrument.controllers.bind (71, reso);
    // NaN means no move is waiting to be settled for that parameter.
    EXPECT_TRUE (std::isnan (k.instrument.controllerMove (reso)));

    k.controller (71, 127);
    ASSERT_EQ (k.instrument.controllerMove (reso), 1.0f);

    // A later move that came in between is not lost by settling the earlier one.
    k.controller (71, 0);
    // Settling only clears the record when the value given matches the latest move. Settling with
    // 1 leaves the later 0 waiting; settling with 0 clears it.
    k.instrument.settleControllerMove (reso, 1.0f);
    EXPECT_EQ (k.instrument.controllerMove (reso), 0.0f);
    k.instrument.settleControllerMove (reso, 0.0f);
    EXPECT_TRUE (std::isnan (k.instrument.controllerMove (reso)));
}

TEST (ControllerMapState, TheMapTravelsInTheStateAndAStateWithoutOneIsUnchanged)
{
    const auto values = defaults();
    // The default values written without a map; these bytes are the reference the map-free cases
    // must reproduce.
    const auto plain = tav::writeState (values.data(), 3, nullptr);

    // An empty map adds nothing: the bytes are those of a state written without a map.
    tav::StoredState stored;
    // Reading returns an empty string on success and a reason otherwise.
    ASSERT_EQ (tav::readState (plain.data(), plain.size(), stored), "");
    tav::ControllerMap empty;
    tav::writeControllerMap (empty, stored.tree);
    EXPECT_EQ (tav::writeStateTree (stored.tree), plain);

    tav::ControllerMap map;
    map.bind (74, param ("cutoff"));
    map.bind (0, param ("chorus"));
    map.bind (119, param ("ea"));
    tav::writeControllerMap (map, stored.tree);
    const auto withMap = tav::writeStateTree (stored.tree);

    tav::StoredState again;
    ASSERT_EQ (tav::readState (withMap.data(), withMap.size(), again), "");
    tav::ControllerMap read;
    EXPECT_EQ (tav::readControllerMap (again.tree, read), "");
    for (int c = 0; c < tav::ControllerMap::numControllers; ++c)
        EXPECT_EQ (read.parameterFor (c), map.parameterFor (c)) << c;

    // Forgetting every entry writes the state as it was without a map.
    tav::writeControllerMap (empty, again.tree);
    EXPECT_EQ (tav::writeStateTree (again.tree), plain);
}

TEST (ControllerMapState, DamagedEntriesAreSkippedOneByOneAndNamed)
{
    // The entries cover, in turn: a good entry, an unknown parameter, the fixed pedal, numbers out
    // of range, negative and not numeric, a missing number, a missing parameter, a second use of
    // controller 74, a second controller for cutoff, an unknown element, and a good entry with an
    // unknown attribute.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Tavik program=\"0\"><CONTROLLERS>"
                            "<CC number=\"74\" param=\"cutoff\"/>"
                            "<CC number=\"20\" param=\"nosuch\"/>"
                            "<CC number=\"64\" param=\"reso\"/>"
                            "<CC number=\"500\" param=\"reso\"/>"
                            "<CC number=\"-3\" param=\"reso\"/>"
                            "<CC number=\"7x\" param=\"reso\"/>"
                            "<CC param=\"reso\"/>"
                            "<CC number=\"75\"/>"
                            "<CC number=\"74\" param=\"fenv\"/>"
                            "<CC number=\"76\" param=\"cutoff\"/>"
                            "<LATER what=\"a later version's entry\"/>"
                            "<CC number=\"21\" param=\"reso\" curve=\"later\"/>"
                            "</CONTROLLERS></Tavik>";
    // Four marker bytes, then the length of the text including its closing zero, then the text and
    // that zero.
    std::vector<std::uint8_t> block { 'V', 'C', '2', '!', 0, 0, 0, 0 };
    const auto length = (std::uint32_t) xml.size() + 1;
    // The length is stored least significant byte first: 300 (0x12c) is stored as 0x2c, 0x01, 0,
    // 0.
    for (int i = 0; i < 4; ++i)
        block[(std::size_t) (4 + i)] = (std::uint8_t) (length >> (8 * i));
    block.insert (block.end(), xml.begin(), xml.end());
    block.push_back (0);

    tav::StoredState stored;
    ASSERT_EQ (tav::readState (block.data(), block.size(), stored), "");

    tav::ControllerMap map;
    // Reading replaces the whole map, so this stale binding has to disappear.
    map.bind (5, 5); // replaced by what the state holds
    const auto why = tav::readControllerMap (stored.tree, map);

    EXPECT_EQ (map.parameterFor (5), -1);
    EXPECT_EQ (map.parameterFor (74), param ("cutoff"));
    EXPECT_EQ (map.parameterFor (21), param ("reso"));
    // No damaged entry bound anything: only 74 and 21 hold a parameter.
    for (int c = 0; c < tav::ControllerMap::numControllers; ++c)
    {
        if (c != 74 && c != 21)
        {
            EXPECT_EQ (map.parameterFor (c), -1) << c;
        }
    }

    // Each refused entry is named in the reason, and a missing number shows as "(none)".
    for (const char* named : { "nosuch", "controller 64", "controller 500", "controller -3", "controller 7x",
             "controller (none)", "controller 75", "controller 76" })
        EXPECT_NE (why.find (named), std::string::npos) << named << " in: " << why;
    // The entry with an unknown attribute is taken without complaint.
    EXPECT_EQ (why.find ("controller 21"), std::string::npos) << why;
}

// The default map for new instances, in a data folder of the test's own.
struct DefaultControllerMap : testing::Test
{
    // The temporary folder that stands in for the data home during the test.
    std::string folder;
    std::string saved;
    // Whether XDG_DATA_HOME was set before the test, so that TearDown can restore the saved value
    // or unset the variable.
    bool hadData = false;

    void SetUp() override
    {
        // mkdtemp replaces the Xs in place, so the array ends up naming the folder it created.
        char pattern[] = "/tmp/tavik-controllers-XXXXXX";
        ASSERT_NE (mkdtemp (pattern), nullptr);
        folder = pattern;
        if (const char* data = std::getenv ("XDG_DATA_HOME"))
        {
            hadData = true;
            saved = data;
        }
        // Pointing the data home into the temporary folder keeps the saved map out of the user's
        // real data.
        setenv ("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    }

    void TearDown() override
    {
        if (hadData)
            setenv ("XDG_DATA_HOME", saved.c_str(), 1);
        else
            unsetenv ("XDG_DATA_HOME");
        // Write permission is restored first, because one test makes a subfolder read-only and rm
        // could not empty it otherwise.
        EXPECT_EQ (std::system (("chmod -R u+w '" + folder + "' && rm -rf '" + folder + "'").c_str()), 0);
    }
};

TEST_F (DefaultControllerMap, ASavedMapIsWhatTheNextInstanceLoads)
{
    tav::ControllerMap none;
    // With no file yet, loading succeeds and leaves the map empty.
    EXPECT_EQ (tav::loadDefaultControllerMap (none), "");
    EXPECT_TRUE (none.empty());

    tav::ControllerMap map;
    map.bind (74, param ("cutoff"));
    map.bind (71, param ("reso"));
    ASSERT_EQ (tav::saveDefaultControllerMap (map), "");
    EXPECT_EQ (tav::defaultControllerMapPath(), folder + "/data/tavik/controllers");

    tav::ControllerMap loaded;
    // The stale binding is replaced by what the file holds.
    loaded.bind (3, 3);
    EXPECT_EQ (tav::loadDefaultControllerMap (loaded), "");
    for (int c = 0; c < tav::ControllerMap::numControllers; ++c)
        EXPECT_EQ (loaded.parameterFor (c), map.parameterFor (c)) << c;

    // Saved again with another map, the file holds the new one whole and nothing is left beside it.
    map.forget (param ("reso"));
    ASSERT_EQ (tav::saveDefaultControllerMap (map), "");
    EXPECT_EQ (tav::loadDefaultControllerMap (loaded), "");
    EXPECT_EQ (loaded.controllerFor (param ("reso")), -1);
    EXPECT_EQ (loaded.controllerFor (param ("cutoff")), 74);
    // ls -A counts hidden entries too, so a leftover dot-file would also make the count differ
    // from one.
    EXPECT_EQ (std::system (("test $(ls -A '" + folder + "/data/tavik' | wc -l) -eq 1").c_str()), 0);
}

TEST_F (DefaultControllerMap, ADamagedFileOrAFolderThatCannotBeWrittenIsReportedNotFatal)
{
    tav::ControllerMap map;
    map.bind (74, param ("cutoff"));
    ASSERT_EQ (tav::saveDefaultControllerMap (map), "");

    {
        // The file is overwritten with bytes that do not form a whole state.
        std::ofstream damaged (tav::defaultControllerMapPath(), std::ios::binary | std::ios::trunc);
        damaged << "VC2!\x10\0\0\0<Tavik><CONTRO";
    }
    tav::ControllerMap loaded;
    loaded.bind (3, 3);
    const auto why = tav::loadDefaultControllerMap (loaded);
    EXPECT_NE (why.find ("could not be read"), std::string::npos) << why;
    // A failed load still clears the map's earlier binding.
    EXPECT_TRUE (loaded.empty());

    // The superuser ignores write permissions, so a refused save cannot be brought about that way.
    if (geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";

    // With the map's folder read-only, the save must fail and return a reason rather than stop the
    // program.
    ASSERT_EQ (std::system (("chmod a-w '" + folder + "/data/tavik'").c_str()), 0);
    const auto refused = tav::saveDefaultControllerMap (map);
    EXPECT_NE (refused.find ("could not be written"), std::string::npos) << refused;
}
