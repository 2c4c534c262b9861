#include "EditorTestUtils.h"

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
} // namespace
