#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace
{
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

    void SetUp() override { processor->prepareToPlay (48000.0, 512); }

    void addRaw (int pos, int b0, int b1, int b2)
    {
        const juce::uint8 bytes[] = { (juce::uint8) b0, (juce::uint8) b1, (juce::uint8) b2 };
        midi.addEvent (bytes, 3, pos);
    }

    void render (int numSamples, int channels = 2)
    {
        buffer.setSize (channels, numSamples, false, false, true);
        processor->processBlock (buffer, midi);
        midi.clear();
    }

    int activeVoices() const
    {
        int n = 0;
        for (const auto& v : processor->engine.voices)
            n += v.active ? 1 : 0;
        return n;
    }
};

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
    for (const auto& c : { Case { Set::stereo(), true }, Case { Set::mono(), true },
             Case { Set::quadraphonic(), false }, Case { Set::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (c.set);
        EXPECT_EQ (processor->checkBusesLayoutSupported (layout), c.supported) << c.set.getDescription();
    }
}

TEST_F (ProcessorTest, SplitsTheBlockAtEventPositions)
{
    // Every engine call decays the peak meter by 0.9 when nothing sounds, so the meter
    // counts the calls. Controllers split the block without making sound.
    struct Case
    {
        std::vector<int> positions;
        int calls;
    };
    const Case cases[] = {
        { {}, 1 },
        { { 100, 300 }, 3 },
        { { 0 }, 1 },        // nothing before an event at the first sample
        { { 100, 100 }, 2 }, // events at one position: nothing rendered between them
        { { 512 }, 1 },      // at the block's end: after the whole block
        { { -5, 700 }, 1 },  // clamped into the block
        { { 1, 2, 3 }, 4 },
    };
    for (const auto& c : cases)
    {
        processor->engine.peak = 1.0f;
        for (int pos : c.positions)
            addRaw (pos, 0xb0, 7, 100);
        render (512);
        EXPECT_NEAR (processor->engine.peak, std::pow (0.9f, (float) c.calls), 1e-6f) << c.positions.size();
        EXPECT_FLOAT_EQ (processor->outputPeak.load(), processor->engine.peak);
    }
}

TEST_F (ProcessorTest, ZeroLengthBlockRendersNothing)
{
    processor->engine.peak = 0.5f;
    render (0);
    EXPECT_FLOAT_EQ (processor->engine.peak, 0.5f);
    EXPECT_FLOAT_EQ (processor->outputPeak.load(), 0.5f);
}

TEST_F (ProcessorTest, DispatchesWheelsAndControllers)
{
    struct Case
    {
        int b0, b1, b2;
        float pitchWheel, modWheel;
    };
    const Case cases[] = {
        { 0xe0, 0, 64, 0.0f, 0.0f },
        { 0xe3, 0, 0, -1.0f, 0.0f }, // any channel
        { 0xef, 127, 127, 8191.0f / 8192.0f, 0.0f },
        { 0xb0, 1, 127, 0.0f, 1.0f },
        { 0xb5, 1, 0, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        processor->engine.pitchWheel = 0.0f;
        processor->engine.modWheel = 0.0f;
        addRaw (10, c.b0, c.b1, c.b2);
        render (64);
        EXPECT_FLOAT_EQ (processor->engine.pitchWheel, c.pitchWheel) << std::hex << c.b0;
        EXPECT_FLOAT_EQ (processor->engine.modWheel, c.modWheel) << std::hex << c.b0;
    }
}

// A byte with its top bit set is a status byte, never data: a message that carries one in a
// data position is malformed and leaves the engine as it was.
TEST_F (ProcessorTest, MalformedDataBytesAreIgnored)
{
    struct Case
    {
        const char* what;
        int b0, b1, b2;
    };
    const Case cases[] = {
        { "bend, low byte", 0xe0, 0x80, 0x40 },
        { "bend, high byte", 0xe0, 0x00, 0xff },
        { "bend, both bytes", 0xe7, 0xff, 0xff },
        { "mod wheel value", 0xb0, 1, 0x80 },
        { "mod wheel value 255", 0xb2, 1, 0xff },
        { "controller 129 (1 with the top bit)", 0xb0, 0x81, 0x40 },
        { "pedal value", 0xb0, 64, 0xc0 },
        { "pedal number", 0xb0, 64 | 0x80, 127 },
        { "all notes off number", 0xb0, 123 | 0x80, 0 },
        { "all sound off number", 0xb0, 120 | 0x80, 0 },
        { "note-on velocity", 0x90, 62, 0xff },
    };

    addRaw (0, 0x90, 60, 100);
    render (64);
    ASSERT_EQ (activeVoices(), 1);

    for (const auto& c : cases)
    {
        processor->engine.pitchWheel = 0.25f;
        processor->engine.modWheel = 0.5f;
        addRaw (10, c.b0, c.b1, c.b2);
        render (64);
        EXPECT_EQ (processor->engine.pitchWheel, 0.25f) << c.what;
        EXPECT_EQ (processor->engine.modWheel, 0.5f) << c.what;
        EXPECT_FALSE (processor->engine.sustainDown) << c.what;
        EXPECT_EQ (activeVoices(), 1) << c.what;
        for (const auto& v : processor->engine.voices)
            if (v.active)
            {
                EXPECT_TRUE (v.gate) << c.what << ": the held note was released";
            }
    }

    // Whatever the two data bytes, the wheels stay within their ranges.
    for (int b1 = 0; b1 < 256; b1 += 17)
        for (int b2 = 0; b2 < 256; b2 += 5)
        {
            addRaw (0, 0xe0, b1, b2);
            addRaw (0, 0xb0, 1, b2);
            render (16);
            ASSERT_GE (processor->engine.pitchWheel, -1.0f) << b1 << " " << b2;
            ASSERT_LT (processor->engine.pitchWheel, 1.0f) << b1 << " " << b2;
            ASSERT_GE (processor->engine.modWheel, 0.0f) << b2;
            ASSERT_LE (processor->engine.modWheel, 1.0f) << b2;
        }
}

// The instrument produces no MIDI, but the plug-in wrappers pass on whatever the buffer
// holds after the block: the host's notes and the on-screen keyboard's must not be echoed.
TEST_F (ProcessorTest, LeavesNoMidiBehind)
{
    addRaw (0, 0x90, 60, 100);
    addRaw (20, 0xe0, 0, 80);
    addRaw (40, 0xb0, 1, 64);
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
            EXPECT_NEAR (v.velocity, 0.504f, 1e-3f);
        }
    }

    // Velocity 0 releases like a note-off; controller 64 at 63 lifts, at 64 presses.
    addRaw (0, 0xb0, 64, 64);
    addRaw (1, 0x90, 60, 0);
    render (64);
    EXPECT_TRUE (processor->engine.sustainDown);
    for (const auto& v : processor->engine.voices)
        if (v.note == 60)
        {
            EXPECT_TRUE (v.sustained);
        }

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
    EXPECT_GT (activeVoices(), 0);
    addRaw (0, 0xb0, 120, 0);
    render (64);
    EXPECT_EQ (activeVoices(), 0);
}

TEST_F (ProcessorTest, ANoteSoundsFromItsSamplePosition)
{
    addRaw (100, 0x90, 69, 127);
    render (512);
    EXPECT_EQ (peakOf (buffer, 0, 0, 100), 0.0f);
    EXPECT_EQ (peakOf (buffer, 1, 0, 100), 0.0f);
    EXPECT_GT (peakOf (buffer, 0, 100, 512), 0.0f);
}

TEST_F (ProcessorTest, TakesOnlyPlausibleHostTempos)
{
    FakePlayHead head;
    processor->setPlayHead (&head);

    struct Case
    {
        double bpm;
        float expected;
    };
    const Case cases[] = { { 20.0, 120.0f }, { 400.0, 120.0f }, { 20.5, 20.5f }, { 399.0, 399.0f },
        { 399.9, 399.9f }, { 1e9, 399.9f }, { -3.0, 399.9f } };
    for (const auto& c : cases)
    {
        head.bpm = c.bpm;
        render (64);
        EXPECT_FLOAT_EQ (processor->engine.bpm, c.expected) << c.bpm;
    }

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
    processor->parameters.getParameter ("chorus")->setValueNotifyingHost (1.0f);
    mono.parameters.getParameter ("chorus")->setValueNotifyingHost (1.0f);

    juce::AudioBuffer<float> monoBuffer (1, 512);
    for (int block = 0; block < 4; ++block)
    {
        if (block == 0)
            addRaw (0, 0x90, 57, 100);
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
    render (256, 4);
    EXPECT_GT (peakOf (buffer, 0, 0, 256), 0.0f);
    EXPECT_EQ (peakOf (buffer, 2, 0, 256), 0.0f);
    EXPECT_EQ (peakOf (buffer, 3, 0, 256), 0.0f);
}

TEST_F (ProcessorTest, ABlockLongerThanAnnouncedRendersCorrectly)
{
    SableProcessor announced;
    announced.prepareToPlay (48000.0, 1024);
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
            processor->rawValues[(size_t) index]->store (value);
            addRaw (0, 0x90, 60, 100);
            render (64);

            const float seen = processor->engine.settings[index];
            EXPECT_TRUE (std::isfinite (seen)) << value;
            EXPECT_GE (seen, row.minValue) << value;
            EXPECT_LE (seen, row.maxValue) << value;
            EXPECT_EQ (seen, std::isfinite (value) ? (value > 0 ? row.maxValue : row.minValue) : row.defaultValue) << value;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 64; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << value;

            processor->rawValues[(size_t) index]->store (row.defaultValue);
        }
}
