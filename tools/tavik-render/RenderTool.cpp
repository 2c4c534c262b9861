// The program: the options read, the MIDI file loaded, the processor set up, the size checked,
// the render written to its file or stream; and the progress bar.
#include "RenderTool.h"

#include "Files.h"
#include "Text.h"
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <optional>
#include <sys/statvfs.h>

namespace tav::render
{
namespace
{
// Free bytes for an unprivileged writer in the folder, or -1 when the file system cannot say.
juce::int64 freeBytesIn (const juce::File& folder)
{
    struct statvfs info
    {
    };
    if (statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    return (juce::int64) info.f_bavail * (juce::int64) info.f_frsize;
}

Error checkWritableTarget (const juce::File& target, const juce::String& what)
{
    if (target.isDirectory())
        return what + " " + quoted (target.getFullPathName()) + " is a directory";
    if (! target.getParentDirectory().isDirectory())
        return "cannot write " + what + " " + quoted (target.getFullPathName()) + ": no such directory";
    return {};
}

// --list-presets and --list-params: one line per program or parameter, fields between tabs.
void list (const Options& options, const Console& console)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    if (options.listPresets)
    {
        const auto& bank = tav::presets();
        for (int i = 0; i < processor->getNumPrograms(); ++i)
            console.out (juce::String (i) + "\t" + (i < (int) bank.size() ? bank[(size_t) i].category : "") + "\t"
                         + processor->getProgramName (i));
    }
    if (options.listParams)
        for (auto* p : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            {
                const auto& range = ranged->getNormalisableRange();
                console.out (ranged->getParameterID() + "\t" + formatNumber (range.start) + "\t"
                             + formatNumber (range.end) + "\t"
                             + formatNumber (ranged->convertFrom0to1 (ranged->getDefaultValue())) + "\t"
                             + ranged->getName (1024));
            }
}
} // namespace

//==============================================================================
int run (const juce::StringArray& args, const Console& console)
{
    auto fail = [&] (const Error& message)
    {
        console.err ("tavik-render: " + message);
        return 2;
    };

    Options options;
    if (auto error = parseArguments (args, options); error.isNotEmpty())
        return fail (error);

    if (options.help)
    {
        for (const auto& line : juce::StringArray::fromLines (usage()))
            console.out (line);
        return 0;
    }

    if (options.listPresets || options.listParams)
    {
        list (options, console);
        return 0;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const juce::File input = cwd.getChildFile (options.inputPath);
    const juce::File output = cwd.getChildFile (options.outputPath);
    const juce::File stateOut = options.saveStatePath.isNotEmpty() ? cwd.getChildFile (options.saveStatePath) : juce::File();

    if (auto error = checkDistinctFiles (options); error.isNotEmpty())
        return fail (error);
    bool streamed = false;
    if (auto error = outputIsStream (options.outputPath, streamed); error.isNotEmpty())
        return fail (error);
    const auto outputName = options.outputPath == "-" ? juce::String ("standard output") : quoted (output.getFullPathName());

    juce::MidiFile midiFile;
    juce::StringArray warnings;
    if (auto error = loadMidiFile (input, midiFile, &warnings); error.isNotEmpty())
        return fail (error);

    std::unique_ptr<juce::AudioProcessor> processor;
    if (auto error = createProcessor (options, processor); error.isNotEmpty())
        return fail (error);

    if (! streamed)
        if (auto error = checkWritableTarget (output, "output"); error.isNotEmpty())
            return fail (error);
    if (stateOut != juce::File())
        if (auto error = checkWritableTarget (stateOut, "state file"); error.isNotEmpty())
            return fail (error);

    // The whole length is known before anything is rendered: a file whose events lie days
    // apart, or a render the disk cannot hold, is refused here rather than found out hours later.
    const auto score = makeScore (midiFile, options.sampleRate, options.bpm);
    const auto folder = output.getParentDirectory();
    const juce::int64 freeBytes = streamed ? -1 : (console.freeSpace ? console.freeSpace (folder) : freeBytesIn (folder));
    if (auto error = checkRenderSize (input.getFileName(), score, options, freeBytes, folder.getFullPathName());
        error.isNotEmpty())
        return fail (error);

    // What damage in the MIDI file cost, once nothing else stops the render: a refusal stays one line.
    for (const auto& warning : warnings)
        console.err ("tavik-render: warning: " + quoted (input.getFullPathName()) + ", " + warning);

    // The state saved is the one the render starts from; it is written only once the audio is complete.
    juce::MemoryBlock state;
    if (stateOut != juce::File())
        processor->getStateInformation (state);

    // A file goes to a temporary file beside the output; only a complete render replaces the
    // output, and the temporary file is removed on every other way out. While it exists, an
    // interruption stops the render between blocks rather than ending the program at once.
    struct HoldingFiles
    {
        const Console& console;
        explicit HoldingFiles (const Console& c)
            : console (c)
        {
            if (console.holdingTemporaryFiles)
                console.holdingTemporaryFiles (true);
        }
        ~HoldingFiles()
        {
            if (console.holdingTemporaryFiles)
                console.holdingTemporaryFiles (false);
        }
    };
    std::optional<HoldingFiles> holding;
    std::optional<juce::TemporaryFile> temp;
    juce::FileOutputStream* fileStream = nullptr;
    StreamOutput* streamOut = nullptr;
    std::unique_ptr<juce::OutputStream> stream;
    const juce::int64 expectedFrames = renderFrames (score, options);
    const auto header = wavHeader (expectedFrames, options);

    if (streamed)
    {
        // A pipe, a device or standard output: written straight through, header first, since
        // the length is known; nothing can be taken back there, so nothing is held.
        std::unique_ptr<StreamOutput> opened;
        if (auto error = StreamOutput::open (options.outputPath, header, opened); error.isNotEmpty())
            return fail (error);
        streamOut = opened.get();
        stream = std::move (opened);
    }
    else
    {
        holding.emplace (console);
        temp.emplace (output);
        fileStream = new juce::FileOutputStream (temp->getFile());
        stream.reset (fileStream);
        if (fileStream->failedToOpen())
            return fail ("cannot write output " + outputName + ": " + fileStream->getStatus().getErrorMessage());
    }

    auto writer = createWavWriter (stream, options);
    if (writer == nullptr)
        return fail ("cannot create a WAV writer for " + outputName);

    bool written = true;
    juce::int64 frames = 0;
    auto writeBlock = [&] (const juce::AudioBuffer<float>& b)
    {
        written = written && writer->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
        frames += b.getNumSamples();
    };
    const auto end = renderScore (*processor, score, options, writeBlock,
        options.quiet ? ProgressFunction() : console.progress, console.interrupted);
    if (end == RenderEnd::failed)
        return fail ("cannot create the resampler for --oversample " + juce::String (options.oversample));
    if (end == RenderEnd::stopped)
    {
        console.err ("tavik-render: interrupted; " + outputName + (streamed ? " has an incomplete WAV" : " was not written"));
        return 130;
    }

    written = written && writer->flush();
    const juce::int64 dataBytes = wavDataBytes (frames, options);
    if (streamed)
    {
        written = written && ! streamOut->failed() && frames == expectedFrames
                  && streamOut->bytesSent() == (juce::int64) header.getSize() + dataBytes + (dataBytes & 1);
        writer.reset();
        if (! written)
            return fail ("cannot write output " + outputName);
    }
    else
    {
        written = written && ! fileStream->getStatus().failed();
        writer.reset(); // completes the WAV header
        if (! written || temp->getFile().getSize() < dataBytes)
            return fail ("cannot write output " + outputName + " (disk full?)");
    }

    if (! streamed && console.interrupted && console.interrupted())
    {
        console.err ("tavik-render: interrupted; " + outputName + " was not written");
        return 130;
    }
    if (stateOut != juce::File())
        if (auto error = writeStateFile (stateOut, state); error.isNotEmpty())
            return fail (error);

    if (temp && ! temp->overwriteTargetFileWithTemporary())
        return fail ("cannot replace " + outputName);
    return 0;
}

//==============================================================================
ProgressBar::ProgressBar (std::function<void (const juce::String&)> w, double delay)
    : write (std::move (w))
    , delaySeconds (delay)
    , startTime (juce::Time::getMillisecondCounterHiRes() * 0.001)
{
}

void ProgressBar::update (double fraction, double audioSeconds)
{
    const double now = juce::Time::getMillisecondCounterHiRes() * 0.001;
    if (now - startTime < delaySeconds || (now - lastDraw < 0.1 && fraction < 1.0))
        return;
    lastDraw = now;
    shown = true;

    constexpr int width = 30;
    const int filled = juce::jlimit (0, width, (int) (fraction * width));
    juce::String line = "\r[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (" ", width - filled)
                        + "] " + juce::String (juce::jlimit (0, 100, (int) (fraction * 100.0))) + "%  "
                        + formatDuration (audioSeconds);
    if (fraction > 0.0)
        line << " of " << formatDuration (audioSeconds / fraction) << " rendered";
    if (fraction > 0.0 && fraction < 1.0)
    {
        const double elapsed = now - startTime;
        line << ", about " << formatDuration (std::ceil (elapsed * (1.0 - fraction) / fraction)) << " left";
    }

    // A shorter line than the last one clears what the last one left behind.
    const int length = line.length();
    line << juce::String::repeatedString (" ", std::max (0, lastWidth - length));
    lastWidth = length;
    write (line);
}

void ProgressBar::finish()
{
    if (shown)
        write ("\n");
    shown = false;
}

} // namespace tav::render
