#include "editor/SableEditor.h"
#include "editor/ControllerMenu.h"

#include "editor/PresetBrowser.h"

#include "presets/Presets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// The keyboard redraws the keys that MIDI plays from a timer of its own, twenty times a second
// for as long as it exists; the framework keeps that timer a private base. A C-style cast is
// the one conversion the language allows to an inaccessible base, so the editor can rest it.
juce::Timer& keyboardTimer (juce::MidiKeyboardComponent& keyboard)
{
    return (juce::Timer&) keyboard;
}

constexpr int keyboardRedrawsPerSecond = 20;
// A pointer resting this long over the editor no longer needs tooltips watched for it; the
// next move brings them back.
constexpr juce::uint32 tooltipRestMs = 10000;
} // namespace

// Brings the editor to its active pace and its tooltips back when the pointer moves over it.
class SableEditor::PointerWatch : public juce::MouseListener
{
public:
    explicit PointerWatch (SableEditor& e) : editor (e) {}

    void mouseEnter (const juce::MouseEvent&) override { arrived(); }
    void mouseMove (const juce::MouseEvent&) override { arrived(); }

    juce::uint32 lastMove = juce::Time::getMillisecondCounter();

private:
    void arrived()
    {
        lastMove = juce::Time::getMillisecondCounter();
        if (editor.tooltips == nullptr)
            editor.tooltips = std::make_unique<juce::TooltipWindow> (&editor, 600);
        if (editor.currentPace != Pace::active)
        {
            editor.quietTicks = 0;
            editor.setPace (Pace::active);
        }
    }

    SableEditor& editor;
};

namespace tav
{
const char* const* sectionOrder()
{
    static const char* const names[] = { "LFO", "OSC", "FILTER", "ENV", "AMP", "ARP", "PLAY", "EXTRA", nullptr };
    return names;
}
} // namespace tav

//==============================================================================
SableEditor::Control::Control (juce::AudioProcessorValueTreeState& state, const tav::ParamInfo& row)
    : info (&row)
{
    nameLabel.setText (juce::String::fromUTF8 (row.name), juce::dontSendNotification);
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setFont (juce::Font (11.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, colours::nameText);
    addAndMakeVisible (nameLabel);

    valueLabel.setJustificationType (juce::Justification::centred);
    valueLabel.setFont (juce::Font (10.5f, juce::Font::plain));
    valueLabel.setColour (juce::Label::textColourId, colours::text.withAlpha ((juce::uint8) 0xbf));

    if (row.choices != nullptr)
    {
        const auto labels = juce::StringArray::fromTokens (juce::String::fromUTF8 (row.choices), "|", "");
        for (int k = 0; k < labels.size(); ++k)
            combo.addItem (labels[k], k + 1);

        combo.setTooltip (juce::String::fromUTF8 (row.help));
        addAndMakeVisible (combo);
        comboAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, row.id, combo);
        makeReachable (state);
        return;
    }

    slider.setSliderStyle (juce::Slider::LinearVertical);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    slider.setTooltip (juce::String::fromUTF8 (row.help));
    slider.setDoubleClickReturnValue (true, (double) row.defaultValue, juce::ModifierKeys::altModifier);
    addAndMakeVisible (slider);
    addAndMakeVisible (valueLabel);
    sliderAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, row.id, slider);
    param = state.getParameter (row.id);
    slider.onValueChange = [this]
    { updateReadout(); };
    updateReadout();
    makeReachable (state);
}

SableEditor::Control::~Control()
{
    slider.removeKeyListener (this);
    combo.removeKeyListener (this);
    comboAttachment.reset();
    sliderAttachment.reset();
}

void SableEditor::Control::updateReadout()
{
    if (param != nullptr)
        valueLabel.setText (param->getCurrentValueAsText(), juce::dontSendNotification);
}

void SableEditor::Control::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto top = std::min (h, 14);
    nameLabel.setBounds (0, 0, w, top);
    const auto rest = h - top;

    if (isCombo())
    {
        combo.setBounds (2, top + (rest - 24) / 2 - 6, w - 4, 24);
    }
    else
    {
        const auto v = std::min (rest, 13);
        slider.setBounds (0, top, w, rest - v);
        valueLabel.setBounds (0, h - v, w, v);
    }
}

//==============================================================================
SableEditor::SableEditor (SableProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processor (p)
    , keyboard (p.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
    , tooltips (std::make_unique<juce::TooltipWindow> (this, 600))
{
    setLookAndFeel (&look);
    addAndMakeVisible (content);
    content.setLookAndFeel (&look);

    for (auto names = tav::sectionOrder(); *names != nullptr; ++names)
        sections.push_back ({ juce::String (*names), {}, {} });

    const auto* table = tav::paramTable();
    for (int i = 0; i < tav::numParams; ++i)
    {
        auto* control = controls.add (new Control (processor.parameters, table[i]));
        content.addAndMakeVisible (control);

        for (auto& section : sections)
            if (section.caption == juce::String (table[i].section))
                section.items.push_back (control);
    }

    presetBrowser = std::make_unique<PresetBrowser> (processor, presetBox, content);
    presetBox.setTooltip ("Presets. Arrows step through them.");

    // Every preset chosen in the editor, factory or the player's own, is one step of the
    // undo history.
    presetBrowser->recordChoice = [this] (const juce::String& name, const std::function<void()>& change)
    { history.recordChange (name, change); };
    // A focused button takes Return as a click, and the arrows are the first thing the
    // focus finds: Return, meant for a host or a text field, would step the program and
    // overwrite every control. The arrows are for the mouse; the box takes the keys.
    prevButton.setWantsKeyboardFocus (false);
    nextButton.setWantsKeyboardFocus (false);
    prevButton.onClick = [this]
    { stepProgram (-1); };
    nextButton.onClick = [this]
    { stepProgram (1); };

    content.addAndMakeVisible (presetBox);
    content.addAndMakeVisible (prevButton);
    content.addAndMakeVisible (nextButton);

    keyboard.setAvailableRange (24, 108);
    keyboard.setLowestVisibleKey (36);
    keyboard.setKeyWidth (18.0f);
    keyboard.setColour (juce::MidiKeyboardComponent::keyDownOverlayColourId, colours::accent.withAlpha ((juce::uint8) 0xb2));
    keyboard.setColour (juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, colours::violet.withAlpha ((juce::uint8) 0x4c));
    keyboard.setColour (juce::MidiKeyboardComponent::shadowColourId, juce::Colour (0x00000000));
    keyboard.setColour (juce::MidiKeyboardComponent::keySeparatorLineColourId, colours::edge);
    keyboard.setColour (juce::MidiKeyboardComponent::whiteNoteColourId, juce::Colour (0xfffbf7ef));
    keyboard.setColour (juce::MidiKeyboardComponent::blackNoteColourId, colours::text);
    content.addAndMakeVisible (keyboard);

    content.setBounds (0, 0, designWidth, designHeight);
    layout();
    setFocusOrder();
    content.addMouseListener (this, false);
    controllerBadges = std::make_unique<ControllerBadges> (processor.controllerLearning, controls);

    setResizable (true, true);
    setResizeLimits (560, 320, 2240, 1280);
    getConstrainer()->setFixedAspectRatio (1.75);
    setSize (designWidth, designHeight);

    pointerWatch = std::make_unique<PointerWatch> (*this);
    addMouseListener (pointerWatch.get(), true);
    startTimer (activeIntervalMs);
}

SableEditor::~SableEditor()
{
    stopTimer();
    removeMouseListener (pointerWatch.get());
    tooltips.reset();
    presetBrowser.reset();
    controllerBadges.reset();
    setLookAndFeel (nullptr);
    content.setLookAndFeel (nullptr);
}

void SableEditor::stepProgram (int delta)
{
    // A stored state may carry any program number; stepping wraps it into the bank in
    // 64-bit arithmetic, so the arrows never overflow and always land on a program.
    const auto n = (juce::int64) processor.getNumPrograms();
    if (n <= 0)
        return;

    const auto current = (juce::int64) processor.getCurrentProgram();
    const auto next = ((current + n + delta) % n + n) % n;
    history.chooseProgram ((int) next);
    notifyProgramChanged();
}

void SableEditor::setFocusOrder()
{
    // Tab reads the editor as a page: the preset box, then each section's controls, row by
    // row, then the keyboard; the framework's own order would mix sections by their height.
    int order = 1;
    presetBox.setExplicitFocusOrder (order++);
    for (const auto& section : sections)
        for (auto* control : section.items)
            control->setExplicitFocusOrder (order++);
    keyboard.setExplicitFocusOrder (order);
}

bool SableEditor::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    if (! mods.isCommandDown() || mods.isAltDown())
        return false;

    const auto code = key.getKeyCode();
    const bool z = code == 'Z' || code == 'z';
    const bool y = code == 'Y' || code == 'y';
    if (z && ! mods.isShiftDown())
        history.undo();
    else if ((z && mods.isShiftDown()) || (y && ! mods.isShiftDown()))
        history.redo();
    else
        return false;

    return true;
}

void SableEditor::mouseDown (const juce::MouseEvent& e)
{
    // A right-click on the background offers undo and redo.
    if (! e.mods.isPopupMenu() || (e.eventComponent != this && e.eventComponent != &content))
        return;

    juce::PopupMenu menu;
    history.addMenuEntries (menu);
    // Attached to the editor, so the menu goes with it if the editor is closed first.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this).withTargetScreenArea ({ e.getScreenX(), e.getScreenY(), 1, 1 }));
}

void SableEditor::notifyProgramChanged()
{
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
}

SableEditor::Control* SableEditor::findControl (const juce::String& id) const
{
    for (auto* control : controls)
        if (id == control->info->id)
            return control;

    return nullptr;
}

void SableEditor::layout()
{
    const int n = (int) sections.size();
    const int rows = (n + 3) / 4;
    const int rowHeight = rows > 0 ? (484 - 10 * rows) / rows : 0;

    presetBox.setBounds (772, 18, 266, 28);
    prevButton.setBounds (presetBox.getX() - 34, 18, 30, 28);
    nextButton.setBounds (presetBox.getRight() + 4, 18, 30, 28);
    presetBrowser->layout();

    constexpr int innerWidth = 249;

    for (int i = 0; i < n; ++i)
    {
        auto& section = sections[(size_t) i];
        const int row = i / 4;
        const int column = i % 4;
        section.bounds = { 14 + 275 * column, 64 + (rowHeight + 10) * row, 265, rowHeight };

        const int innerX = section.bounds.getX() + 8;
        const int innerY = section.bounds.getY() + 26;
        const int innerHeight = std::max (rowHeight - 34, 0);

        auto weight = [] (const Control* c)
        { return c->isCombo() ? 1.45f : 1.0f; };

        const int count = (int) section.items.size();
        float sum = 0.0f;
        for (auto* c : section.items)
            sum += weight (c);

        const int subRows = (count > 4 || sum * 52.0f > (float) innerWidth) ? 2 : 1;
        const int perRow = subRows == 2 ? (count + 1) / 2 : count;
        const int h = std::min (innerHeight / subRows, 150);
        const int y0 = innerY + (innerHeight - h * subRows) / 2;

        for (int r = 0; r < subRows; ++r)
        {
            const int first = r * perRow;
            const int last = std::min ((r + 1) * perRow, count);
            if (first >= last)
                continue;

            float rowSum = 0.0f;
            for (int k = first; k < last; ++k)
                rowSum += weight (section.items[(size_t) k]);

            const float unit = std::min ((float) innerWidth / std::max (rowSum, 4.0f), 60.0f);
            float x = (float) innerX + ((float) innerWidth - rowSum * unit) * 0.5f;
            const int y = y0 + h * r;

            for (int k = first; k < last; ++k)
            {
                auto* c = section.items[(size_t) k];
                const float w = weight (c) * unit;
                c->setBounds ((int) x, y, (int) w, h);
                x += w;
            }
        }
    }

    keyboard.setBounds (14, 548, 1092, 78);
    keyboard.setKeyWidth (21.84f);
}

void SableEditor::resized()
{
    content.setTransform (juce::AffineTransform::scale (scale()));
}

void SableEditor::paint (juce::Graphics& g)
{
    g.fillAll (colours::bg);
    g.addTransform (juce::AffineTransform::scale (scale()));

    g.setColour (colours::text);
    g.setFont (logoFont());
    g.drawText ("tavik", juce::Rectangle<float> (18.0f, 6.0f, 140.0f, 40.0f), juce::Justification::centredLeft, true);

    g.setColour (colours::accent);
    g.fillRoundedRectangle (20.0f, 44.0f, 92.0f, 4.0f, 2.0f);

    g.setColour (colours::subtitleText);
    g.setFont (juce::Font (10.5f, juce::Font::bold));
    g.drawText ("8-VOICE  POLYSYNTH", juce::Rectangle<float> (124.0f, 36.0f, 300.0f, 14.0f), juce::Justification::centredLeft, true);

    const auto a = std::min (2.0f * lastLevel, 1.0f) * 0.85f + 0.15f;
    const auto alpha = a <= 0.0f ? 0 : (a >= 1.0f ? 255 : (int) std::lround (a * 255.0f));
    g.setColour (colours::accent.withAlpha ((juce::uint8) alpha));
    g.fillEllipse (300.0f, 38.0f, 10.0f, 10.0f);

    for (const auto& section : sections)
    {
        const auto b = section.bounds.toFloat();
        g.setColour (colours::panel);
        g.fillRoundedRectangle (b, 10.0f);

        g.setColour (colours::edge);
        g.drawRoundedRectangle (b.getX() + 0.5f, b.getY() + 0.5f, std::max (b.getWidth() - 1.0f, 0.0f),
            std::max (b.getHeight() - 1.0f, 0.0f), 10.0f, 1.0f);

        g.setColour (colours::captionText);
        g.setFont (juce::Font (10.5f, juce::Font::bold));
        g.drawText (section.caption, juce::Rectangle<float> (b.getX() + 10.0f, b.getY() + 6.0f, 200.0f, 14.0f),
            juce::Justification::centredLeft, true);

        g.setColour (colours::accent.withAlpha ((juce::uint8) 0x99));
        g.fillRect (section.bounds.getX() + 10, section.bounds.getY() + 21, 18, 1);
    }
}

juce::Font SableEditor::logoFont()
{
    juce::Font font (34.0f, juce::Font::bold | juce::Font::italic);

    // The system font list matches style names literally, and sans families often name their
    // slanted faces "Oblique": without this the logo would fall back to the upright regular face.
    const auto styles = juce::Font::findAllTypefaceStyles (font.getTypefacePtr()->getName());
    if (! styles.contains (font.getTypefaceStyle()) && styles.contains ("Bold Oblique"))
        font.setTypefaceStyle ("Bold Oblique");

    return font;
}

juce::Rectangle<int> SableEditor::lampRepaintArea() const
{
    return lampArea().toFloat().transformedBy (juce::AffineTransform::scale (scale())).getSmallestIntegerContainer();
}

bool SableEditor::keyboardFollowsNotes() const
{
    return keyboardTimer (const_cast<juce::MidiKeyboardComponent&> (keyboard)).isTimerRunning();
}

juce::uint64 SableEditor::heldNotes() const
{
    juce::uint64 signature = 0;
    for (int note = 0; note < 128; ++note)
        if (processor.keyboardState.isNoteOnForChannels (0xffff, note))
            signature = signature * 1099511628211ull + (juce::uint64) note + 1;
    return signature;
}

void SableEditor::setPace (Pace p)
{
    const int interval = p == Pace::active ? activeIntervalMs : (p == Pace::resting ? restingIntervalMs : hiddenIntervalMs);
    if (getTimerInterval() != interval)
        startTimer (interval);

    // The keyboard redraws keys only while the editor is active; a key played while it rests
    // makes it active again at its next look.
    auto& keys = keyboardTimer (keyboard);
    if (p == Pace::active)
    {
        if (! keys.isTimerRunning())
            keys.startTimerHz (keyboardRedrawsPerSecond);
    }
    else
    {
        keys.stopTimer();
    }

    if (p == Pace::hidden)
    {
        tooltips.reset();
        quietTicks = 0;
    }
    // The notes held as the editor comes to rest, which its looks compare with.
    if (p != Pace::active && currentPace == Pace::active)
        lastHeldNotes = heldNotes();
    currentPace = p;
}

void SableEditor::timerCallback()
{
    // A minimised or hidden window shows nothing: the timer only looks, now and then, whether
    // it is back. (An editor in no window at all, as in a test, is never hidden.)
    if (getPeer() != nullptr && ! isShowing())
    {
        setPace (Pace::hidden);
        return;
    }

    // Sound above -80 dB keeps the lamp's timer at its repaint rate.
    const auto v = processor.outputPeak.load();
    bool busy = v > 1.0e-4f;
    if (std::abs (v - lastLevel) > 0.01f)
    {
        lastLevel = v;
        repaint (lampRepaintArea());
        busy = true;
    }

    const auto p = processor.getCurrentProgram();
    if (p != lastProgram)
    {
        lastProgram = p;
        // A program outside the bank (from a stored state) selects no item.
        const auto id = (p >= 0 && p < processor.getNumPrograms()) ? p + 1 : 0;
        presetBox.setSelectedId (id, juce::dontSendNotification);
        presetBrowser->programShown (p);
        busy = true;
    }
    const bool wasModified = presetBrowser->isModified();
    presetBrowser->tick();
    busy = busy || presetBrowser->isModified() != wasModified;

    // While active the keyboard follows the notes itself; at rest a key played or let go
    // wakes the editor.
    if (currentPace != Pace::active)
    {
        if (const auto held = heldNotes(); held != lastHeldNotes)
        {
            lastHeldNotes = held;
            busy = true;
        }
    }

    // The badges follow the controller map at a tenth of a second while active, and at every
    // look while resting.
    if (controllerBadges != nullptr && (currentPace != Pace::active || quietTicks % 3 == 0))
        controllerBadges->refresh();

    if (tooltips != nullptr && (! isMouseOverOrDragging (true) || juce::Time::getMillisecondCounter() - pointerWatch->lastMove > tooltipRestMs))
        tooltips.reset();

    quietTicks = busy ? 0 : quietTicks + 1;
    setPace (quietTicks < ticksBeforeResting ? Pace::active : Pace::resting);

    const auto arpOn = processor.parameters.getRawParameterValue ("arp")->load() > 0.5f;
    const auto echoOn = processor.parameters.getRawParameterValue ("dmix")->load() > 0.001f;
    const auto roomOn = processor.parameters.getRawParameterValue ("rmix")->load() > 0.001f;

    for (auto* control : controls)
    {
        const juce::String id (control->info->id);
        if (id == "arprate" || id == "arprange" || id == "arphold")
        {
            control->combo.setEnabled (arpOn);
        }
        else if (id == "dsync" || id == "dfb")
        {
            control->combo.setEnabled (echoOn);
            control->slider.setEnabled (echoOn);
        }
        else if (id == "rdecay")
        {
            control->slider.setEnabled (roomOn);
        }
    }
}
