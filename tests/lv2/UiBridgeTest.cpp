// The LV2 editor's model: what the editor changes leaves only through the ports and the
// event input, and what the host reports comes back in.

#include "editor/ControllerMenu.h"
#include "editor/PresetBrowser.h"
#include "editor/SableEditor.h"
#include "lv2/Ports.h"
#include "lv2/ui/UiBridge.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace
{
struct Written
{
    std::vector<std::pair<std::uint32_t, float>> ports;
    std::vector<std::vector<std::uint8_t>> midi;
    std::vector<std::int32_t> programs;
};

struct Bridge
{
    Written written;
    tav::lv2::UiBridge bridge { [this] (std::uint32_t port, float v) { written.ports.emplace_back (port, v); },
        [this] (const std::uint8_t* bytes, std::uint32_t size) { written.midi.emplace_back (bytes, bytes + size); },
        [this] (std::int32_t program) { written.programs.push_back (program); } };
};

TEST (Lv2Editor, ChoosingAProgramWritesAll38Ports)
{
    Bridge b;
    const int program = 30; // "Space Siren"
    auto& processor = b.bridge.processor();

    // As the editor's preset menu does it.
    processor.setCurrentProgram (program);
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));

    // The last value each port was given is the program's.
    const auto* table = tav::paramTable();
    std::vector<float> last (tav::numParams, NAN);
    for (const auto& [port, value] : b.written.ports)
    {
        ASSERT_LT (port, (std::uint32_t) tav::numParams);
        last[port] = value;
    }
    for (int i = 0; i < tav::numParams; ++i)
    {
        float expected = table[i].defaultValue;
        for (const auto& [id, v] : tav::presets()[(size_t) program].params)
            if (std::strcmp (id, table[i].id) == 0)
                expected = v;
        EXPECT_NEAR (last[(size_t) i], expected, 1e-4f * (table[i].maxValue - table[i].minValue)) << table[i].id;
    }
    EXPECT_TRUE (b.written.midi.empty());
    // And the plug-in hears which program it is, to report and to save.
    EXPECT_EQ (b.written.programs, std::vector<std::int32_t> { program });
}

TEST (Lv2Editor, TheProgramThePluginReportsIsShownAndSteppedFrom)
{
    Bridge b;
    auto& processor = b.bridge.processor();
    const auto editor = std::unique_ptr<SableEditor> (static_cast<SableEditor*> (processor.createEditor()));
    auto shown = [&]
    {
        editor->timerCallback();
        return editor->presetBox.getText();
    };
    auto name = [] (int program) { return juce::String::fromUTF8 (tav::presets()[(size_t) program].name); };
    ASSERT_EQ (shown(), name (0));

    // A preset or a restored state: the box shows its program, and nothing goes back.
    b.bridge.portEvent (tav::lv2::programPort, 12.0f);
    EXPECT_EQ (processor.getCurrentProgram(), 12);
    EXPECT_EQ (shown(), name (12));
    EXPECT_TRUE (b.written.ports.empty() && b.written.programs.empty()) << "the program's values are the ports' own";

    // The arrows step from it.
    editor->nextButton.onClick();
    EXPECT_EQ (b.written.programs, std::vector<std::int32_t> { 13 });
    EXPECT_EQ (shown(), name (13));

    // The plug-in's report from before it heard the choice does not undo it; its new one,
    // and a later program of the host's, are shown.
    b.bridge.portEvent (tav::lv2::programPort, 12.0f);
    EXPECT_EQ (shown(), name (13));
    b.bridge.portEvent (tav::lv2::programPort, 13.0f);
    EXPECT_EQ (shown(), name (13));
    b.bridge.portEvent (tav::lv2::programPort, 5.0f);
    EXPECT_EQ (shown(), name (5));
    b.bridge.portEvent (tav::lv2::programPort, NAN);
    EXPECT_EQ (processor.getCurrentProgram(), 5);
    editor->prevButton.onClick();
    EXPECT_EQ (b.written.programs.back(), 4);
    EXPECT_EQ (shown(), name (4));
}

TEST (Lv2Editor, PortValuesFromTheHostMoveTheControlsWithoutEcho)
{
    Bridge b;
    auto& processor = b.bridge.processor();
    const int cutoff = tav::paramIndex ("cutoff");

    b.bridge.portEvent ((std::uint32_t) cutoff, 1234.0f);
    EXPECT_NEAR (processor.rawValues[(size_t) cutoff]->load(), 1234.0f, 0.01f);
    b.bridge.portEvent ((std::uint32_t) tav::paramIndex ("chorus"), 3.0f);
    EXPECT_EQ (processor.rawValues[(size_t) tav::paramIndex ("chorus")]->load(), 3.0f);
    EXPECT_TRUE (b.written.ports.empty()) << "a reported value is not sent back";

    // Not a number, or a port that is no parameter: nothing moves.
    b.bridge.portEvent ((std::uint32_t) cutoff, NAN);
    b.bridge.portEvent (999, 5.0f);
    EXPECT_NEAR (processor.rawValues[(size_t) cutoff]->load(), 1234.0f, 0.01f);

    // The level lamp follows the peak port.
    b.bridge.portEvent (tav::lv2::peakPort, 0.5f);
    EXPECT_EQ (processor.outputPeak.load(), 0.5f);

    // A control the user moves goes out through its port, as a plain value.
    auto* reso = processor.parameters.getParameter ("reso");
    reso->setValueNotifyingHost (0.75f);
    ASSERT_EQ (b.written.ports.size(), 1u);
    EXPECT_EQ (b.written.ports[0].first, (std::uint32_t) tav::paramIndex ("reso"));
    EXPECT_FLOAT_EQ (b.written.ports[0].second, 0.75f);
}

TEST (Lv2Editor, TheOnScreenKeyboardPlaysThroughTheEventInput)
{
    Bridge b;
    auto& keys = b.bridge.processor().keyboardState;
    keys.noteOn (1, 60, 0.5f);
    keys.noteOn (3, 64, 1.0f);
    keys.noteOff (1, 60, 0.0f);

    const std::vector<std::vector<std::uint8_t>> expected { { 0x90, 60, 64 }, { 0x92, 64, 127 }, { 0x80, 60, 0 } };
    EXPECT_EQ (b.written.midi, expected);
    EXPECT_TRUE (b.written.ports.empty());
}

TEST (Lv2Editor, ChoosingAPresetOfThePlayersSetsThePortsToItsSound)
{
    // A data folder of the test's own, holding a preset another instance saved.
    std::string data = (std::filesystem::temp_directory_path() / "tavik-lv2-presets-XXXXXX").string();
    ASSERT_NE (::mkdtemp (data.data()), nullptr);
    const char* before = std::getenv ("XDG_DATA_HOME");
    const std::string kept = before != nullptr ? before : "";
    ::setenv ("XDG_DATA_HOME", data.c_str(), 1);

    const auto* table = tav::paramTable();
    float sound[tav::numParams];
    tav::Instrument::programValues (7, sound);
    sound[tav::paramIndex ("cutoff")] = 432.0f;
    sound[tav::paramIndex ("reso")] = 0.66f;
    sound[tav::paramIndex ("envpol")] = 1.0f;
    sound[tav::paramIndex ("volume")] = -6.0f;
    tav::UserPresetStore store (tav::UserPresetStore::defaultFolder());
    ASSERT_EQ (store.save ("Their Pad", "Pad", tav::writeState (sound, 7, nullptr)), "");

    {
        Bridge b;
        auto& processor = b.bridge.processor();
        const auto editor = std::unique_ptr<SableEditor> (static_cast<SableEditor*> (processor.createEditor()));
        editor->timerCallback();

        // What the plug-in's ports hold: the model's values, then what the editor writes.
        std::vector<float> ports;
        for (int i = 0; i < tav::numParams; ++i)
            ports.push_back (processor.rawValues[(size_t) i]->load());

        int id = 0;
        for (juce::PopupMenu::MenuItemIterator it (*editor->presetBox.getRootMenu()); it.next();)
            if (it.getItem().text == "Their Pad")
                id = it.getItem().itemID;
        ASSERT_GT (id, PresetBrowser::userBase);
        editor->presetBox.setSelectedId (id, juce::sendNotificationSync);

        ASSERT_FALSE (b.written.ports.empty());
        for (const auto& [port, value] : b.written.ports)
        {
            ASSERT_LT (port, (std::uint32_t) tav::numParams);
            ports[port] = value;
        }
        for (int i = 0; i < tav::numParams; ++i)
            EXPECT_NEAR (ports[(size_t) i], sound[i], 1e-4f * (table[i].maxValue - table[i].minValue)) << table[i].id;
        // The host's program is the factory bank's; a preset of the player's does not move it.
        EXPECT_TRUE (b.written.programs.empty());

        // The host reports the ports back: the box keeps the preset, unchanged.
        for (int i = 0; i < tav::numParams; ++i)
            b.bridge.portEvent ((std::uint32_t) i, ports[(size_t) i]);
        editor->timerCallback();
        EXPECT_EQ (editor->presetBox.getText(), "Their Pad");
        EXPECT_FALSE (editor->presetBrowser->isModified());
    }

    if (before != nullptr)
        ::setenv ("XDG_DATA_HOME", kept.c_str(), 1);
    else
        ::unsetenv ("XDG_DATA_HOME");
    std::error_code ignored;
    std::filesystem::remove_all (data, ignored);
}
} // namespace

namespace
{
TEST (Lv2Editor, ATypedValueAndItsUndoReachThePortAndAProgramUndoneWritesEveryPort)
{
    Bridge b;
    auto& processor = b.bridge.processor();
    const auto editor = std::unique_ptr<SableEditor> (static_cast<SableEditor*> (processor.createEditor()));
    const auto cutoff = (std::uint32_t) tav::paramIndex ("cutoff");
    ASSERT_GE (tav::paramIndex ("cutoff"), 0);

    ASSERT_TRUE (editor->findControl ("cutoff")->applyText ("800 Hz"));
    ASSERT_FALSE (b.written.ports.empty());
    EXPECT_EQ (b.written.ports.back().first, cutoff);
    EXPECT_NEAR (b.written.ports.back().second, 800.0f, 0.1f);

    EXPECT_TRUE (editor->history.undo());
    EXPECT_EQ (b.written.ports.back().first, cutoff);
    EXPECT_NEAR (b.written.ports.back().second, 2500.0f, 0.1f);

    // A program chosen in the editor and taken back: the plug-in hears the old program and
    // every port its value.
    editor->presetBox.setSelectedId (12 + 1, juce::sendNotificationSync);
    b.written = {};
    EXPECT_TRUE (editor->history.undo());
    EXPECT_EQ (b.written.programs, std::vector<std::int32_t> { 0 });
    std::vector<bool> seen (tav::numParams, false);
    for (const auto& [port, value] : b.written.ports)
        if (port < (std::uint32_t) tav::numParams)
            seen[port] = true;
    EXPECT_EQ (std::count (seen.begin(), seen.end(), true), tav::numParams);
    EXPECT_NEAR (processor.parameters.getRawParameterValue ("cutoff")->load(), 2500.0f, 0.1f);
}
} // namespace

namespace
{
TEST (Lv2Editor, LearningAndForgettingAControllerGoToThePlugin)
{
    Bridge b;
    std::vector<std::pair<std::int32_t, bool>> edits;
    b.bridge.setControllerEdits ([&] (std::int32_t param, bool learn) { edits.emplace_back (param, learn); });
    auto& learning = b.bridge.processor().controllerLearning;
    const int reso = tav::paramIndex ("reso");

    learning.learn (reso);
    EXPECT_TRUE (learning.isLearning (reso));
    learning.forget (reso);
    EXPECT_FALSE (learning.isLearning (reso));

    const std::vector<std::pair<std::int32_t, bool>> expected { { reso, true }, { reso, false } };
    EXPECT_EQ (edits, expected);
    EXPECT_TRUE (b.written.ports.empty());
}
} // namespace

namespace
{
// What the plug-in reports of its map is what the editor's badges show; nothing goes back.
TEST (Lv2Editor, TheEditorShowsTheMapThePluginReports)
{
    Bridge b;
    std::vector<std::pair<std::int32_t, bool>> edits;
    b.bridge.setControllerEdits ([&] (std::int32_t param, bool learn) { edits.emplace_back (param, learn); });
    auto& processor = b.bridge.processor();
    const auto editor = std::unique_ptr<SableEditor> (static_cast<SableEditor*> (processor.createEditor()));
    auto badge = [&] (const char* id)
    {
        editor->controllerBadges->refresh();
        return editor->controllerBadges->badgeText (*editor->findControl (id));
    };
    const int reso = tav::paramIndex ("reso"), cutoff = tav::paramIndex ("cutoff");

    b.bridge.learningReport (reso);
    EXPECT_EQ (badge ("reso"), juce::String::fromUTF8 ("learn\xe2\x80\xa6"));
    b.bridge.controllerMapReport (21 * 256 + reso + 1);
    b.bridge.learningReport (-1);
    b.bridge.controllerMapReport (7 * 256 + cutoff + 1);
    EXPECT_EQ (badge ("reso"), "CC 21");
    EXPECT_EQ (badge ("cutoff"), "CC 7");

    b.bridge.controllerMapReport (21 * 256); // controller 21 unmapped
    EXPECT_EQ (badge ("reso"), "");
    b.bridge.controllerMapReport (-1); // the whole map cleared
    EXPECT_EQ (badge ("cutoff"), "");

    // Out-of-range reports change nothing and never crash.
    for (const std::int32_t bad : { 200 * 256 + 1, 5 * 256 + 200, 1 * 256 + 1, 64 * 256 + 1 })
        b.bridge.controllerMapReport (bad);
    b.bridge.learningReport (1000);
    EXPECT_TRUE (processor.instrument.controllers.empty());
    EXPECT_EQ (processor.instrument.controllers.learningParameter(), -1);

    EXPECT_TRUE (edits.empty());
    EXPECT_TRUE (b.written.ports.empty());
}
} // namespace

namespace
{
// A controller's value reported by the plug-in is shown, and not written to the port: the
// port keeps the host's value.
TEST (Lv2Editor, AControllersValueIsShownWithoutWritingThePort)
{
    Bridge b;
    auto& processor = b.bridge.processor();
    b.bridge.controllerValueReport (tav::paramIndex ("reso"), 0.75f);
    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue ("reso")->load(), 0.75f);
    b.bridge.controllerValueReport (tav::paramIndex ("reso"), NAN);
    b.bridge.controllerValueReport (-1, 0.5f);
    b.bridge.controllerValueReport (tav::numParams, 0.5f);
    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue ("reso")->load(), 0.75f);
    EXPECT_TRUE (b.written.ports.empty());
}
} // namespace
