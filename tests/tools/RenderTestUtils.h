#pragma once

#include "RenderTool.h"

#include <juce_audio_formats/juce_audio_formats.h>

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
    console.out = [&] (const juce::String& line)
    { r.out.add (line); };
    console.err = [&] (const juce::String& line)
    { r.err.add (line); };
    console.progress = [&] (double f, double seconds)
    {
        ++r.progressCalls;
        r.lastProgress = f;
        r.lastSeconds = seconds;
    };
    r.status = tav::render::run (args, console);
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
