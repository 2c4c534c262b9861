/*
 * Tests how the instrument's processor turns host MIDI, on-screen keyboard notes, play-head tempo
 * and host parameter values into audio, driving `processBlock` directly. The `ProcessorTest`
 * fixture prepares a fresh processor at 48 kHz and 512 samples, queues raw MIDI bytes at chosen
 * sample positions, renders a block and then empties the MIDI buffer. Results are read straight
 * from the processor's engine: voice flags, tempo, pedal state and clamped settings.
 * `FakePlayHead` lets a test supply a tempo, no tempo, or no position at all.
 */
#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace
{
// Returns no position when `hasPosition` is false, and otherwise a position whose tempo is set
// only when `bpm` holds a value, covering the three play-head answers the tempo test needs.
struct FakePlayHead : juce::AudioPlayHead
{
    juce::Optional<double> bpm;
    bool hasPosition = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        if (bpm.hasValue())
            info.setBpm (*bpm);
        return info;
    }
};

struct ProcessorTest : testing::Test
{
    std::unique_ptr<SableProcessor> processor = std::make_unique<SableProcessor>();
    juce::AudioBuffer<float> buffer { 2, 512 };
    juce::MidiBuffer midi;

    // Runs before every test, so each processor is prepared at 48 kHz with 512-sample blocks
    // before anything is rendered.
    void SetUp() override { processor->prepareToPlay (48000.0, 512); }

    void addRaw (int pos, int b0, int b1, int b2)
    {
        // The bytes are cast without a range check, so a data byte such as 200 reaches the
        // processor as 200, above the 0..127 allowed for MIDI data bytes.
        const juce::uint8 bytes[] = { (juce::uint8) b0, (juce::uint8) b1, (juce::uint8) b2 };
        midi.addEvent (bytes, 3, pos);
    }

    // Sizes the buffer without reallocating, renders one block, then clears the MIDI so the same
    // events are not replayed in the next block.
    void render (int numSamples, int channels = 2)
    {
        buffer.setSize (channels, numSamples, false, false, true);
        processor->processBlock (buffer, midi);
        midi.clear();
    }

    // Counts voices whose `active` flag is set, whether they are held, sustained or releasing.
    int activeVoices() const
    {
        int n = 0;
        for (const auto& v : processor->engine.voices)
            n += v.active ? 1 : 0;
        return n;
    }
};

// Largest absolute sample over [start, end) of one channel; an empty range gives 0.
float peakOf (const juce::AudioBuffer<float>& b, int channel, int start, int end)
{
    float p = 0.0f;
    for (int i = start; i < end; ++i)
        p = std::max (p, std::abs (b.getSample (channel, i)));
    return p;
}
} // namespace

TEST_F (ProcessorTest, ReportsItsIdentity)
{
    EXPECT_EQ (processor->getName(), "Tavik");
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());
    EXPECT_TRUE (processor->hasEditor());
    EXPECT_DOUBLE_EQ (processor->getTailLengthSeconds(), 12.0);
    EXPECT_EQ (processor->getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor->getTotalNumOutputChannels(), 2);
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");

    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set set;
        bool supported;
    };
    // Only stereo and mono output layouts are accepted; quadraphonic and 5.1 are refused.
    for (const auto& c : { Case { Set::stereo(), true }, Case { Set::mono(), true },
             Case { Set::quadraphonic(), false }, Case { Set::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (c.set);
        EXPECT_EQ (processor->checkBusesLayoutSupported (layout), c.supported) << c.set.getDescription();
    }
}

TEST_F (ProcessorTest, ZeroLengthBlockRendersNothing)
{
    // A zero-length block must not touch the meters: the seeded 0.5 survives in both the engine's
    // peak and the published `outputPeak`.
    processor->engine.peak = 0.5f;
    render (0);
    EXPECT_FLOAT_EQ (processor->engine.peak, 0.5f);
    EXPECT_FLOAT_EQ (processor->outputPeak.load(), 0.5f);
}

// The instrument produces no MIDI, but the plug-in wrappers pass on whatever the buffer
// holds after the block: the host's notes and the on-screen keyboard's must not be echoed.
TEST_F (ProcessorTest, LeavesNoMidiBehind)
{
    addRaw (0, 0x90, 60, 100);
    addRaw (20, 0xe0, 0, 80);
    addRaw (40, 0xb0, 1, 64);
    // The keyboard note is merged into the block's MIDI by `processBlock`, then cleared from the
    // buffer along with the host's events.
    processor->keyboardState.noteOn (1, 64, 0.8f);
    buffer.setSize (2, 128, false, false, true);
    processor->processBlock (buffer, midi);
    EXPECT_EQ (midi.getNumEvents(), 0);
    EXPECT_EQ (activeVoices(), 2) << "the host's note and the on-screen keyboard's both play";
}

TEST_F (ProcessorTest, NotesAndPedalReachTheEngine)
{
    addRaw (0, 0x90, 60, 127);
    addRaw (0, 0x91, 64, 64);
    // Status 0x92 is a note-on on the third channel, but 200 is not a valid data byte, so only two
    // voices start.
    addRaw (0, 0x92, 200, 100); // not a note: dropped
    render (64);
    ASSERT_EQ (activeVoices(), 2);
    for (const auto& v : processor->engine.voices)
    {
        if (v.active && v.note == 60)
        {
            EXPECT_FLOAT_EQ (v.velocity, 1.0f);
        }
        if (v.active && v.note == 64)
        {
            // Velocity 64 maps to 64 / 127 ≈ 0.504, and 127 maps to exactly 1.0.
            EXPECT_NEAR (v.velocity, 0.504f, 1e-3f);
        }
    }

    // Velocity 0 releases like a note-off; controller 64 at 63 lifts, at 64 presses.
    addRaw (0, 0xb0, 64, 64);
    // The pedal goes down at sample 0 before this zero-velocity note-off at sample 1, so note 60
    // is held by the pedal instead of released.
    addRaw (1, 0x90, 60, 0);
    render (64);
    EXPECT_TRUE (processor->engine.sustainDown);
    for (const auto& v : processor->engine.voices)
        if (v.note == 60)
        {
            EXPECT_TRUE (v.sustained);
        }

    // Controller 64 counts as pressed from 64 upwards, so 63 lifts the pedal and frees the held
    // note.
    addRaw (0, 0xb0, 64, 63);
    render (64);
    EXPECT_FALSE (processor->engine.sustainDown);
    for (const auto& v : processor->engine.voices)
        if (v.note == 60)
        {
            EXPECT_FALSE (v.gate || v.sustained);
        }

    // 123 lets notes ring out; 120 silences them at once.
    addRaw (0, 0xb0, 123, 0);
    render (64);
    // After controller 123 the voices keep releasing, so some are still active; controller 120
    // stops them within the block.
    EXPECT_GT (activeVoices(), 0);
    addRaw (0, 0xb0, 120, 0);
    render (64);
    EXPECT_EQ (activeVoices(), 0);
}

TEST_F (ProcessorTest, ANoteSoundsFromItsSamplePosition)
{
    addRaw (100, 0x90, 69, 127);
    render (512);
    // The note starts at sample 100, so samples 0..99 must be exactly silent on both channels.
    EXPECT_EQ (peakOf (buffer, 0, 0, 100), 0.0f);
    EXPECT_EQ (peakOf (buffer, 1, 0, 100), 0.0f);
    EXPECT_GT (peakOf (buffer, 0, 100, 512), 0.0f);
}

// The tempo's edges are the instrument's; here the host's play head reaches it.
TEST_F (ProcessorTest, TakesThePlayHeadsTempoWhenItIsPlausible)
{
    FakePlayHead head;
    processor->setPlayHead (&head);

    struct Case
    {
        double bpm;
        float expected;
    };
    // Tempos are accepted only strictly inside 20..400: 20.0 is ignored and the engine keeps its
    // 120, 20.5 and 399.9 pass, and 400.0 is ignored, leaving 399.9 from the previous case.
    const Case cases[] = { { 20.0, 120.0f }, { 20.5, 20.5f }, { 399.9, 399.9f }, { 400.0, 399.9f } };
    for (const auto& c : cases)
    {
        head.bpm = c.bpm;
        render (64);
        EXPECT_FLOAT_EQ (processor->engine.bpm, c.expected) << c.bpm;
    }

    // A position without a tempo, no position at all, and no play head each leave the last
    // accepted tempo of 399.9 in place.
    head.bpm = {};
    render (64);
    EXPECT_FLOAT_EQ (processor->engine.bpm, 399.9f);
    head.hasPosition = false;
    render (64);
    EXPECT_FLOAT_EQ (processor->engine.bpm, 399.9f);
    processor->setPlayHead (nullptr);
    render (64);
    EXPECT_FLOAT_EQ (processor->engine.bpm, 399.9f);
}

TEST_F (ProcessorTest, OutputLayouts)
{
    // Two identical instruments, one rendering stereo, one mono.
    SableProcessor mono;
    mono.prepareToPlay (48000.0, 512);
    // Both instruments get the same normalised chorus value so that their only difference is the
    // output channel count.
    processor->parameters.getParameter ("chorus")->setValueNotifyingHost (1.0f);
    mono.parameters.getParameter ("chorus")->setValueNotifyingHost (1.0f);

    juce::AudioBuffer<float> monoBuffer (1, 512);
    for (int block = 0; block < 4; ++block)
    {
        if (block == 0)
            addRaw (0, 0x90, 57, 100);
        // The MIDI is copied before `render` clears it, so both processors receive the same note.
        juce::MidiBuffer monoMidi (midi);
        render (512);
        mono.processBlock (monoBuffer, monoMidi);

        for (int i = 0; i < 512; ++i)
            ASSERT_FLOAT_EQ (monoBuffer.getSample (0, i), 0.5f * buffer.getSample (0, i) + 0.5f * buffer.getSample (1, i));
    }
    EXPECT_GT (peakOf (buffer, 0, 0, 512), 0.01f);
    EXPECT_NE (buffer.getSample (0, 300), buffer.getSample (1, 300)); // the chorus makes it stereo

    // Channels beyond the second stay silent.
    addRaw (0, 0x90, 60, 100);
    // A four-channel buffer: only the first two channels are written, and the extra ones must stay
    // at zero.
    render (256, 4);
    EXPECT_GT (peakOf (buffer, 0, 0, 256), 0.0f);
    EXPECT_EQ (peakOf (buffer, 2, 0, 256), 0.0f);
    EXPECT_EQ (peakOf (buffer, 3, 0, 256), 0.0f);
}

TEST_F (ProcessorTest, ABlockLongerThanAnnouncedRendersCorrectly)
{
    SableProcessor announced;
    announced.prepareToPlay (48000.0, 1024);
    // This processor is prepared for 256-sample blocks and then handed 1024, so its scratch
    // buffers must grow and its output must match, bit for bit, one prepared for 1024.
    processor->prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> expected (2, 1024);
    addRaw (10, 0x90, 60, 100);
    addRaw (700, 0x90, 67, 100);
    juce::MidiBuffer copy (midi);
    announced.processBlock (expected, copy);
    render (1024);

    EXPECT_GE (processor->scratchLeft.size(), 1024u);
    EXPECT_GT (peakOf (buffer, 0, 0, 1024), 0.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), expected.getSample (ch, i)) << ch << " " << i;
}

TEST_F (ProcessorTest, OnScreenKeyboardNotesArriveInTheNextBlock)
{
    // Keyboard notes are picked up at the start of the next rendered block, and the keyboard state
    // still shows the key as down afterwards.
    processor->keyboardState.noteOn (1, 62, 0.8f);
    render (256);
    EXPECT_EQ (activeVoices(), 1);
    EXPECT_TRUE (processor->keyboardState.isNoteOn (1, 62));

    processor->keyboardState.noteOff (1, 62, 0.0f);
    render (256);
    for (const auto& v : processor->engine.voices)
        EXPECT_FALSE (v.gate);

    // Preparing again clears the keyboard.
    processor->keyboardState.noteOn (1, 64, 0.8f);
    // Preparing again resets the on-screen keyboard, so a key held before is no longer down.
    processor->prepareToPlay (48000.0, 256);
    EXPECT_FALSE (processor->keyboardState.isNoteOn (1, 64));
}

TEST_F (ProcessorTest, HostValuesOutsideTheRangeNeverReachTheEngine)
{
    // A host can send any normalised value, and the parameter state passes not-a-number and
    // infinities through its range: the engine must only ever see finite values in range.
    const float values[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e30f };
    for (int index = 0; index < tav::numParams; ++index)
        for (const float value : values)
        {
            const auto& row = tav::paramTable()[index];
            SCOPED_TRACE (row.id);
            // Writes straight into the parameter's raw value, bypassing the normalised range, just
            // as the host values described above can arrive.
            processor->rawValues[(size_t) index]->store (value);
            addRaw (0, 0x90, 60, 100);
            render (64);

            const float seen = processor->engine.settings[index];
            EXPECT_TRUE (std::isfinite (seen)) << value;
            EXPECT_GE (seen, row.minValue) << value;
            EXPECT_LE (seen, row.maxValue) << value;
            // Not-a-number values fall back to the default; every other value clamps to the nearer
            // end, so infinity or 1e30 gives the maximum and -1e30 gives the minimum.
            EXPECT_EQ (seen, std::isfinite (value) ? (value > 0 ? row.maxValue : row.minValue) : row.defaultValue) << value;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 64; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << value;

            // Restores the default so the next parameter or value starts from a clean setting.
            processor->rawValues[(size_t) index]->store (row.defaultValue);
        }
}
