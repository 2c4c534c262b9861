// Loads the built VST3 and LV2 bundles through the framework's plug-in hosting and checks
// that a host sees the plug-in as the processor itself describes it: parameters, value
// texts, programs, the rendered sound, and state carried from one instance to another.
// The LV2 bundle is also tried through lilv, the library most LV2 hosts use, in tests/lv2.

#include "instrument/ControllerMap.h"
#include "instrument/UserPresets.h"
#include "plugin/ParamTable.h"
#include "presets/Presets.h"
#include "tests/hosts/Phrase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
enum class Format
{
    vst3,
    lv2
};

const char* formatName (Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }

void PrintTo (Format f, std::ostream* os) { *os << formatName (f); }

std::unique_ptr<juce::AudioPluginInstance> load (Format format, double rate = 48000.0, int block = 512)
{
    juce::OwnedArray<juce::PluginDescription> types;
    std::unique_ptr<juce::AudioPluginFormat> host;

    if (format == Format::vst3)
    {
        host = std::make_unique<juce::VST3PluginFormat>();
        host->findAllTypesForFile (types, TAVIK_VST3_BUNDLE);
    }
    else
    {
        host = std::make_unique<juce::LV2PluginFormat>();
        host->searchPathsForPlugins (juce::FileSearchPath (juce::File (TAVIK_LV2_BUNDLE).getParentDirectory().getFullPathName()),
            false,
            false);
        host->findAllTypesForFile (types, TAVIK_LV2_URI);
    }

    if (types.isEmpty())
    {
        ADD_FAILURE() << formatName (format) << ": no plug-in found";
        return nullptr;
    }

    juce::String error;
    auto instance = host->createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
        ADD_FAILURE() << formatName (format) << ": " << error;
    return instance;
}

// Runs the reference program: the processor's own description or render.
bool runReference (const juce::StringArray& args)
{
    juce::ChildProcess child;
    juce::StringArray command { TAVIK_HOST_REFERENCE };
    command.addArray (args);

    if (! child.start (command, juce::ChildProcess::wantStdErr))
        return false;

    const auto errors = child.readAllProcessOutput();
    if (! child.waitForProcessToFinish (120000) || child.getExitCode() != 0)
    {
        ADD_FAILURE() << "reference failed: " << errors;
        return false;
    }
    return true;
}

std::unique_ptr<juce::XmlElement> referenceDescription()
{
    const juce::TemporaryFile file (".xml");
    if (! runReference ({ "describe", file.getFile().getFullPathName() }))
        return nullptr;
    return juce::parseXML (file.getFile());
}

tavhosts::Render referenceRender (double rate, int block, int program, const juce::StringArray& overrides = {})
{
    const juce::TemporaryFile file (".raw");
    juce::StringArray args { "render", file.getFile().getFullPathName(), juce::String (rate), juce::String (block), juce::String (program) };
    args.addArray (overrides);

    tavhosts::Render out;
    if (! runReference (args))
        return out;

    juce::MemoryBlock data;
    file.getFile().loadFileAsData (data);
    const size_t n = data.getSize() / sizeof (float) / 2;
    const auto* samples = static_cast<const float*> (data.getData());
    out.left.assign (samples, samples + n);
    out.right.assign (samples + n, samples + 2 * n);
    return out;
}

// Where two renders part, for the failure message.
std::string firstDifference (const tavhosts::Render& a, const tavhosts::Render& b)
{
    for (size_t i = 0; i < std::min (a.left.size(), b.left.size()); ++i)
        if (std::abs (a.left[i] - b.left[i]) > 1e-5f || std::abs (a.right[i] - b.right[i]) > 1e-5f)
            return "first difference at sample " + std::to_string (i) + ": " + std::to_string (a.left[i]) + " against "
                   + std::to_string (b.left[i]);
    return "lengths " + std::to_string (a.left.size()) + " and " + std::to_string (b.left.size());
}

// The hosted parameter named like the table row ("AMP Chorus").
// A VST3 host shows the processor's names ("FILTER Freq"); the LV2 ports have names that read
// alone in a generic host's list ("Cutoff"), so there a parameter is found by its port symbol.
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const tav::ParamInfo& row)
{
    const auto name = juce::String (row.section) + " " + row.name;
    const auto symbol = juce::String ("sym:") + row.id;
    for (auto* p : plugin.getParameters())
    {
        if (p->getName (1024) == name)
            return p;
        if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p); withId != nullptr && withId->getParameterID() == symbol)
            return p;
    }
    return nullptr;
}

juce::StringArray choiceLabels (const tav::ParamInfo& row)
{
    return juce::StringArray::fromTokens (row.choices, "|", "");
}

// The host's index of a factory program: LV2 presets carry no order, so hosts list them in
// their own; programs are matched by name.
int hostProgram (juce::AudioPluginInstance& plugin, int bankIndex)
{
    const juce::String name (tav::presets()[(size_t) bankIndex].name);
    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        if (plugin.getProgramName (i) == name)
            return i;
    ADD_FAILURE() << "no program named " << name;
    return -1;
}

// Lets the hosted plug-in's controller catch up with its processor, as a host's message
// loop would between blocks.
void pumpMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

class HostFormat : public ::testing::TestWithParam<Format>
{
};

TEST_P (HostFormat, ParametersAreThoseOfTheProcessor)
{
    const auto format = GetParam();
    auto plugin = load (format);
    ASSERT_NE (plugin, nullptr);
    const auto reference = referenceDescription();
    ASSERT_NE (reference, nullptr);
    int referenceParams = 0;
    for (auto* e : reference->getChildWithTagNameIterator ("param"))
        referenceParams += e != nullptr ? 1 : 0;
    ASSERT_EQ (referenceParams, tav::numParams);

    const auto* table = tav::paramTable();

    // Exactly the 38 parameters; a VST3 host adds its own besides (the program, the bypass
    // and its controller stand-ins).
    juce::Array<juce::AudioProcessorParameter*> hosted;
    for (auto* p : plugin->getParameters())
        for (int i = 0; i < tav::numParams; ++i)
            if (findParameter (*plugin, table[i]) == p)
                hosted.add (p);
    ASSERT_EQ (hosted.size(), tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        const auto* ref = reference->getChildElement (i);
        // A VST3 host lists them in table order; the LV2 host in an order of its own.
        auto* p = format == Format::vst3 ? hosted[i] : findParameter (*plugin, row);
        SCOPED_TRACE (row.id);

        if (format == Format::vst3)
        {
            EXPECT_EQ (p->getName (1024), juce::String (row.section) + " " + row.name);
            EXPECT_EQ (p->getName (1024), ref->getStringAttribute ("name"));
        }
        else
        {
            // The port group says the section; the name is the control's own.
            EXPECT_TRUE (p->getName (1024).isNotEmpty());
            EXPECT_NE (p->getName (1024), juce::String (row.section) + " " + row.name);
        }

        auto* hostedWithId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
        ASSERT_NE (hostedWithId, nullptr);
        const auto id = hostedWithId->getParameterID();

        if (format == Format::vst3)
        {
            // The VST3 parameter number is derived from the id text.
            const auto expected = (juce::uint32) juce::String (row.id).hashCode() & 0x7fffffffu;
            EXPECT_EQ (id, juce::String (expected));
        }
        else
        {
            // The LV2 host names a control port's parameter by the port's symbol.
            EXPECT_EQ (id, juce::String ("sym:") + row.id) << id;
        }

        const bool isChoice = row.choices != nullptr;
        // The LV2 bend range is an integer port, which its host steps too.
        const bool isStepped = isChoice || (format == Format::lv2 && juce::String (row.unit) == "st");
        EXPECT_EQ (p->isDiscrete(), isStepped);

        if (format == Format::vst3)
        {
            // The plug-in formats its own values; the host passes them through.
            EXPECT_EQ (p->getText (0.0f, 1024), ref->getStringAttribute ("text0"));
            EXPECT_EQ (p->getText (0.5f, 1024), ref->getStringAttribute ("textMid"));
            EXPECT_EQ (p->getText (1.0f, 1024), ref->getStringAttribute ("text1"));
            EXPECT_NEAR (p->getDefaultValue(), ref->getDoubleAttribute ("default"), 1e-6);
            if (isChoice)
            {
                EXPECT_EQ (p->getNumSteps(), choiceLabels (row).size());
            }
            else
            {
                // The ends of the range, as the table gives them.
                EXPECT_EQ (p->getText (0.0f, 1024), juce::String (tav::formatValue (row, row.minValue)));
                EXPECT_EQ (p->getText (1.0f, 1024), juce::String (tav::formatValue (row, row.maxValue)));
            }
        }
        else
        {
            // An LV2 host knows the plain range, the default and the labels of each choice;
            // it maps its normalised values linearly onto the plain range. The on/off rows
            // are toggles, which the host names itself.
            if (isChoice && juce::String (row.choices) == "OFF|ON")
            {
                EXPECT_TRUE (p->isBoolean());
                EXPECT_EQ (p->getText (p->getDefaultValue(), 1024).toUpperCase(), choiceLabels (row)[(int) row.defaultValue]);
                EXPECT_EQ (p->getText (0.0f, 1024).toUpperCase(), "OFF");
                EXPECT_EQ (p->getText (1.0f, 1024).toUpperCase(), "ON");
            }
            else if (isChoice)
            {
                const auto labels = choiceLabels (row);
                const auto last = (float) (labels.size() - 1);
                ASSERT_EQ (p->getNumSteps(), labels.size());
                EXPECT_EQ (p->getText (p->getDefaultValue(), 1024), labels[(int) row.defaultValue]);
                for (int k = 0; k < labels.size(); ++k)
                {
                    EXPECT_EQ (p->getText ((float) k / last, 1024), labels[k]) << "index " << k;
                    EXPECT_NEAR (p->getValueForText (labels[k]), (float) k / last, 1e-6) << labels[k];
                }
            }
            else
            {
                EXPECT_FLOAT_EQ (p->getText (0.0f, 1024).getFloatValue(), row.minValue);
                EXPECT_FLOAT_EQ (p->getText (1.0f, 1024).getFloatValue(), row.maxValue);
                EXPECT_NEAR (p->getText (p->getDefaultValue(), 1024).getFloatValue(), row.defaultValue,
                    1e-4 * (row.maxValue - row.minValue));
            }
        }
    }
}

TEST_P (HostFormat, ProgramsAreTheFactoryPresets)
{
    auto plugin = load (GetParam());
    ASSERT_NE (plugin, nullptr);
    const auto& bank = tav::presets();

    ASSERT_EQ (plugin->getNumPrograms(), (int) bank.size());
    ASSERT_EQ (plugin->getNumPrograms(), 32);

    if (GetParam() == Format::vst3)
    {
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            EXPECT_EQ (plugin->getProgramName (i), juce::String (bank[(size_t) i].name)) << i;
    }
    else
    {
        // LV2 presets carry no order: the same names, in the host's own order.
        juce::StringArray hosted, expected;
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            hosted.add (plugin->getProgramName (i));
        for (const auto& preset : bank)
            expected.add (preset.name);
        hosted.sort (false);
        expected.sort (false);
        EXPECT_EQ (hosted, expected);
    }
}

TEST_P (HostFormat, RendersThePhraseAsTheProcessorDoes)
{
    const double rate = 48000.0;
    const int block = 256;

    for (const int program : { -1, 1, 16, 31 })
    {
        SCOPED_TRACE (program);
        auto plugin = load (GetParam(), rate, block);
        ASSERT_NE (plugin, nullptr);
        if (program >= 0)
            plugin->setCurrentProgram (hostProgram (*plugin, program));

        // Program -1 leaves the construction state: every parameter at its default.
        const auto hosted = tavhosts::renderPhrase (*plugin, rate, block);
        const auto direct = referenceRender (rate, block, program);

        ASSERT_EQ (hosted.left.size(), (size_t) rate);
        EXPECT_LT (tavhosts::maxDifference (hosted, direct), 1e-5f) << firstDifference (hosted, direct);
        EXPECT_GT (tavhosts::rms (hosted), 1e-3) << "the phrase must be heard";
    }
}

// The instrument makes no MIDI: whatever a host routes on from its output gets nothing, so
// no note is ever doubled.
TEST_P (HostFormat, SendsNoMidi)
{
    auto plugin = load (GetParam(), 48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    const auto render = tavhosts::renderPhrase (*plugin, 48000.0, 256);
    EXPECT_GT (rms (render), 1e-3) << "the phrase must be heard";
    EXPECT_EQ (render.midiEventsOut, 0);
}

// The plug-in's own stored state inside a VST3 host's state: the host keeps the component's
// state as base64 text in its XML, beginning with the plug-in's block.
std::unique_ptr<juce::XmlElement> pluginStateInside (const juce::MemoryBlock& hostState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock block;
    if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText().trim()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

float storedValue (const juce::XmlElement& state, const char* id)
{
    for (auto* e : state.getChildWithTagNameIterator ("PARAM"))
        if (e->getStringAttribute ("id") == id)
            return (float) e->getDoubleAttribute ("value", -1.0);
    return -1.0f;
}

// The framework's LV2 host loses parameter changes made between two prepareToPlay calls
// when the parameters are control ports: it saves the ports' old values before creating a
// new instance and then reads its parameters back from the restored ports. The LV2 bundle's
// state is tried through lilv instead (tests/lv2).
TEST_P (HostFormat, StateSavedByTheHostRestoresASecondInstance)
{
    const auto format = GetParam();
    if (format == Format::lv2)
        GTEST_SKIP() << "covered through lilv in tests/lv2";
    const double rate = 48000.0;
    const int block = 128;
    const auto* table = tav::paramTable();
    const int program = 7;

    auto first = load (format, rate, block);
    ASSERT_NE (first, nullptr);
    first->setCurrentProgram (hostProgram (*first, program));
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();

    // A few edits after the program, as a user would make them (these rows are linear, so
    // the host's normalised value is the plain value's place in the range).
    const std::pair<const char*, float> edits[] { { "reso", 0.8f }, { "chorus", 3.0f }, { "volume", -19.5f }, { "arprate", 2.0f } };
    for (const auto& [id, plain] : edits)
    {
        const auto& row = table[tav::paramIndex (id)];
        findParameter (*first, row)->setValueNotifyingHost ((plain - row.minValue) / (row.maxValue - row.minValue));
    }

    // The host delivers parameter changes with the next block.
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();

    juce::MemoryBlock state;
    first->getStateInformation (state);
    const auto saved = pluginStateInside (state);
    ASSERT_NE (saved, nullptr);

    // What the host saved is the program with the edits on top.
    EXPECT_EQ (saved->getIntAttribute ("program", -1), program);
    for (int i = 0; i < tav::numParams; ++i)
    {
        float expected = table[i].defaultValue;
        for (const auto& [id, v] : tav::presets()[(size_t) program].params)
            if (juce::String (id) == table[i].id)
                expected = v;
        for (const auto& [id, v] : edits)
            if (juce::String (id) == table[i].id)
                expected = v;
        EXPECT_NEAR (storedValue (*saved, table[i].id), expected, 1e-4f * (table[i].maxValue - table[i].minValue)) << table[i].id;
    }

    auto second = load (format, rate, block);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (state.getData(), (int) state.getSize());
    const auto secondRender = tavhosts::renderPhrase (*second, rate, block);
    pumpMessages();

    // The second instance holds the same state and sounds like the processor given the
    // program and the same edits directly.
    juce::MemoryBlock again;
    second->getStateInformation (again);
    const auto restored = pluginStateInside (again);
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->getIntAttribute ("program", -1), program);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_FLOAT_EQ (storedValue (*restored, table[i].id), storedValue (*saved, table[i].id)) << table[i].id;

    const auto direct = referenceRender (rate, block, program, { "reso=0.8", "chorus=3", "volume=-19.5", "arprate=2" });
    EXPECT_LT (tavhosts::maxDifference (secondRender, direct), 1e-5f) << firstDifference (secondRender, direct);
    EXPECT_GT (tavhosts::rms (secondRender), 1e-3);
}

INSTANTIATE_TEST_SUITE_P (Formats,
    HostFormat,
    ::testing::Values (Format::vst3, Format::lv2),
    [] (const auto& suite)
    { return std::string (formatName (suite.param)); });

// The player's presets live beside the host's programs, never among them: with presets and a
// damaged file in the data folder, a VST3 host still sees the 32 factory programs by number,
// and the plug-in's editor opens over that folder.
TEST (Vst3Presets, ThePlayersPresetsLeaveTheHostsProgramsAsTheFactoryBank)
{
    std::string data = (std::filesystem::temp_directory_path() / "tavik-host-presets-XXXXXX").string();
    ASSERT_NE (::mkdtemp (data.data()), nullptr);
    const char* before = std::getenv ("XDG_DATA_HOME");
    const std::string kept = before != nullptr ? before : "";
    ::setenv ("XDG_DATA_HOME", data.c_str(), 1);

    float values[tav::numParams];
    for (int i = 0; i < tav::numParams; ++i)
        values[i] = tav::paramTable()[i].defaultValue;
    tav::UserPresetStore store (tav::UserPresetStore::defaultFolder());
    ASSERT_EQ (store.save ("Mine", "Pad", tav::writeState (values, 0, nullptr)), "");
    std::ofstream (std::filesystem::path (store.folder()) / "damaged.tavikpreset") << "VC2!";

    {
        auto plugin = load (Format::vst3);
        ASSERT_NE (plugin, nullptr);
        ASSERT_EQ (plugin->getNumPrograms(), 32);
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            EXPECT_EQ (plugin->getProgramName (i), juce::String (tav::presets()[(size_t) i].name)) << i;

        if (std::getenv ("DISPLAY") != nullptr)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
            EXPECT_NE (editor, nullptr);
            pumpMessages();
            editor.reset();
        }
        EXPECT_EQ (plugin->getNumPrograms(), 32);
    }

    if (before != nullptr)
        ::setenv ("XDG_DATA_HOME", kept.c_str(), 1);
    else
        ::unsetenv ("XDG_DATA_HOME");
    std::error_code ignored;
    std::filesystem::remove_all (data, ignored);
}

// Reopening a song: the host restores the plug-in's saved state and selects the program it
// remembers, before or after the state. The restored state holds the user's tweak on top of
// that program, and the tweak must survive either order.
TEST (Vst3Programs, ATweakSurvivesTheHostReselectingTheProgram)
{
    const double rate = 48000.0;
    const int block = 256;
    const int program = 6;
    const auto& sawRow = tav::paramTable()[tav::paramIndex ("saw")];

    auto first = load (Format::vst3, rate, block);
    ASSERT_NE (first, nullptr);
    first->setCurrentProgram (hostProgram (*first, program));
    pumpMessages();
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();
    findParameter (*first, sawRow)->setValueNotifyingHost (0.0f);
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();

    // The program and the saw as the plug-in's own block inside the host's state records them.
    const auto recorded = [] (juce::AudioPluginInstance& plugin, juce::MemoryBlock& hostState)
    {
        plugin.getStateInformation (hostState);
        const auto inside = pluginStateInside (hostState);
        return inside == nullptr ? std::make_pair (-1, -1.0f) : std::make_pair (inside->getIntAttribute ("program", -1), storedValue (*inside, "saw"));
    };

    juce::MemoryBlock song;
    ASSERT_EQ (recorded (*first, song), std::make_pair (program, 0.0f)) << "the tweak is in the saved song";

    for (const bool programFirst : { true, false })
    {
        SCOPED_TRACE (programFirst ? "program, then state" : "state, then program");
        auto reopened = load (Format::vst3, rate, block);
        ASSERT_NE (reopened, nullptr);

        if (programFirst)
        {
            reopened->setCurrentProgram (hostProgram (*reopened, program));
            pumpMessages();
        }

        reopened->setStateInformation (song.getData(), (int) song.getSize());
        pumpMessages();

        if (! programFirst)
        {
            reopened->setCurrentProgram (hostProgram (*reopened, program));
            pumpMessages();
        }

        // Whatever the host and the plug-in still had queued reaches the other side with the
        // first blocks.
        tavhosts::renderPhrase (*reopened, rate, block);
        pumpMessages();
        tavhosts::renderPhrase (*reopened, rate, block);
        pumpMessages();

        juce::MemoryBlock again;
        EXPECT_EQ (recorded (*reopened, again), std::make_pair (program, 0.0f)) << "the program was applied over the restored state";
        EXPECT_EQ (findParameter (*reopened, sawRow)->getValue(), 0.0f) << "the host shows the restored value";
    }
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}

// A controller learned earlier (here: the default map new instances start with) in a VST3
// host: the controller's move reaches the host's parameter later, from the plug-in's message
// thread (where a mouse move on its control comes from too: on Linux the plug-in runs one of
// its own), never from the audio thread; the map is in the state the host saves.
TEST (Vst3Controllers, ALearnedControllerMovesTheHostsParameter)
{
    const auto& resoRow = tav::paramTable()[tav::paramIndex ("reso")];
    char folder[] = "/tmp/tavik-host-controllers-XXXXXX";
    ASSERT_NE (mkdtemp (folder), nullptr);
    const char* data = std::getenv ("XDG_DATA_HOME");
    const std::string savedData = data != nullptr ? data : "";
    setenv ("XDG_DATA_HOME", folder, 1);

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    {
        tav::ControllerMap map;
        map.bind (21, tav::paramIndex ("reso"));
        ASSERT_EQ (tav::saveDefaultControllerMap (map), "");
        plugin = load (Format::vst3, 48000.0, 256);
    }
    if (data != nullptr)
        setenv ("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        unsetenv ("XDG_DATA_HOME");
    EXPECT_EQ (std::system ((std::string ("rm -rf '") + folder + "'").c_str()), 0);
    ASSERT_NE (plugin, nullptr);

    struct Seen : juce::AudioProcessorParameter::Listener
    {
        std::mutex lock;
        std::vector<float> values;
        std::vector<std::thread::id> threads;
        void parameterValueChanged (int, float v) override
        {
            const std::lock_guard<std::mutex> held (lock);
            values.push_back (v);
            threads.push_back (std::this_thread::get_id());
        }
        void parameterGestureChanged (int, bool) override {}
    } seen;

    auto* reso = findParameter (*plugin, resoRow);
    ASSERT_NE (reso, nullptr);
    reso->addListener (&seen);

    plugin->prepareToPlay (48000.0, 256);
    std::thread::id audioThread;
    std::thread audio ([&]
        {
            audioThread = std::this_thread::get_id();
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 21, 127), 0);
            plugin->processBlock (buffer, midi);
        });
    audio.join();

    for (int k = 0; k < 10 && reso->getValue() != 1.0f; ++k)
        pumpMessages();

    EXPECT_EQ (reso->getValue(), 1.0f);
    const std::lock_guard<std::mutex> held (seen.lock);
    ASSERT_FALSE (seen.values.empty());
    EXPECT_EQ (seen.values.back(), 1.0f);
    for (const auto id : seen.threads)
        EXPECT_NE (id, audioThread) << "a parameter change came from the audio thread";

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    const auto inside = pluginStateInside (state);
    ASSERT_NE (inside, nullptr);
    const auto* controllers = inside->getChildByName ("CONTROLLERS");
    ASSERT_NE (controllers, nullptr);
    const auto* entry = controllers->getChildByName ("CC");
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->getStringAttribute ("number"), "21");
    EXPECT_EQ (entry->getStringAttribute ("param"), "reso");

    reso->removeListener (&seen);
    plugin->releaseResources();
}
