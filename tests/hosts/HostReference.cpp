// Describes and renders the plug-in as the processor itself sees it, for the host tests to
// compare with what the VST3 and LV2 hosts report.
//
//   tavik_host_reference describe <file.xml>
//   tavik_host_reference render <file.raw> <sampleRate> <blockSize> <program> [id=value ...]
//   tavik_host_reference wavstats <file.wav>
//
// "render" writes the phrase's left then right channel as native 32-bit floats.
// "wavstats" prints the frames, the RMS, the peak, the RMS of left minus right, and whether
// every sample is finite, of a recording ("frames 96000 rms 0.1 peak 0.5 side 0.01 finite 1").

#include "tests/hosts/Phrase.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
int describe (juce::AudioProcessor& processor, const juce::File& file)
{
    juce::XmlElement root ("reference");

    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        auto* e = root.createNewChildElement ("param");
        e->setAttribute ("id", ranged != nullptr ? ranged->getParameterID() : juce::String());
        e->setAttribute ("name", p->getName (1024));
        e->setAttribute ("steps", p->getNumSteps());
        e->setAttribute ("discrete", p->isDiscrete() ? 1 : 0);
        e->setAttribute ("default", (double) p->getDefaultValue());
        e->setAttribute ("min", ranged != nullptr ? (double) ranged->getNormalisableRange().start : 0.0);
        e->setAttribute ("max", ranged != nullptr ? (double) ranged->getNormalisableRange().end : 1.0);

        for (const auto& [attr, v] : { std::pair<const char*, float> { "text0", 0.0f },
                 { "textMid", 0.5f },
                 { "text1", 1.0f } })
            e->setAttribute (attr, p->getText (v, 1024));

        e->setAttribute ("labels", p->getAllValueStrings().joinIntoString ("|"));
    }

    for (int i = 0; i < processor.getNumPrograms(); ++i)
        root.createNewChildElement ("program")->setAttribute ("name", processor.getProgramName (i));

    return root.writeTo (file) ? 0 : 1;
}

// Args is the whole command line, so args[2] is the output file and args[3] to args[5] are rate,
// block and program. Main has already checked that there are at least six entries.
int render (juce::AudioProcessor& processor, const juce::StringArray& args)
{
    const juce::File file (args[2]);
    const double rate = args[3].getDoubleValue();
    const int block = args[4].getIntValue();

    // The program is chosen before the id=value overrides are applied, so the overrides are the
    // last values set on the processor.
    processor.setCurrentProgram (args[5].getIntValue());

    for (int i = 6; i < args.size(); ++i)
    {
        // Each override splits at its first "=". The value is in the parameter's own units and
        // convertTo0to1 maps it to the normalised scale, so "volume=-9" sets the volume parameter
        // to -9 in its range.
        const auto id = args[i].upToFirstOccurrenceOf ("=", false, false);
        const auto plain = args[i].fromFirstOccurrenceOf ("=", false, false).getFloatValue();
        bool found = false;

        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                {
                    ranged->setValueNotifyingHost (ranged->convertTo0to1 (plain));
                    found = true;
                }

        // An unknown id fails with the usage error code 2, before anything is rendered or the
        // output file is touched.
        if (! found)
        {
            std::fprintf (stderr, "no parameter %s\n", id.toRawUTF8());
            return 2;
        }
    }

    const auto out = tavhosts::renderPhrase (processor, rate, block);
    // JUCE's FileOutputStream appends to an existing file, so the old file is deleted first to
    // make the output only this render.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    if (! stream.openedOk())
        return 1;

    // The channels are written one after the other, not interleaved. A one-second phrase at 48000
    // gives 48000 left floats, then 48000 right floats, which is 384000 bytes.
    stream.write (out.left.data(), out.left.size() * sizeof (float));
    stream.write (out.right.data(), out.right.size() * sizeof (float));
    return 0;
}
int wavStats (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes ownership of the input stream, and with true it also deletes the stream if
    // opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr || reader->numChannels < 1)
    {
        std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
        return 1;
    }

    const int frames = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, frames);
    reader->read (&buffer, 0, frames, 0, true, true);

    double sum = 0.0, side = 0.0;
    float peak = 0.0f;
    bool finite = true;
    // For a mono file the right index is 0, so r equals l, side is 0 and the two-channel RMS
    // equals the mono RMS.
    const int right = buffer.getNumChannels() > 1 ? 1 : 0;

    for (int i = 0; i < frames; ++i)
    {
        const float l = buffer.getSample (0, i);
        const float r = buffer.getSample (right, i);
        finite = finite && std::isfinite (l) && std::isfinite (r);
        // The squares of both channels are summed and later divided by 2n. For example, a constant
        // 0.5 on the left and silence on the right gives 0.25n, so the RMS is sqrt(0.125), about
        // 0.353553.
        sum += (double) l * l + (double) r * r;
        side += (double) (l - r) * (l - r);
        peak = std::max ({ peak, std::abs (l), std::abs (r) });
    }

    // Clamping n to at least 1 avoids a division by zero, so an empty file prints frames 0 with an
    // rms of 0 and a side of 0.
    const double n = juce::jmax (1, frames);
    std::printf ("frames %d rms %.6f peak %.6f side %.6f finite %d\n",
        frames, std::sqrt (sum / (2.0 * n)), (double) peak, std::sqrt (side / n), finite ? 1 : 0);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // This initialiser sets up JUCE's message manager for the whole of main, before any processor
    // is created.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 0; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // The wavstats command is handled before the processor is created, so reading a recording
    // never instantiates the plug-in.
    if (args.size() == 3 && args[1] == "wavstats")
        return wavStats (juce::File (args[2]));

    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());

    if (args.size() == 3 && args[1] == "describe")
        return describe (*processor, juce::File (args[2]));

    if (args.size() >= 6 && args[1] == "render")
        return render (*processor, args);

    std::fprintf (stderr,
        "usage: %s describe <file.xml> | render <file.raw> <rate> <block> <program> [id=value ...]"
        " | wavstats <file.wav>\n",
        argv[0]);
    return 2;
}
