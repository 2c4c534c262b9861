#include "RenderTestUtils.h"

#include <cmath>

using namespace tavtest;
using juce::MidiMessage;

namespace
{
std::vector<juce::int64> positionsOf (const tav::render::Score& score)
{
    std::vector<juce::int64> result;
    for (const auto& e : score.events)
        result.push_back (e.sample);
    return result;
}

// Reads the file back from disk, as the program does.
juce::MidiFile roundTrip (const juce::MidiFile& file, int type)
{
    TempDir tmp;
    const auto path = tmp / "t.mid";
    writeMidi (path, file, type);
    juce::MidiFile result;
    EXPECT_TRUE (tavtest::loadMidiFile (path, result).empty());
    return result;
}

// Onsets of separate notes: the sample where the level rises above the threshold after
// having been below a tenth of it.
std::vector<int> onsets (const juce::AudioBuffer<float>& b, float threshold)
{
    std::vector<int> result;
    bool quiet = true;
    constexpr int window = 240;
    for (int start = 0; start + window <= b.getNumSamples(); start += window)
    {
        const float level = b.getRMSLevel (0, start, window);
        if (quiet && level > threshold)
        {
            result.push_back (start);
            quiet = false;
        }
        else if (! quiet && level < 0.1f * threshold)
            quiet = true;
    }
    return result;
}
} // namespace

TEST (MidiTiming, TempoMapsOfType0AndType1FilesGiveTheSameSamplePositions)
{
    // 480 ticks per quarter: 120 bpm for two quarters (1 s), then 60 bpm (one quarter per second),
    // then 240 bpm from tick 1920.
    const std::vector<MidiMessage> notes = {
        at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0),
        at (MidiMessage::noteOn (16, 64, (juce::uint8) 100), 960),
        at (MidiMessage::noteOff (1, 60), 1440),
        at (MidiMessage::pitchWheel (3, 9000), 1920),
        at (MidiMessage::controllerEvent (5, 64, 127), 2400),
    };
    const std::vector<MidiMessage> tempi = { tempo (120.0, 0), tempo (60.0, 960), tempo (240.0, 1920) };
    const std::vector<juce::int64> expected = { 0, 48000, 96000, 144000, 156000 };

    std::vector<MidiMessage> single = notes;
    single.insert (single.end(), tempi.begin(), tempi.end());
    const auto type0 = roundTrip (makeMidi (480, { single }), 0);

    // Type 1: tempo track first, notes split over two more tracks.
    const auto type1 = roundTrip (makeMidi (480, { tempi, { notes[0], notes[2], notes[4] }, { notes[1], notes[3] } }), 1);

    for (const auto* file : { &type0, &type1 })
    {
        const auto score = tavtest::makeScore (*file, 48000.0, 0.0);
        EXPECT_EQ (positionsOf (score), expected);
        EXPECT_EQ (score.lastEventSample, 156000);
        ASSERT_EQ (score.events.size(), 5u);
        EXPECT_EQ (score.events[1].message.bytes[0] & 0x0f, 15) << "channel 16";
        EXPECT_EQ (score.events[3].message.bytes[0] & 0xf0, 0xe0) << "a pitch-wheel message";

        // What the play head reports along the way.
        const auto& map = *score.tempo;
        EXPECT_DOUBLE_EQ (map.bpmAtSeconds (0.5), 120.0);
        EXPECT_DOUBLE_EQ (map.bpmAtSeconds (1.0), 60.0);
        EXPECT_DOUBLE_EQ (map.bpmAtSeconds (3.5), 240.0);
        EXPECT_NEAR (map.ppqAtSeconds (1.0), 2.0, 1e-9);
        EXPECT_NEAR (map.ppqAtSeconds (3.0), 4.0, 1e-9);
        EXPECT_NEAR (map.ppqAtSeconds (3.25), 5.0, 1e-9);
    }

    // --bpm replaces the map: every quarter lasts 60/150 s.
    const auto fixed = tavtest::makeScore (type1, 48000.0, 150.0);
    EXPECT_EQ (positionsOf (fixed), (std::vector<juce::int64> { 0, 38400, 57600, 76800, 96000 }));
    EXPECT_DOUBLE_EQ (fixed.tempo->bpmAtSeconds (2.0), 150.0);

    // No tempo event: 120 bpm. Time-code files count ticks in real time (25 fps, 40 ticks a frame).
    const auto plain = tavtest::makeScore (makeMidi (96, { { at (MidiMessage::noteOn (1, 60, 1.0f), 96) } }), 44100.0, 0.0);
    EXPECT_EQ (positionsOf (plain), (std::vector<juce::int64> { 22050 }));
    auto timeCode = makeMidi (96, { { at (MidiMessage::noteOn (1, 60, 1.0f), 1500) } });
    timeCode.setSmpteTimeFormat (25, 40);
    EXPECT_EQ (positionsOf (tavtest::makeScore (timeCode, 48000.0, 0.0)), (std::vector<juce::int64> { 72000 }));
}

TEST (MidiTiming, NotesSoundFromTheirExactSampleWhateverTheBlockSize)
{
    TempDir tmp;
    // At 120 bpm and 480 ticks a quarter one tick is 50 samples: 12350 and 60050 fall inside blocks.
    writeMidi (tmp / "in.mid",
        makeMidi (480, { { at (MidiMessage::noteOn (10, 57, (juce::uint8) 90), 247),
                           at (MidiMessage::noteOff (10, 57), 700),
                           at (MidiMessage::noteOn (2, 69, (juce::uint8) 90), 1201) } }),
        1);

    for (const char* block : { "1", "100", "512", "4096" })
    {
        SCOPED_TRACE (block);
        // Without the chorus the dry voice reaches the output on the sample it starts.
        const auto r = runTool ({ "--quiet", "--tail", "0.2", "--set", "chorus=0", "--block", block,
            (tmp / "in.mid").getFullPathName(), (tmp / "out.wav").getFullPathName() });
        ASSERT_EQ (r.status, 0);
        const auto wav = readWav (tmp / "out.wav");
        EXPECT_EQ (firstSoundAbove (wav.audio, 0.0f), 12350);

        // The first note has died away (release 0.4 s from 35000) before the second starts.
        const int second = firstSoundAbove (wav.audio, 0.0f, 59000);
        EXPECT_GE (second, 59000);
        EXPECT_LE (second, 60050);
        EXPECT_GT (wav.audio.getMagnitude (60050, 2400), 0.01f);
    }
}

TEST (MidiTiming, TheHostTempoReachesTheProcessor)
{
    TempDir tmp;
    // One note held for eight quarters through the arpeggiator in quarter steps with short plucks:
    // one pluck per beat, so the pluck spacing is the tempo the processor was given.
    const auto notes = std::vector<MidiMessage> { at (MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0),
        at (MidiMessage::noteOff (1, 60), 8 * 480) };
    writeMidi (tmp / "slow.mid", makeMidi (480, { { tempo (60.0, 0) }, notes }), 1);

    const juce::StringArray sound = { "--quiet", "--tail", "0", "--set", "arp=1", "--set", "arprate=0", "--set",
        "es=0", "--set", "ed=0.05", "--set", "er=0.05", "--set", "chorus=0" };
    struct Case
    {
        juce::StringArray extra;
        double secondsPerBeat;
    };
    for (const auto& c : { Case { {}, 1.0 }, Case { { "--bpm", "120" }, 0.5 }, Case { { "--bpm", "150" }, 0.4 } })
    {
        SCOPED_TRACE (c.extra.joinIntoString (" "));
        auto args = sound;
        args.addArray (c.extra);
        args.addArray ({ (tmp / "slow.mid").getFullPathName(), (tmp / "out.wav").getFullPathName() });
        ASSERT_EQ (runTool (args).status, 0);

        const auto found = onsets (readWav (tmp / "out.wav").audio, 0.02f);
        ASSERT_GE (found.size(), 6u);
        for (size_t i = 1; i < found.size(); ++i)
            EXPECT_NEAR ((found[i] - found[i - 1]) / 48000.0, c.secondsPerBeat, 0.011);
    }
}

TEST (MidiTiming, AnEmptyFileRendersTheTailOfSilence)
{
    TempDir tmp;
    writeMidi (tmp / "empty.mid", makeMidi (480, { {} }), 1);
    ASSERT_EQ (runTool ({ "--quiet", "--tail", "0.1", (tmp / "empty.mid").getFullPathName(),
                            (tmp / "out.wav").getFullPathName() })
                   .status,
        0);
    const auto wav = readWav (tmp / "out.wav");
    EXPECT_EQ (wav.audio.getNumSamples(), 4800);
    EXPECT_EQ (wav.audio.getMagnitude (0, 4800), 0.0f);
}
