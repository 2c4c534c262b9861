#pragma once
// The standalone's one window: titled with the application's name, the processor's editor
// as its content, an "Options" button and the status strip in its title bar.
#include "StandaloneHost.h"
#include "StatusStrip.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>

namespace tav
{
class TavikWindow : public juce::DocumentWindow
{
public:
    explicit TavikWindow (const HostOptions& options);
    ~TavikWindow() override;

    StandaloneHost& getHost() noexcept { return *host; }
    StatusStrip& getStatusStrip() noexcept { return *strip; }

    // A new processor with every parameter at its default and program 0, as the "Options"
    // menu's "Reset to default state" does.
    void resetToDefaultState();

    // The window's position, the sound, the device setup and the tempo, saved now.
    bool saveEverything();
    // Another pair of files (a session's) for the settings and the sound.
    bool openFrom (const juce::File& settingsFile, const juce::File& stateFile);
    // Shown (brought to the front) or hidden, the application running on either way.
    void setWindowVisible (bool shouldBeVisible);

    // Under a session the close button hides the window instead of quitting; the session
    // ends the application. Null: the close button saves the sound and quits.
    std::function<void()> onCloseButton;
    // Called whenever the window is shown or hidden, by the user or the application.
    std::function<void (bool visible)> onVisibilityChange;

    void closeButtonPressed() override;
    void visibilityChanged() override;
    void resized() override;

    // The "Options" menu's entries, by their item ids.
    void handleMenuResult (int result);

private:
    class Content;

    void updateContent();
    void showOptionsMenu();
    void storeWindowPosition();

    std::unique_ptr<juce::ComponentBoundsConstrainer> constrainer;
    std::unique_ptr<StandaloneHost> host;
    juce::TextButton optionsButton { "Options" };
    std::unique_ptr<StatusStrip> strip;

    JUCE_DECLARE_NON_COPYABLE (TavikWindow)
};
} // namespace tav
