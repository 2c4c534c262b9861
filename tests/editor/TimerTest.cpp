#include "EditorTestUtils.h"

#include <functional>
#include <limits>

namespace
{
struct TimerTest : EditorFixture
{
    HostListener host;

    void SetUp() override { processor->addListener (&host); }
    void TearDown() override
    {
        processor->removeListener (&host);
        EditorFixture::TearDown();
    }

    void tick() { editor->timerCallback(); }
};

TEST_F (TimerTest, EnabledStatesFollowArpEchoAndRoom)
{
    struct Case
    {
        const char* source;
        float value;
        bool enabled;
    };
    const Case cases[] = {
        { "arp", 0.0f, false },
        { "arp", 1.0f, true },
        { "arp", 3.0f, true },
        { "dmix", 0.0f, false },
        { "dmix", 0.0005f, false },
        { "dmix", 0.01f, true },
        { "rmix", 0.0f, false },
        { "rmix", 0.0005f, false },
        { "rmix", 0.002f, true },
        { "rmix", 1.0f, true },
    };

    for (const auto& c : cases)
    {
        setPlain (c.source, c.value);
        tick();
        const juce::String source (c.source);
        if (source == "arp")
        {
            for (const auto* id : { "arprate", "arprange", "arphold" })
                EXPECT_EQ (control (id).combo.isEnabled(), c.enabled) << id << " at arp " << c.value;
        }
        else if (source == "dmix")
        {
            EXPECT_EQ (control ("dsync").combo.isEnabled(), c.enabled) << c.value;
            EXPECT_EQ (control ("dfb").slider.isEnabled(), c.enabled) << c.value;
        }
        else
        {
            EXPECT_EQ (control ("rdecay").slider.isEnabled(), c.enabled) << c.value;
        }
    }

    // The switches themselves and unrelated controls are never disabled.
    setPlain ("arp", 0.0f);
    setPlain ("dmix", 0.0f);
    setPlain ("rmix", 0.0f);
    tick();
    for (auto* c : editor->controls)
    {
        const juce::String id (c->info->id);
        if (id == "arprate" || id == "arprange" || id == "arphold" || id == "dsync" || id == "dfb" || id == "rdecay")
            continue;
        EXPECT_TRUE (c->isEnabled() && c->slider.isEnabled() && c->combo.isEnabled()) << id;
    }
}

TEST_F (TimerTest, PresetBoxFollowsHostProgramChangesWithoutSendingOne)
{
    EXPECT_EQ (editor->presetBox.getSelectedId(), 0) << "no selection before the first tick";
    tick();
    EXPECT_EQ (editor->presetBox.getSelectedId(), 1);

    processor->setCurrentProgram (7); // as a host would
    host.programChanges = 0;
    EXPECT_EQ (editor->presetBox.getSelectedId(), 1) << "the box changes only on a tick";
    tick();
    EXPECT_EQ (editor->presetBox.getSelectedId(), 8);
    EXPECT_EQ (processor->getCurrentProgram(), 7);
    EXPECT_EQ (host.programChanges, 0) << "following the host must not send a program change back";

    // A program outside the bank (from a stored state) shows no preset.
    for (const int outside : { 40, -7, std::numeric_limits<int>::max() })
    {
        processor->currentProgram = outside;
        tick();
        EXPECT_EQ (editor->presetBox.getSelectedId(), 0) << outside;
        EXPECT_EQ (editor->presetBox.getText(), "") << outside;
    }
    EXPECT_EQ (host.programChanges, 0);

    // Back inside the bank, the box shows the program again.
    processor->currentProgram = 2;
    tick();
    EXPECT_EQ (editor->presetBox.getSelectedId(), 3);
}

TEST_F (TimerTest, LampFollowsOnlyChangesAboveOnePercent)
{
    struct Step
    {
        float peak;
        float shown;
    };
    const Step steps[] = { { 0.005f, 0.0f }, { 0.0099f, 0.0f }, { 0.02f, 0.02f }, { 0.8f, 0.8f },
        { 0.795f, 0.8f }, { 0.7f, 0.7f }, { 0.0f, 0.0f } };

    for (const auto& s : steps)
    {
        processor->outputPeak = s.peak;
        tick();
        EXPECT_FLOAT_EQ (editor->lastLevel, s.shown) << s.peak;
    }
}

TEST_F (TimerTest, LampRepaintAreaScalesWithTheWindow)
{
    EXPECT_EQ (editor->lampRepaintArea(), juce::Rectangle<int> (290, 30, 30, 26));
    editor->setSize (2240, 1280);
    EXPECT_EQ (editor->lampRepaintArea(), juce::Rectangle<int> (580, 60, 60, 52));
    editor->setSize (560, 320);
    EXPECT_EQ (editor->lampRepaintArea(), juce::Rectangle<int> (145, 15, 15, 13));
}
// An idle editor rests: its timer looks a few times a second, the keyboard stops redrawing keys
// and nothing watches the pointer; sound, a key played, the pointer's move or a program
// change wakes it at its next look; a hidden editor only looks now and then whether it is back.
TEST_F (TimerTest, AnIdleEditorRestsAndWakesForSoundKeysAndThePointer)
{
    // Clear of the pointer, wherever the display left it: at its smallest size, the editor fits
    // above and to the left of the pointer or else below and to the right of it.
    editor->setSize (560, 320);
    editor->addToDesktop (0);
    const auto pointer = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    editor->setTopLeftPosition (pointer.x > 580 ? 0 : pointer.x + 20, pointer.y > 340 ? 0 : pointer.y + 20);
    editor->setVisible (true);
    runMessages();

    const auto rest = [this]
    {
        processor->outputPeak = 0.0f;
        for (int k = 0; k <= SableEditor::ticksBeforeResting; ++k)
            tick();
    };
    using Pace = SableEditor::Pace;
    struct Step
    {
        const char* what;
        std::function<void()> act;
        Pace pace;
    };
    // clang-format off
    const Step steps[] {
        { "a second without sound", rest, Pace::resting },
        { "sound", [this] { processor->outputPeak = 0.3f; tick(); }, Pace::active },
        { "sound going on", [this] { for (int k = 0; k < 2 * SableEditor::ticksBeforeResting; ++k) tick(); }, Pace::active },
        { "the sound gone for a second", rest, Pace::resting },
        { "a key held", [this] { processor->keyboardState.noteOn (1, 60, 0.0f); tick(); }, Pace::active },
        { "the key held a second in silence", rest, Pace::resting },
        { "the key let go", [this] { processor->keyboardState.noteOff (1, 60, 0.0f); tick(); }, Pace::active },
        { "quiet again", rest, Pace::resting },
        { "the host's program change", [this] { processor->setCurrentProgram (5); tick(); }, Pace::active },
        { "quiet after it", rest, Pace::resting },
        { "the pointer moves over the editor", [this] {
              editor->getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 400.0f, 300.0f },
                  {}, juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
              runMessages(); }, Pace::active },
        { "hidden", [this] { editor->setVisible (false); tick(); }, Pace::hidden },
        { "still hidden, with sound", [this] { processor->outputPeak = 0.5f; tick(); }, Pace::hidden },
        { "shown again", [this] { editor->setVisible (true); tick(); }, Pace::active },
    };
    // clang-format on

    for (const auto& step : steps)
    {
        step.act();
        SCOPED_TRACE (step.what);
        EXPECT_EQ (editor->pace(), step.pace);
        switch (step.pace)
        {
            case Pace::active:
                EXPECT_LE (editor->refreshInterval(), 40);
                EXPECT_TRUE (editor->keyboardFollowsNotes());
                break;
            case Pace::resting:
                EXPECT_GE (editor->refreshInterval(), 200);
                EXPECT_FALSE (editor->keyboardFollowsNotes());
                EXPECT_EQ (editor->tooltips, nullptr) << "the pointer is elsewhere";
                break;
            case Pace::hidden:
                EXPECT_GE (editor->refreshInterval(), 500);
                EXPECT_FALSE (editor->keyboardFollowsNotes());
                EXPECT_EQ (editor->tooltips, nullptr);
                break;
        }
    }
    EXPECT_FLOAT_EQ (editor->lastLevel, 0.5f) << "the lamp shows the sound once the window is back";

    // The pointer's move brought the tooltips back. The move is delivered at once; the message
    // loop is not run before the check, since the editor's own timer could then look at the
    // display's real pointer, which is elsewhere, and rightly let the tooltips go.
    editor->getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, { 300.0f, 200.0f }, {},
        juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
    EXPECT_NE (editor->tooltips, nullptr);
    editor->removeFromDesktop();
}
} // namespace
