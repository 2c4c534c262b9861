/*
 * Hosts the processor in a window: the window owns a StandaloneHost built from HostOptions, shows
 * the processor's editor through Content, and puts the "Options" button and a StatusStrip into its
 * title bar. Content and EditorConstrainer keep the window and the editor the same size in both
 * directions: an editor resizing itself resizes the window, and a window drag is passed through
 * the editor's own constrainer. Teardown and reset follow a fixed order: playing stops and the
 * content (and with it the editor) goes before the host's processor is deleted or the host itself
 * is released.
 */
#include "TavikWindow.h"

namespace tav
{
// The editor, followed as it resizes itself; the window takes its size.
class TavikWindow::Content : public juce::Component, private juce::ComponentListener
{
public:
    // Without an editor of its own, the processor gets a generic editor of its parameters;
    // createEditorIfNeeded may still return null, which every method here checks for.
    explicit Content (juce::AudioProcessor& processorToEdit)
        : processor (processorToEdit)
        , editor (processor.hasEditor() ? processor.createEditorIfNeeded() : new juce::GenericAudioProcessorEditor (processor))
    {
        if (editor != nullptr)
        {
            editor->addComponentListener (this);
            addAndMakeVisible (editor.get());
            // Called once by hand, so the content takes the editor's size from the start.
            componentMovedOrResized (*editor, false, true);
        }
    }

    ~Content() override
    {
        if (editor != nullptr)
        {
            editor->removeComponentListener (this);
            // The processor is told its editor is going before the unique_ptr deletes it, and the
            // listener is removed first so the deletion triggers no resize back into this object.
            processor.editorBeingDeleted (editor.get());
            editor = nullptr;
        }
    }

    juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }

    void resized() override
    {
        if (editor == nullptr)
            return;
        const auto r = getLocalBounds();
        // The editor may carry a transform such as a scale, so the content's top-left is mapped
        // through its inverse to place the editor there.
        const auto newPos = r.getTopLeft().toFloat().transformedBy (editor->getTransform().inverted());
        // When the resize came from the editor itself, the editor is only moved; resizing it back
        // would start a loop between the two.
        if (preventResizingEditor)
            editor->setTopLeftPosition (newPos.roundToInt());
        else
            editor->setBoundsConstrained (editor->getLocalArea (this, r.toFloat()).withPosition (newPos).toNearestInt());
    }

private:
    void componentMovedOrResized (juce::Component&, bool, bool) override
    {
        // The flag stays set while setSize runs, so the resized call it causes only repositions
        // the editor.
        const juce::ScopedValueSetter<bool> scope (preventResizingEditor, true);
        if (editor != nullptr)
        {
            // The area is measured in content coordinates, so an editor of 400 by 300 at scale 1.5
            // makes content of 600 by 450.
            const auto area = getLocalArea (editor.get(), editor->getLocalBounds());
            setSize (area.getWidth(), area.getHeight());
        }
    }

    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool preventResizingEditor = false;
};

namespace
{
// The window's size follows what the editor allows, with the window's border around it.
class EditorConstrainer : public juce::ComponentBoundsConstrainer
{
public:
    explicit EditorConstrainer (juce::ResizableWindow& w)
        : window (w)
    {
    }

    void checkBounds (juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous, const juce::Rectangle<int>& limits,
        bool top, bool left, bool bottom, bool right) override
    {
        auto* content = window.getContentComponent();
        // The editor is looked for as the content's first child, which is where Content puts it.
        auto* editor = content != nullptr && content->getNumChildComponents() > 0
                           ? dynamic_cast<juce::AudioProcessorEditor*> (content->getChildComponent (0))
                           : nullptr;
        auto* inner = editor != nullptr ? editor->getConstrainer() : nullptr;
        // Without an editor constrainer, only the base class's limits apply.
        if (inner == nullptr)
        {
            ComponentBoundsConstrainer::checkBounds (bounds, previous, limits, top, left, bottom, right);
            return;
        }

        // The border is the window's content border plus the native frame when the peer reports
        // one.
        juce::BorderSize<int> border = window.getContentComponentBorder();
        if (auto* peer = window.getPeer())
            if (const auto frame = peer->getFrameSizeIfPresent())
                border = frame->addedTo (border);

        const auto requested = bounds;
        // The border is taken off to leave the editor's own rectangle, the editor's constrainer
        // adjusts that (with the previous bounds reduced the same way), and the border is put
        // back.
        border.subtractFrom (bounds);
        inner->checkBounds (bounds, border.subtractedFrom (previous), limits, top, left, bottom, right);
        border.addTo (bounds);
        // The position is reset to the requested one; the lines below then pin the edge opposite
        // the dragged one, so dragging only the top keeps the bottom where it was and a clamped
        // height moves the top instead.
        bounds = bounds.withPosition (requested.getPosition());

        if (top && ! bottom)
            bounds = bounds.withBottomY (previous.getBottom());
        if (! top && bottom)
            bounds = bounds.withY (previous.getY());
        if (left && ! right)
            bounds = bounds.withRightX (previous.getRight());
        if (! left && right)
            bounds = bounds.withX (previous.getX());
    }

private:
    juce::ResizableWindow& window;
};
} // namespace

TavikWindow::TavikWindow (const HostOptions& options)
    : juce::DocumentWindow (JucePlugin_Name,
        juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
        juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton)
{
    // Installed before the host and content exist; checkBounds falls back to plain limits while
    // there is no editor.
    constrainer = std::make_unique<EditorConstrainer> (*this);
    setConstrainer (constrainer.get());
    // The buttons go on the right (false), where resized leaves two title-bar heights for them.
    setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);

    // The host comes first: the strip and the content both read from it.
    host = std::make_unique<StandaloneHost> (options);

    juce::Component::addAndMakeVisible (optionsButton);
    // Opens on mouse down, like a menu.
    optionsButton.setTriggeredOnMouseDown (true);
    optionsButton.onClick = [this]
    { showOptionsMenu(); };

    strip = std::make_unique<StatusStrip> (host->deviceManager, host->tempo, host->ownJackType(),
        host->getOptions().jackClientName + ":midi_in");
    strip->onPanic = [this]
    { host->panic(); };
    strip->onShowAudioSettings = [this]
    { host->showAudioSettingsDialog(); };
    juce::Component::addAndMakeVisible (*strip);

    // Setting the content sizes the window to the editor, so the width and height read next are
    // the editor's plus the border.
    updateContent();

    // At the stored position, kept on the screen it is on; else in the middle of the main one.
    const auto width = getWidth(), height = getHeight();
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    juce::Rectangle<int> placed;
    // The position is used only when both stored coordinates differ from this marker.
    constexpr int none = -100;
    const int x = host->getSettings().getIntValue ("windowX", none);
    const int y = host->getSettings().getIntValue ("windowY", none);
    if (x != none && y != none)
    {
        const auto screen = displays.getDisplayForRect ({ x, y, width, height })->userArea;
        // Clamped into the screen's user area: on a screen from 0 to 1920, an 800-wide window
        // stored at x 1500 lands at 1120; jmax keeps the left edge when the window is wider than
        // the screen.
        placed = { juce::jlimit (screen.getX(), juce::jmax (screen.getX(), screen.getRight() - width), x),
            juce::jlimit (screen.getY(), juce::jmax (screen.getY(), screen.getBottom() - height), y), width, height };
    }
    else
    {
        const auto area = displays.getPrimaryDisplay()->userArea;
        placed = { area.getCentreX() - width / 2, area.getCentreY() - height / 2, width, height };
    }
    // Passes through EditorConstrainer, so the editor's limits hold from the first placement.
    setBoundsConstrained (placed);

    // Resizable only if the editor allows it; false means no corner resizer.
    if (auto* processor = host->getProcessor())
        if (auto* editor = processor->getActiveEditor())
            setResizable (editor->isResizable(), false);
}

TavikWindow::~TavikWindow()
{
    // The position is stored while the host and its settings still exist.
    storeWindowPosition();
    // The strip listens to the host's device manager, so it goes before the host; playing stops
    // before the editor and then the host are released.
    strip = nullptr;
    host->stopPlaying();
    clearContentComponent();
    setConstrainer (nullptr);
    host = nullptr;
}

void TavikWindow::storeWindowPosition()
{
    host->getSettings().setValue ("windowX", getX());
    host->getSettings().setValue ("windowY", getY());
}

void TavikWindow::updateContent()
{
    setContentOwned (new Content (*host->getProcessor()), true);
}

void TavikWindow::resetToDefaultState()
{
    host->stopPlaying();
    clearContentComponent();
    host->deletePlugin();
    // The stored filterState setting is removed before the processor is created again.
    host->getSettings().removeValue ("filterState");
    host->createPlugin();
    updateContent();
    host->startPlaying();
}

bool TavikWindow::saveEverything()
{
    // The position is written into the settings first, so the host's save includes it.
    storeWindowPosition();
    return host->saveEverything();
}

bool TavikWindow::openFrom (const juce::File& settingsFile, const juce::File& stateFile)
{
    return host->openFrom (settingsFile, stateFile);
}

void TavikWindow::setWindowVisible (bool shouldBeVisible)
{
    setVisible (shouldBeVisible);
    // toFront(true) also gives the window keyboard focus.
    if (shouldBeVisible)
        toFront (true);
}

void TavikWindow::closeButtonPressed()
{
    if (onCloseButton != nullptr)
    {
        onCloseButton();
        return;
    }
    // With no handler, the sound is saved and the application quits.
    host->savePluginState();
    juce::JUCEApplicationBase::quit();
}

void TavikWindow::visibilityChanged()
{
    // The base class runs first; the callback then gets the visibility as it now is.
    juce::DocumentWindow::visibilityChanged();
    if (onVisibilityChange != nullptr)
        onVisibilityChange (isVisible());
}

void TavikWindow::showOptionsMenu()
{
    juce::PopupMenu m;
    m.addItem (1, TRANS ("Audio/MIDI Settings..."));
    m.addSeparator();
    m.addItem (2, TRANS ("Save current state..."));
    m.addItem (3, TRANS ("Load a saved state..."));
    m.addSeparator();
    m.addItem (4, TRANS ("Reset to default state"));

    // The menu answers asynchronously and the window may be deleted by then; a result of 0 means
    // the menu was dismissed.
    juce::Component::SafePointer<TavikWindow> safe (this);
    m.showMenuAsync (juce::PopupMenu::Options(), [safe] (int result)
        {
        if (safe != nullptr && result != 0)
            safe->handleMenuResult (result); });
}

void TavikWindow::handleMenuResult (int result)
{
    switch (result)
    {
        case 1:
            host->showAudioSettingsDialog();
            break;
        case 2:
            host->askUserToSaveState();
            break;
        case 3:
            host->askUserToLoadState();
            break;
        case 4:
            resetToDefaultState();
            break;
        default:
            break;
    }
}

void TavikWindow::resized()
{
    juce::DocumentWindow::resized();
    const int bar = getTitleBarHeight();
    // The button runs from x 8 to 68, leaving a gap before the strip at 76.
    optionsButton.setBounds (8, 6, 60, bar - 8);
    if (strip != nullptr)
    {
        // Between the "Options" button and the minimise and close buttons.
        const int left = 76, right = getWidth() - 4 - 2 * bar - 8;
        // Width 800 with a 26-pixel bar: right is 800 - 4 - 52 - 8 = 736, so the strip is 660
        // wide; jmax keeps a narrow window from giving a negative width.
        strip->setBounds (left, 4, juce::jmax (0, right - left), bar - 4);
    }
}
} // namespace tav
