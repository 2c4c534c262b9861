/*
 * Runs StandaloneHost against settings and state files in a throwaway folder with audio off. It
 * checks what is read at start, what is written on save, on quit or after a delay, and what counts
 * as an unsaved change. Changes made through the tempo value or the processor reach the host
 * through the message loop, so the tests call runMessages before checking. Hosts declared in inner
 * braces are destroyed at the closing brace, which is when quitting writes their files. The tests
 * then read those files back with the host's own file options.
 */
#include "StandaloneHost.h"
#include "StandaloneTestUtils.h"

#include <gtest/gtest.h>

namespace
{
// A folder of the test's own for the settings and state files; the hosts open no audio
// device (the tests need no sound card or JACK server).
struct HostFixture : testing::Test
{
    // Only its unique path is used: the fixture makes a folder there and removes it, with its
    // contents, in TearDown.
    juce::TemporaryFile folderName;
    juce::File folder;

    void SetUp() override
    {
        folder = folderName.getFile();
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    tav::HostOptions options (const char* settingsName, const char* stateName = nullptr) const
    {
        tav::HostOptions o;
        o.settingsFile = folder.getChildFile (settingsName);
        if (stateName != nullptr)
            o.stateFile = folder.getChildFile (stateName);
        // Keeps the test from opening any audio device.
        o.openAudio = false;
        return o;
    }

    static std::unique_ptr<juce::PropertiesFile> read (const juce::File& file)
    {
        // Uses the host's own settings options, so the test reads and writes the same format the
        // host does.
        return std::make_unique<juce::PropertiesFile> (file, tav::StandaloneHost::settingsOptions());
    }
};

TEST_F (HostFixture, TempoComesFromTheSettingsWhenTheInstrumentWouldTakeIt)
{
    struct Case
    {
        const char* stored; // nullptr: no "tempo" key
        double expected;
    };
    // Values the host would refuse fall back to 120: 20.5 is kept but 20 is not, and 400, a
    // negative value and a non-number are all replaced.
    const Case cases[] = { { nullptr, 120.0 }, { "133.5", 133.5 }, { "20.5", 20.5 }, { "20", 120.0 }, { "400", 120.0 },
        { "-90", 120.0 }, { "fast", 120.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored != nullptr ? c.stored : "none");
        const auto o = options ("tempo.settings");
        // Each case starts with no settings file, so a tempo stored by the previous case cannot
        // leak in.
        o.settingsFile.deleteFile();
        if (c.stored != nullptr)
        {
            auto settings = read (o.settingsFile);
            settings->setValue ("tempo", juce::String (c.stored));
            ASSERT_TRUE (settings->save());
        }
        {
            tav::StandaloneHost host (o);
            EXPECT_EQ ((double) host.tempo.getValue(), c.expected);
            EXPECT_EQ (host.player.getTempo(), c.expected);
        }
        // Quitting stores the tempo that played.
        EXPECT_EQ (read (o.settingsFile)->getDoubleValue ("tempo"), c.expected);
    }
}

TEST_F (HostFixture, TempoChangedInTheWindowIsStoredAndRefusedOnesAreUndone)
{
    const auto o = options ("t.settings");
    tav::StandaloneHost host (o);
    host.tempo = 97.0;
    tavtest::runMessages();
    EXPECT_EQ (host.player.getTempo(), 97.0);
    EXPECT_EQ (host.getSettings().getDoubleValue ("tempo"), 97.0);

    // This tempo is refused: the player keeps 97, the window's value is set back to it, and
    // nothing new is stored.
    host.tempo = 400.0;
    tavtest::runMessages();
    EXPECT_EQ (host.player.getTempo(), 97.0);
    EXPECT_EQ ((double) host.tempo.getValue(), 97.0);
    EXPECT_EQ (host.getSettings().getDoubleValue ("tempo"), 97.0);
}

TEST_F (HostFixture, StateFileHoldsTheSoundInsteadOfTheSettings)
{
    const auto o = options ("s.settings", "sound.state");
    {
        tav::StandaloneHost host (o);
        tavtest::setPlain (*host.getProcessor(), "cutoff", 1234.0f);
        EXPECT_TRUE (host.saveEverything());
    }
    ASSERT_TRUE (o.stateFile.existsAsFile());
    // With a state file the sound goes there, so the settings lack the "filterState" key that the
    // plain case below does hold.
    EXPECT_FALSE (read (o.settingsFile)->containsKey ("filterState"));

    // A second start from the same files plays the saved sound.
    tav::StandaloneHost again (o);
    EXPECT_NEAR (tavtest::getPlain (*again.getProcessor(), "cutoff"), 1234.0f, 0.01f);

    // Without a state file the sound is the settings file's, as before.
    const auto plain = options ("plain.settings");
    {
        tav::StandaloneHost host (plain);
        tavtest::setPlain (*host.getProcessor(), "cutoff", 777.0f);
        EXPECT_TRUE (host.saveEverything());
    }
    EXPECT_TRUE (read (plain.settingsFile)->containsKey ("filterState"));
    tav::StandaloneHost third (plain);
    EXPECT_NEAR (tavtest::getPlain (*third.getProcessor(), "cutoff"), 777.0f, 0.01f);
}

TEST_F (HostFixture, OpenFromTakesAnotherSessionsFilesAndDefaultsForWhatTheyLack)
{
    const auto first = options ("a.settings", "a.state");
    {
        tav::StandaloneHost host (first);
        tavtest::setPlain (*host.getProcessor(), "cutoff", 1500.0f);
        host.tempo = 90.0;
        tavtest::runMessages();
        ASSERT_TRUE (host.saveEverything());
    }

    // This host's own changes, cutoff 600 and reso 0.9, must be fully replaced by each opened
    // pair.
    tav::StandaloneHost host (options ("b.settings", "b.state"));
    tavtest::setPlain (*host.getProcessor(), "cutoff", 600.0f);
    tavtest::setPlain (*host.getProcessor(), "reso", 0.9f);

    struct Case
    {
        const char* settings;
        const char* state;
        float cutoff, reso;
        double tempo;
    };
    // The second pair does not exist: a new session, every value at its default.
    const Case cases[] = { { "a.settings", "a.state", 1500.0f, 0.2f, 90.0 }, { "new.settings", "new.state", 2500.0f, 0.2f, 120.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.settings);
        EXPECT_TRUE (host.openFrom (folder.getChildFile (c.settings), folder.getChildFile (c.state)));
        tavtest::runMessages();
        // For the missing pair, cutoff 2500, reso 0.2 and tempo 120 are the defaults; reso 0.2 in
        // the first pair is also the default, since only cutoff and tempo were changed there.
        EXPECT_NEAR (tavtest::getPlain (*host.getProcessor(), "cutoff"), c.cutoff, 0.01f);
        EXPECT_NEAR (tavtest::getPlain (*host.getProcessor(), "reso"), c.reso, 1.0e-5f);
        EXPECT_EQ (host.player.getTempo(), c.tempo);
        // Opening counts as a fresh start, so nothing is unsaved right after it.
        EXPECT_FALSE (host.hasUnsavedChanges());
    }

    // Saving now writes the new pair.
    EXPECT_TRUE (host.saveEverything());
    EXPECT_TRUE (folder.getChildFile ("new.state").existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("new.settings").existsAsFile());
}

TEST_F (HostFixture, ChangesAreSignalledUntilSaved)
{
    tav::StandaloneHost host (options ("c.settings", "c.state"));
    int signalled = 0;
    // Counts each change notification; starting the host alone should produce none.
    host.onChange = [&]
    { ++signalled; };
    tavtest::runMessages();
    EXPECT_EQ (signalled, 0);
    EXPECT_FALSE (host.hasUnsavedChanges());

    struct Case
    {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        { "a parameter", [&]
            { tavtest::setPlain (*host.getProcessor(), "cutoff", 900.0f); } },
        { "a program", [&]
            { host.getProcessor()->setCurrentProgram (5); } },
        { "the tempo", [&]
            { host.tempo = 131.0; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int before = signalled;
        c.change();
        tavtest::runMessages();
        EXPECT_GT (signalled, before);
        EXPECT_TRUE (host.hasUnsavedChanges());
        // Saving clears the unsaved flag, so each case starts clean and its own change must set
        // the flag again.
        EXPECT_TRUE (host.saveEverything());
        EXPECT_FALSE (host.hasUnsavedChanges());
    }
}

TEST_F (HostFixture, SessionFilesAreWrittenOnlyWhenSaved)
{
    // The same change in a user's files and in a session's: the user's are written a few
    // seconds later, the session's only by a save, neither later nor on quitting.
    const auto user = options ("user.settings", "user.state");
    auto session = options ("session.settings", "session.state");
    // Marks this pair as a session's, written only by saveEverything.
    session.writeOnlyWhenSaved = true;
    {
        tav::StandaloneHost userHost (user);
        tav::StandaloneHost sessionHost (session);
        for (auto* host : { &userHost, &sessionHost })
        {
            host->tempo = 88.0;
            tavtest::setPlain (*host->getProcessor(), "cutoff", 2345.0f);
        }
        // Pumps messages for 3.6 seconds in 20 ms steps, long enough for the user host's delayed
        // write to happen.
        const auto until = juce::Time::getMillisecondCounter() + 3600;
        while (juce::Time::getMillisecondCounter() < until)
        {
            tavtest::runMessages();
            juce::Thread::sleep (20);
        }
        EXPECT_TRUE (user.settingsFile.existsAsFile());
        // The session host made the same changes over the same time and still wrote nothing.
        EXPECT_FALSE (session.settingsFile.exists());
    }
    EXPECT_EQ (read (user.settingsFile)->getDoubleValue ("tempo"), 88.0);
    EXPECT_FALSE (session.settingsFile.exists());
    EXPECT_FALSE (session.stateFile.exists());

    // Saved, changed, quit: the files hold what was saved.
    {
        tav::StandaloneHost host (session);
        host.tempo = 101.0;
        tavtest::setPlain (*host.getProcessor(), "cutoff", 1500.0f);
        tavtest::runMessages();
        ASSERT_TRUE (host.saveEverything());
        // Changes made after the save are dropped on quitting, so the files keep tempo 101 and
        // cutoff 1500.
        host.tempo = 150.0;
        tavtest::setPlain (*host.getProcessor(), "cutoff", 600.0f);
        tavtest::runMessages();
    }
    EXPECT_EQ (read (session.settingsFile)->getDoubleValue ("tempo"), 101.0);
    const auto other = folder.getChildFile ("other.settings");
    {
        tav::StandaloneHost again (session);
        EXPECT_NEAR (tavtest::getPlain (*again.getProcessor(), "cutoff"), 1500.0f, 0.01f);

        // Another session's files, taken over by openFrom, keep to the same rule.
        ASSERT_TRUE (again.openFrom (other, folder.getChildFile ("other.state")));
        again.tempo = 77.0;
        tavtest::runMessages();
    }
    // The tempo change after openFrom is also lost on quitting, so the other pair's files never
    // appear.
    EXPECT_FALSE (other.exists());
}

TEST_F (HostFixture, StartedWithoutAudioTheStoredDeviceSetupStays)
{
    const auto o = options ("d.settings");
    const juce::String setup = "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"hw:9\"/>";
    {
        auto settings = read (o.settingsFile);
        settings->setValue ("audioSetup", setup);
        ASSERT_TRUE (settings->save());
    }
    {
        tav::StandaloneHost host (o);
        // No device was opened, yet saving must not replace the stored setup with an empty one.
        EXPECT_EQ (host.deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE (host.saveEverything());
    }
    const auto stored = read (o.settingsFile)->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    // The device name survives the save unchanged.
    EXPECT_EQ (stored->getStringAttribute ("audioOutputDeviceName"), "hw:9");
}
} // namespace
