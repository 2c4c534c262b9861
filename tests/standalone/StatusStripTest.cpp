/*
 * Tests the status strip against a device manager that holds only a made-up device type, whose one
 * output device opens at 48000 Hz with 256-sample blocks. The strip is built on that manager, a
 * tempo value and an optional device type whose open device should also show the MIDI port name.
 * Device changes reach the strip through the framework's messages, so each test runs the message
 * loop after opening or closing a device and before reading the strip. The tests cover the status
 * text, the settings and panic buttons, what the tempo field accepts, its mouse wheel, and that
 * the strip runs no timer.
 */
#include "StatusStrip.h"
#include "StandaloneTestUtils.h"

#include <gtest/gtest.h>

namespace
{
// An audio device that opens at 48 kHz with 256-sample blocks and plays nothing.
class FakeDevice : public juce::AudioIODevice
{
public:
    // The two strings are the device name and its type name, which the status text shows as "Fake:
    // Test device".
    FakeDevice()
        : juce::AudioIODevice ("Test device", "Fake")
    {
    }
    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
    int getDefaultBufferSize() override { return 256; }
    // Accepts any channels, rate and block size and only records that it is open; the empty string
    // tells the manager that opening succeeded.
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }
    void close() override { opened = false; }
    bool isOpen() override { return opened; }
    // Calls audioDeviceAboutToStart so the manager's callback learns of the device as a real
    // device would start it; isPlaying then follows whether a callback is held.
    void start (juce::AudioIODeviceCallback* cb) override
    {
        callback = cb;
        if (callback != nullptr)
            callback->audioDeviceAboutToStart (this);
    }
    // The callback hears it has stopped before the pointer is cleared, so a stop with no callback
    // does nothing.
    void stop() override
    {
        if (callback != nullptr)
            callback->audioDeviceStopped();
        callback = nullptr;
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 256; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask: bits 0 and 1 set, the two outputs L and R.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

class FakeType : public juce::AudioIODeviceType
{
public:
    FakeType()
        : juce::AudioIODeviceType ("Fake")
    {
    }
    void scanForDevices() override {}
    // Only outputs exist, so a request for input names gets an empty list.
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray() : juce::StringArray ("Test device");
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    // Only an output device has an index; with separate inputs and outputs, an input lookup gets
    // -1.
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr && ! asInput ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // The manager asks with the output name, or with an empty one when it opens its default
    // device; both give a new device, which the caller owns. Any other name gets nullptr.
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
    {
        return outputName == "Test device" || outputName.isEmpty() ? new FakeDevice() : nullptr;
    }
};

struct StripFixture : testing::Test
{
    juce::AudioDeviceManager devices;
    // The tempo the strip's field shows and sets, 120 until a test changes it.
    juce::Value tempo { juce::var (120.0) };
    const juce::AudioIODeviceType* fakeType = nullptr;

    // Ownership goes to the manager, but the raw pointer stays valid as long as devices lives, so
    // tests can pass it to the strip as the type whose device has the JACK MIDI input.
    void addFakeType()
    {
        auto type = std::make_unique<FakeType>();
        fakeType = type.get();
        devices.addAudioDeviceType (std::move (type));
    }
};

TEST_F (StripFixture, StatusFollowsTheDeviceAndOffersTheSettingsWithoutOne)
{
    addFakeType();
    struct Case
    {
        bool open;
        bool jackTypeIsTheFake; // the open device's type has the JACK MIDI input
        const char* expected;
    };
    // Closed, open, open under the JACK type, then closed again, so the last case checks that
    // closing brings the no-device text back.
    const Case cases[] = {
        { false, false, "No audio device: choose one in Options" },
        { true, false, "Fake: Test device, 48000 Hz, 256 samples; MIDI: " },
        { true, true, "Fake: Test device, 48000 Hz, 256 samples; MIDI: Tavik:midi_in" },
        { false, true, "No audio device: choose one in Options" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        // No inputs, two outputs, no saved state, default device chosen; the empty string means it
        // opened.
        if (c.open)
            ASSERT_EQ (devices.initialise (0, 2, nullptr, true), juce::String());
        else
            devices.closeAudioDevice();
        tavtest::runMessages();

        // A new strip for each case, made after the messages are run, so it reads the device state
        // as it stands.
        tav::StatusStrip strip (devices, tempo, c.jackTypeIsTheFake ? fakeType : nullptr, "Tavik:midi_in");
        strip.setBounds (0, 0, 1000, 22);
        int settingsShown = 0;
        strip.onShowAudioSettings = [&]
        { ++settingsShown; };

        const juce::String text = strip.getStatusText();
        EXPECT_TRUE (text.startsWith (c.expected)) << text;
        if (c.open && ! c.jackTypeIsTheFake)
        {
            EXPECT_FALSE (text.contains ("midi_in")) << text;
        }
        // The settings button is shown exactly when no device is open.
        EXPECT_EQ (strip.isSettingsButtonShown(), ! c.open);
        if (! c.open)
        {
            // A width above zero shows that setBounds laid the button out.
            EXPECT_GT (strip.settingsButton.getWidth(), 0);
            strip.settingsButton.triggerClick();
            tavtest::runMessages();
            EXPECT_EQ (settingsShown, 1);
        }
    }
}

TEST_F (StripFixture, StatusChangesWhenTheDeviceManagerSaysSo)
{
    addFakeType();
    // This strip exists before the device opens, so only the manager's change messages can update
    // its text.
    tav::StatusStrip strip (devices, tempo, nullptr, {});
    EXPECT_EQ (strip.getStatusText(), tav::StatusStrip::noDeviceText);

    ASSERT_EQ (devices.initialise (0, 2, nullptr, true), juce::String());
    tavtest::runMessages();
    EXPECT_TRUE (strip.getStatusText().startsWith ("Fake: Test device, 48000 Hz")) << strip.getStatusText();
    EXPECT_FALSE (strip.isSettingsButtonShown());

    devices.closeAudioDevice();
    tavtest::runMessages();
    EXPECT_EQ (strip.getStatusText(), tav::StatusStrip::noDeviceText);
    EXPECT_TRUE (strip.isSettingsButtonShown());
}

TEST_F (StripFixture, PanicButtonAsksForPanic)
{
    tav::StatusStrip strip (devices, tempo, nullptr, {});
    int panics = 0;
    strip.onPanic = [&]
    { ++panics; };
    strip.panicButton.triggerClick();
    tavtest::runMessages();
    EXPECT_EQ (panics, 1);
}

TEST_F (StripFixture, TempoFieldTakesOnlyTemposStrictlyBetween20And400)
{
    tav::StatusStrip strip (devices, tempo, nullptr, {});
    struct Case
    {
        const char* typed;
        bool taken;
        double after;
        const char* shown;
    };
    // Both limits, 20 and 400, are refused and the nearest values inside them taken. A refused
    // entry keeps the previous tempo and shows it again. A whole tempo is shown without decimals
    // and any other with two, so 99.5 reads "99.50 bpm". Blanks and a " bpm" suffix are allowed,
    // but the exponent form "1e2" is refused even though it names 100.
    const Case cases[] = {
        { "133", true, 133.0, "133 bpm" },
        { "99.5 bpm", true, 99.5, "99.50 bpm" },
        { " 140 ", true, 140.0, "140 bpm" },
        { "400", false, 140.0, "140 bpm" },
        { "20", false, 140.0, "140 bpm" },
        { "20.01", true, 20.01, "20.01 bpm" },
        { "399.99", true, 399.99, "399.99 bpm" },
        { "abc", false, 399.99, "399.99 bpm" },
        { "", false, 399.99, "399.99 bpm" },
        { "-150", false, 399.99, "399.99 bpm" },
        { "1e2", false, 399.99, "399.99 bpm" },
        { "120", true, 120.0, "120 bpm" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        EXPECT_EQ (strip.tempoField.enter (c.typed), c.taken);
        EXPECT_EQ ((double) tempo.getValue(), c.after);
        // Messages run before the text is checked because the field's shown text follows the tempo
        // value through them.
        tavtest::runMessages();
        EXPECT_EQ (strip.tempoField.getText(), juce::String (c.shown));
    }

    // The wheel steps by one beat per minute, never past the limits.
    juce::MouseWheelDetails up {}, down {};
    up.deltaY = 1.0f;
    down.deltaY = -1.0f;
    struct Wheel
    {
        double from;
        bool upwards;
        double to;
    };
    // 399 up would reach the refused 400, and 21 or 20.5 down would reach 20 or less, so those
    // three stay where they are.
    for (const auto& w : { Wheel { 120.0, true, 121.0 }, Wheel { 120.0, false, 119.0 }, Wheel { 399.0, true, 399.0 },
             Wheel { 21.0, false, 21.0 }, Wheel { 20.5, false, 20.5 } })
    {
        // Set directly on the value, not typed, so the wheel starts from exactly this tempo.
        tempo = w.from;
        const auto event = juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
            &strip.tempoField, &strip.tempoField, juce::Time(), {}, juce::Time(), 1, false);
        strip.tempoField.mouseWheelMove (event, w.upwards ? up : down);
        EXPECT_EQ ((double) tempo.getValue(), w.to) << w.from << (w.upwards ? " up" : " down");
    }
}

// The strip runs no timer: idle, it wakes nothing.
TEST_F (StripFixture, RunsNoTimer)
{
    addFakeType();
    ASSERT_EQ (devices.initialise (0, 2, nullptr, true), juce::String());
    tav::StatusStrip strip (devices, tempo, nullptr, {});
    // A std::function rather than a bare lambda so it can call itself for each child. It counts
    // the component and all its descendants that are timers and are running.
    std::function<int (juce::Component&)> timers = [&] (juce::Component& c)
    {
        int n = dynamic_cast<juce::Timer*> (&c) != nullptr && dynamic_cast<juce::Timer*> (&c)->isTimerRunning() ? 1 : 0;
        for (auto* child : c.getChildren())
            n += timers (*child);
        return n;
    };
    // Pending messages run first, so a timer started by one of them would be counted.
    tavtest::runMessages();
    EXPECT_EQ (timers (strip), 0);
}
} // namespace
