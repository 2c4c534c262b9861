/*
 * Checks the editor's per-parameter controls against the parameter table. Each row becomes either
 * a combo box listing its choices or a vertical fader with a value readout. Both kinds follow
 * preset and host changes and write back when moved. The fixture supplies the editor and
 * processor, finds a control by id and reads or sets a parameter's plain value; the tests use
 * these to compare what is shown with what the processor holds. A last test builds controls for
 * ids that match no parameter.
 */
#include "EditorTestUtils.h"

#include "presets/Presets.h"

#include <cmath>
#include <cstring>

namespace
{
using ControlTest = EditorFixture;

// A double-click as the framework delivers it to the fader.
void doubleClick (juce::Slider& slider)
{
    // Builds a two-click event at the fader's centre and calls mouseDoubleClick directly,
    // bypassing the desktop's event dispatch.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> pos (slider.getWidth() * 0.5f, slider.getHeight() * 0.5f);
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent e (source, pos, juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
        &slider, &slider, now, pos, now, 2, false);
    slider.mouseDoubleClick (e);
}

TEST_F (ControlTest, ChoiceRowsAreCombosWithChoiceItemsAndOthersAreFaders)
{
    int combos = 0;
    for (auto* c : editor->controls)
    {
        const auto& row = *c->info;
        const auto help = juce::String::fromUTF8 (row.help);
        EXPECT_EQ (c->nameLabel.getText(), juce::String::fromUTF8 (row.name)) << row.id;
        EXPECT_TRUE (c->nameLabel.isVisible());

        // A row with a choices string gets a combo box: its slider and readout are never made
        // children and its param pointer stays null. A fader row is the reverse.
        if (row.choices != nullptr)
        {
            ++combos;
            EXPECT_EQ (c->combo.getParentComponent(), c) << row.id;
            EXPECT_EQ (c->slider.getParentComponent(), nullptr) << row.id;
            EXPECT_EQ (c->valueLabel.getParentComponent(), nullptr) << "a combo shows no readout: " << row.id;
            EXPECT_EQ (c->param, nullptr);
            EXPECT_EQ (c->combo.getTooltip(), help) << row.id;

            // Choices are separated by '|'. JUCE reserves combo ID 0 for no selection, so choice k
            // has ID k + 1.
            const auto labels = juce::StringArray::fromTokens (row.choices, "|", "");
            ASSERT_EQ (c->combo.getNumItems(), labels.size()) << row.id;
            for (int k = 0; k < labels.size(); ++k)
            {
                EXPECT_EQ (c->combo.getItemText (k), labels[k]) << row.id;
                EXPECT_EQ (c->combo.getItemId (k), k + 1) << row.id;
            }
            // The attachment shows the parameter's default choice.
            EXPECT_EQ (c->combo.getSelectedId(), (int) row.defaultValue + 1) << row.id;
        }
        else
        {
            EXPECT_EQ (c->slider.getParentComponent(), c) << row.id;
            EXPECT_EQ (c->valueLabel.getParentComponent(), c) << row.id;
            EXPECT_EQ (c->combo.getParentComponent(), nullptr) << row.id;
            EXPECT_EQ (c->slider.getSliderStyle(), juce::Slider::LinearVertical);
            EXPECT_EQ (c->slider.getTextBoxPosition(), juce::Slider::NoTextBox);
            EXPECT_EQ (c->slider.getTooltip(), help) << row.id;
            EXPECT_DOUBLE_EQ (c->slider.getMinimum(), row.minValue) << row.id;
            EXPECT_DOUBLE_EQ (c->slider.getMaximum(), row.maxValue) << row.id;
            ASSERT_NE (c->param, nullptr) << row.id;
            // At construction the readout shows the default, formatted the same way the parameter
            // table formats it.
            EXPECT_EQ (c->valueLabel.getText(), juce::String (tav::formatValue (row, row.defaultValue))) << row.id;
        }
    }
    // The table has exactly twelve choice rows; adding or removing one changes this count.
    EXPECT_EQ (combos, 12);
}

TEST_F (ControlTest, ReadoutsAndCombosFollowAPresetChange)
{
    // "Laser Tom" is the last preset; apply it and check every control shows its values.
    const int program = 31;
    // Program 31 indexes both the processor's programs and the presets list.
    processor->setCurrentProgram (program);
    const auto& preset = tav::presets()[(size_t) program];

    int checked = 0;
    for (const auto& [id, value] : preset.params)
    {
        auto& c = control (id);
        const auto plain = raw (id);
        if (c.isCombo())
        {
            EXPECT_EQ (c.combo.getSelectedId(), (int) plain + 1) << id;
        }
        else
        {
            // The fader's value may drift slightly in the round trip, so the tolerance is 0.1% of
            // the row's range.
            EXPECT_NEAR (c.slider.getValue(), plain, 1.0e-3 * (c.info->maxValue - c.info->minValue)) << id;
            EXPECT_EQ (c.valueLabel.getText(), c.param->getCurrentValueAsText()) << id;
            EXPECT_EQ (c.valueLabel.getText(), juce::String (tav::formatValue (*c.info, plain))) << id;
        }
        ++checked;
    }
    // Keeps a preset with too few parameters from making the loop prove nothing.
    EXPECT_GT (checked, 3);

    // A single host change moves one readout.
    setPlain ("cutoff", 440.0f);
    EXPECT_EQ (control ("cutoff").valueLabel.getText(), "440 Hz");
}

TEST_F (ControlTest, ComboSelectsTheParametersChoiceAndBack)
{
    setPlain ("chorus", 2.0f);
    // Plain value 2 is the third choice, ID 3.
    EXPECT_EQ (control ("chorus").combo.getSelectedId(), 3);
    EXPECT_EQ (control ("chorus").combo.getText(), "II");

    control ("arprate").combo.setSelectedId (6, juce::sendNotificationSync);
    // ID 6 maps back to plain value 5.
    EXPECT_FLOAT_EQ (raw ("arprate"), 5.0f);
}

TEST_F (ControlTest, MovingAFaderMovesItsParameter)
{
    auto& c = control ("volume");
    c.slider.setValue (3.0, juce::sendNotificationSync);
    EXPECT_NEAR (raw ("volume"), 3.0f, 1.0e-4f);
    // The decibel readout shows a sign and one decimal.
    EXPECT_EQ (c.valueLabel.getText(), "+3.0 dB");
}

TEST_F (ControlTest, DoubleClickReturnsToTheDefault)
{
    for (const auto* id : { "cutoff", "volume", "ea", "bend" })
    {
        auto& c = control (id);
        // Sets the fader to 90% of its range above the minimum, so the value differs from the
        // default before the double-click.
        c.slider.setValue (c.info->minValue + (c.info->maxValue - c.info->minValue) * 0.9, juce::sendNotificationSync);
        ASSERT_NE (raw (id), c.info->defaultValue) << id;
        doubleClick (c.slider);
        // A relative tolerance of 0.1% plus a small absolute term also covers defaults of zero.
        EXPECT_NEAR (raw (id), c.info->defaultValue, 1.0e-3f * std::abs (c.info->defaultValue) + 1.0e-5f) << id;
    }
    EXPECT_NEAR (raw ("cutoff"), 2500.0f, 0.5f);
    // The 2500 Hz default is shown in kilohertz with two decimals.
    EXPECT_EQ (control ("cutoff").valueLabel.getText(), "2.50 kHz");
}
} // namespace

namespace
{
TEST_F (ControlTest, AControlForAnUnknownIdIsShownButBindsNothing)
{
    // Rows for ids the processor doesn't have: one a fader, one with three choices.
    const tav::ParamInfo fader { "nosuch", "Ghost", "EXTRA", 0.0f, 1.0f, 0.5f, 0.0f, nullptr, "%", "No parameter." };
    const tav::ParamInfo choice { "nochoice", "Ghosts", "EXTRA", 0.0f, 2.0f, 0.0f, 0.0f, "A|B|C", "", "No parameter." };

    SableEditor::Control f (processor->parameters, fader);
    f.setSize (60, 150);
    EXPECT_EQ (f.param, nullptr);
    EXPECT_EQ (f.valueLabel.getText(), "");
    EXPECT_EQ (f.slider.getParentComponent(), &f);
    // In a 150 px tall control the slider starts 14 px down and is 123 px tall, leaving 13 px
    // below it.
    EXPECT_EQ (f.slider.getBounds(), juce::Rectangle<int> (0, 14, 60, 123));
    // With no parameter behind it, moving the slider changes nothing and the readout stays empty.
    f.slider.setValue (0.8, juce::sendNotificationSync); // moves without effect
    EXPECT_EQ (f.valueLabel.getText(), "");

    SableEditor::Control c (processor->parameters, choice);
    EXPECT_EQ (c.combo.getNumItems(), 3);
    // The combo still keeps its own selection with nothing bound.
    c.combo.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (c.combo.getSelectedId(), 2);
}
} // namespace
