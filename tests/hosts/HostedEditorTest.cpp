// The built VST3 plug-in's own editor inside a host: opened through the host, driven as a
// player drives it (the display's pointer and keyboard, delivered by the X server to the
// plug-in's own windows and menus), and judged only by what the host sees: its parameters,
// its program and the state it saves.

#include "instrument/UserPresets.h"
#include "plugin/ParamTable.h"
#include "tests/hosts/DisplayInput.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace
{
namespace fs = std::filesystem;

// The editor's reading order, which Tab follows: the preset box, then each section's
// controls in the table's order.
const char* const sectionOrder[] = { "LFO", "OSC", "FILTER", "ENV", "AMP", "ARP", "PLAY", "EXTRA" };

// Tab presses from the preset box to the control of `id`.
int tabsTo (const char* id)
{
    const auto* table = tav::paramTable();
    int tabs = 0;
    for (const char* section : sectionOrder)
        for (int i = 0; i < tav::numParams; ++i)
            if (juce::String (table[i].section) == section)
            {
                ++tabs;
                if (juce::String (table[i].id) == id)
                    return tabs;
            }
    ADD_FAILURE() << "no control " << id;
    return 0;
}

// Where the editor puts its preset box, at its design size.
const juce::Rectangle<int> presetBoxArea { 772, 18, 266, 28 };

// A data folder of the test's own for the player's presets, in place of the user's.
struct DataFolder
{
    fs::path path;
    std::string kept;
    bool hadOne = false;

    DataFolder()
    {
        std::string name = (fs::temp_directory_path() / "tavik-hosted-editor-XXXXXX").string();
        if (::mkdtemp (name.data()) != nullptr)
            path = name;
        if (const char* before = std::getenv ("XDG_DATA_HOME"))
        {
            kept = before;
            hadOne = true;
        }
        ::setenv ("XDG_DATA_HOME", path.c_str(), 1);
    }

    ~DataFolder()
    {
        if (hadOne)
            ::setenv ("XDG_DATA_HOME", kept.c_str(), 1);
        else
            ::unsetenv ("XDG_DATA_HOME");
        std::error_code ignored;
        fs::remove_all (path, ignored);
    }
};

struct HostedEditor : testing::Test
{
    // First: it readies Xlib for the two frameworks' threads before either opens the display.
    DisplayInput input;
    DataFolder data;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    const tav::ParamInfo* table = tav::paramTable();

    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr || ! input.isReady())
            GTEST_SKIP() << "needs a display with the test extension (run under xvfb-run)";

        // The player's preset, written by the store as another instance would.
        float values[tav::numParams];
        for (int i = 0; i < tav::numParams; ++i)
            values[i] = table[i].defaultValue;
        for (const auto& [id, v] : presetValues())
            values[tav::paramIndex (id)] = v;
        tav::UserPresetStore store (tav::UserPresetStore::defaultFolder());
        ASSERT_EQ (store.save ("Mine", "Pad", tav::writeState (values, 0, nullptr)), "");

        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat format;
        format.findAllTypesForFile (types, TAVIK_VST3_BUNDLE);
        ASSERT_FALSE (types.isEmpty());
        juce::String error;
        plugin = format.createInstanceFromDescription (*types[0], 48000.0, 256, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepareToPlay (48000.0, 256);
    }

    void TearDown() override
    {
        if (editor != nullptr)
        {
            juce::PopupMenu::dismissAllActiveMenus();
            editor.reset();
            pump (50);
        }
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
    }

    static std::vector<std::pair<const char*, float>> presetValues()
    {
        return { { "cutoff", 345.0f }, { "reso", 0.7f }, { "envpol", 1.0f }, { "ea", 0.25f }, { "volume", -12.0f } };
    }

    static void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    // Runs the host's message loop (which runs the plug-in's too) until `done`, or a few
    // seconds have passed; whether it came.
    static bool waitFor (const std::function<bool()>& done)
    {
        for (int k = 0; k < 300; ++k)
        {
            if (done())
                return true;
            pump (10);
        }
        return done();
    }

    void openEditor()
    {
        editor.reset (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setTopLeftPosition (20, 20);
        editor->setVisible (true);
        pump (300);
        ASSERT_GT (editor->getWidth(), 0);
    }

    // A point of the editor at its design size, on the screen.
    juce::Point<int> screen (juce::Point<int> design) const
    {
        const auto scale = (float) editor->getWidth() / 1120.0f;
        return editor->getScreenPosition() + (design.toFloat() * scale).roundToInt();
    }

    void clickAt (juce::Point<int> design, int button = 1)
    {
        const auto at = screen (design);
        input.moveTo (at.x, at.y);
        pump (50);
        input.click (button);
        pump (200);
    }

    void press (const std::string& key, const std::vector<std::string>& held = {})
    {
        input.press (key, held);
        pump (60);
    }

    // The preset box focused: a click opens its menu and takes the focus, Escape closes it.
    void focusPresetBox()
    {
        clickAt (presetBoxArea.getCentre());
        press ("Escape");
    }

    // The control of `id` focused, from the preset box by Tab.
    void focusControl (const char* id)
    {
        focusPresetBox();
        for (int k = tabsTo (id); k > 0; --k)
            press ("Tab");
    }

    juce::AudioProcessorParameter* hostParameter (const char* id)
    {
        const auto& row = table[tav::paramIndex (id)];
        for (auto* p : plugin->getParameters())
            if (p->getName (1024) == juce::String (row.section) + " " + row.name)
                return p;
        ADD_FAILURE() << "the host has no parameter " << id;
        return nullptr;
    }

    // The plug-in's own block inside the state the host saves: the host keeps it as base64
    // text in its XML.
    std::unique_ptr<juce::XmlElement> savedState()
    {
        juce::MemoryBlock hostState;
        plugin->getStateInformation (hostState);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock block;
        if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText().trim()))
            return nullptr;
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    }

    // A parameter's plain value as the host saves it.
    float saved (const char* id)
    {
        const auto state = savedState();
        if (state != nullptr)
            for (auto* e : state->getChildWithTagNameIterator ("PARAM"))
                if (e->getStringAttribute ("id") == id)
                    return (float) e->getDoubleAttribute ("value");
        ADD_FAILURE() << "no saved value of " << id;
        return std::nanf ("");
    }

    static float tolerance (float value) { return std::abs (value) * 1.0e-4f + 1.0e-5f; }

    // Whether the host comes to save `value` for the parameter of `id`.
    bool hostComesToSave (const char* id, float value)
    {
        return waitFor ([&]
            { return std::abs (saved (id) - value) <= tolerance (value); });
    }

    // A value's text as the plug-in writes it: a choice's label, or the number in its unit.
    static juce::String text (const tav::ParamInfo& row, float value)
    {
        if (row.choices != nullptr)
            return juce::StringArray::fromTokens (row.choices, "|", "")[(int) value];
        return tav::formatValue (row, value);
    }
};

TEST_F (HostedEditor, ChoosingAPlayersPresetSetsTheHostsParametersAndLeavesItsProgram)
{
    // The last factory program, so the player's first preset is the menu's next item.
    const int program = 31;
    plugin->setCurrentProgram (program);
    pump (100);
    openEditor();
    std::map<std::string, float> before;
    for (const auto& [id, v] : presetValues())
        before[id] = saved (id);

    // The box's menu opens on the current program; Down and Return pick the next item.
    clickAt (presetBoxArea.getCentre());
    press ("Down");
    press ("Return");

    const auto reached = [&]
    {
        for (const auto& [id, v] : presetValues())
            if (std::abs (saved (id) - v) > tolerance (v))
                return false;
        return true;
    };
    ASSERT_TRUE (waitFor (reached)) << "the preset's sound never reached the host";

    for (const auto& [id, v] : presetValues())
    {
        SCOPED_TRACE (id);
        auto* p = hostParameter (id);
        ASSERT_NE (p, nullptr);
        // The host's own parameter shows the value (its text is the plug-in's own).
        EXPECT_EQ (p->getText (p->getValue(), 1024), text (table[tav::paramIndex (id)], v));
    }
    EXPECT_EQ (plugin->getCurrentProgram(), program) << "the host's program stays";
    const auto state = savedState();
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getIntAttribute ("program", -1), program);

    // The choice is one step of the history: undo gives back the program's sound, redo
    // the preset's.
    press ("z", { "Control_L" });
    EXPECT_TRUE (hostComesToSave ("cutoff", before["cutoff"]));
    for (const auto& [id, v] : presetValues())
        EXPECT_NEAR (saved (id), before[id], tolerance (before[id])) << "undo: " << id;
    press ("z", { "Control_L", "Shift_L" });
    EXPECT_TRUE (waitFor (reached)) << "redo";
    EXPECT_EQ (plugin->getCurrentProgram(), program);
}

TEST_F (HostedEditor, ATypedValueSetsTheHostsParameterExactlyClampedAndUndoTakesItBack)
{
    openEditor();

    struct Case
    {
        const char* id;
        const char* typed;
        float expected; // the plain value the host then holds
    };
    const Case cases[] {
        { "cutoff", "1.2 kHz", 1200.0f },
        { "cutoff", "99 kHz", 20000.0f },
        { "er", "350 ms", 0.35f },
        { "volume", "-9 dB", -9.0f },
        { "volume", "-100 dB", -30.0f },
        { "vel", "40 %", 0.4f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " <- \"" + c.typed + "\"");
        const float before = saved (c.id);
        auto* p = hostParameter (c.id);
        ASSERT_NE (p, nullptr);

        // Return on the focused control opens its value field on the current value, selected.
        focusControl (c.id);
        press ("Return");
        input.type (c.typed);
        press ("Return");

        ASSERT_TRUE (hostComesToSave (c.id, c.expected))
            << "the host holds " << saved (c.id);
        EXPECT_EQ (p->getText (p->getValue(), 1024), text (table[tav::paramIndex (c.id)], c.expected));

        // Undo from the keyboard brings the value before back to the host, redo the typed one.
        press ("z", { "Control_L" });
        EXPECT_TRUE (hostComesToSave (c.id, before))
            << "after undo the host holds " << saved (c.id) << ", not " << before;
        press ("z", { "Control_L", "Shift_L" });
        EXPECT_TRUE (hostComesToSave (c.id, c.expected))
            << "after redo the host holds " << saved (c.id);
    }
    EXPECT_EQ (plugin->getCurrentProgram(), 0) << "Return never steps the program";
}

// A controller learned from the control's menu moves the parameter as the host sees it: the
// plug-in plays the controller at once and hands the move to the host from its message
// thread's timer, never from the audio thread.
TEST_F (HostedEditor, AControllerLearnedFromTheMenuMovesTheHostsParameter)
{
    openEditor();
    auto* reso = hostParameter ("reso");
    ASSERT_NE (reso, nullptr);

    struct Seen : juce::AudioProcessorParameter::Listener
    {
        std::mutex lock;
        std::vector<std::thread::id> threads;
        void parameterValueChanged (int, float) override
        {
            const std::lock_guard<std::mutex> held (lock);
            threads.push_back (std::this_thread::get_id());
        }
        void parameterGestureChanged (int, bool) override {}
    } seen;
    reso->addListener (&seen);

    // Shift+F10 opens the focused control's menu: its value entries, then "Learn controller".
    focusControl ("reso");
    press ("F10", { "Shift_L" });
    for (int k = 0; k < 3; ++k)
        press ("Down");
    press ("Return");

    std::thread::id audioThread;
    const auto play = [&] (int controller, int value)
    {
        std::thread audio ([&]
            {
                audioThread = std::this_thread::get_id();
                juce::AudioBuffer<float> buffer (2, 256);
                juce::MidiBuffer midi;
                midi.addEvent (juce::MidiMessage::controllerEvent (1, controller, value), 0);
                plugin->processBlock (buffer, midi); });
        audio.join();
    };

    struct Move
    {
        int value;
        float expected; // the host's normalised value
    };
    // The first move the map learns from, and it already moves the parameter.
    for (const auto& m : { Move { 127, 1.0f }, Move { 0, 0.0f }, Move { 64, 64.0f / 127.0f } })
    {
        play (21, m.value);
        const auto moved = [&]
        { return std::abs (reso->getValue() - m.expected) < 1.0e-3f; };
        EXPECT_TRUE (waitFor (moved))
            << "controller value " << m.value << ": the host's reso is " << reso->getValue();
        EXPECT_NEAR (saved ("reso"), m.expected, 1.0e-3f);
    }

    // Another controller moves nothing.
    play (22, 127);
    pump (200);
    EXPECT_NEAR (reso->getValue(), 64.0f / 127.0f, 1.0e-3f);

    reso->removeListener (&seen);
    const std::lock_guard<std::mutex> held (seen.lock);
    EXPECT_FALSE (seen.threads.empty());
    for (const auto id : seen.threads)
        EXPECT_NE (id, audioThread) << "a parameter change came from the audio thread";

    const auto state = savedState();
    ASSERT_NE (state, nullptr);
    const auto* entry = state->getChildByName ("CONTROLLERS") != nullptr ? state->getChildByName ("CONTROLLERS")->getChildByName ("CC") : nullptr;
    ASSERT_NE (entry, nullptr) << "the learned controller is in the state the host saves";
    EXPECT_EQ (entry->getStringAttribute ("number"), "21");
    EXPECT_EQ (entry->getStringAttribute ("param"), "reso");
}
} // namespace
