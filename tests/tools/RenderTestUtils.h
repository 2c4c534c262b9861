#pragma once

#include "MidiFileReader.h"
#include "RenderTool.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavtest
{
// A scratch directory per test, removed afterwards. CTest runs the tests as parallel
// processes, so the name is unique per directory, not just unused at the moment it is picked.
struct TempDir
{
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("tavik-render-test-" + juce::Uuid().toString());

    TempDir() { dir.createDirectory(); }
    ~TempDir() { dir.deleteRecursively(); }

    juce::File operator/ (const char* name) const { return dir.getChildFile (name); }

    juce::StringArray names() const
    {
        juce::StringArray result;
        for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false))
            result.add (f.getFileName());
        result.sort (false);
        return result;
    }
};

inline juce::MidiMessage at (juce::MidiMessage m, double tick)
{
    m.setTimeStamp (tick);
    return m;
}

// A file from tracks of messages whose time stamps are ticks.
inline juce::MidiFile makeMidi (int ticksPerQuarter, const std::vector<std::vector<juce::MidiMessage>>& tracks)
{
    juce::MidiFile file;
    file.setTicksPerQuarterNote (ticksPerQuarter);
    for (const auto& track : tracks)
    {
        juce::MidiMessageSequence seq;
        for (const auto& m : track)
            seq.addEvent (m);
        seq.sort();
        file.addTrack (seq);
    }
    return file;
}

inline void writeMidi (const juce::File& target, const juce::MidiFile& file, int type)
{
    target.deleteFile();
    juce::FileOutputStream out (target);
    ASSERT_TRUE (out.openedOk());
    ASSERT_TRUE (file.writeTo (out, type));
}

inline juce::MidiMessage tempo (double bpm, double tick)
{
    return at (juce::MidiMessage::tempoMetaEvent ((int) std::lround (60000000.0 / bpm)), tick);
}

// The renderer's own form of a file made with the framework: the same messages in the same
// order, time stamps as ticks.
inline tav::render::MidiFile toRenderMidi (const juce::MidiFile& file)
{
    tav::render::MidiFile result;
    result.timeFormat = file.getTimeFormat();
    for (int t = 0; t < file.getNumTracks(); ++t)
    {
        auto& track = result.tracks.emplace_back();
        for (const auto* holder : *file.getTrack (t))
        {
            const auto* raw = holder->message.getRawData();
            track.push_back ({ holder->message.getTimeStamp(), { raw, raw + holder->message.getRawDataSize() } });
        }
    }
    return result;
}

inline tav::render::Score makeScore (const juce::MidiFile& file, double sampleRate, double bpmOverride)
{
    // The score copies the messages, so the file may go.
    return tav::render::makeScore (toRenderMidi (file), sampleRate, bpmOverride);
}

inline juce::AudioBuffer<float> toJuceBuffer (const tav::render::AudioBlock& block)
{
    juce::AudioBuffer<float> result (block.getNumChannels(), block.getNumSamples());
    for (int c = 0; c < block.getNumChannels(); ++c)
        result.copyFrom (c, 0, block.getReadPointer (c), block.getNumSamples());
    return result;
}

// The renderer's path for a file made with the framework, into the framework's buffer.
inline tav::render::Error renderToBuffer (const juce::MidiFile& file, const tav::render::Options& options,
    juce::AudioBuffer<float>& result)
{
    tav::render::AudioBlock block;
    auto error = tav::render::renderToBuffer (toRenderMidi (file), options, block);
    result = toJuceBuffer (block);
    return error;
}

// The renderer's reading of a file on disk, as the framework's file.
inline tav::render::Error loadMidiFile (const juce::File& path, juce::MidiFile& result)
{
    tav::render::MidiFile file;
    const auto error = tav::render::loadMidiFile (path.getFullPathName().toStdString(), file);
    result.clear();
    if (file.timeFormat > 0)
        result.setTicksPerQuarterNote (file.timeFormat);
    else
        result.setSmpteTimeFormat (-(file.timeFormat >> 8), file.timeFormat & 0xff);
    for (const auto& track : file.tracks)
    {
        juce::MidiMessageSequence sequence;
        for (const auto& m : track)
            sequence.addEvent (juce::MidiMessage (m.bytes.data(), (int) m.bytes.size(), m.tick));
        result.addTrack (sequence);
    }
    return error;
}

inline std::vector<std::string> toStrings (const juce::StringArray& args)
{
    std::vector<std::string> result;
    for (const auto& a : args)
        result.push_back (a.toStdString());
    return result;
}

struct RunResult
{
    int status = -1;
    juce::StringArray out, err;
    int progressCalls = 0;
    double lastProgress = 0.0, lastSeconds = 0.0;
};

inline RunResult runTool (const juce::StringArray& args)
{
    RunResult r;
    tav::render::Console console;
    console.out = [&] (const std::string& line)
    { r.out.add (juce::String::fromUTF8 (line.c_str())); };
    console.err = [&] (const std::string& line)
    { r.err.add (juce::String::fromUTF8 (line.c_str())); };
    console.progress = [&] (double f, double seconds)
    {
        ++r.progressCalls;
        r.lastProgress = f;
        r.lastSeconds = seconds;
    };
    r.status = tav::render::run (toStrings (args), console);
    return r;
}

struct Wav
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    int bits = 0;
    bool isFloat = false;
};

inline Wav readWav (const juce::File& file)
{
    Wav w;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return w;
    w.sampleRate = reader->sampleRate;
    w.bits = (int) reader->bitsPerSample;
    w.isFloat = reader->usesFloatingPointData;
    w.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&w.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return w;
}

// Index of the first sample whose magnitude exceeds the threshold in any channel, or -1.
inline int firstSoundAbove (const juce::AudioBuffer<float>& b, float threshold, int from = 0)
{
    for (int i = from; i < b.getNumSamples(); ++i)
        for (int c = 0; c < b.getNumChannels(); ++c)
            if (std::abs (b.getSample (c, i)) > threshold)
                return i;
    return -1;
}
} // namespace tavtest
