// The program: the options read, the MIDI file loaded, the instrument set up, the size checked,
// the render written to its file or stream; and the progress bar.
#include "RenderTool.h"

#include "Files.h"
#include "Player.h"
#include "Text.h"
#include "presets/Presets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tav::render
{
namespace
{
// Free bytes for an unprivileged writer in the folder, or -1 when the file system cannot say.
std::int64_t freeBytesIn (const std::string& folder)
{
    struct statvfs info
    {
    };
    if (statvfs (folder.c_str(), &info) != 0)
        return -1;
    return (std::int64_t) info.f_bavail * (std::int64_t) info.f_frsize;
}

bool isDirectory (const std::string& path)
{
    struct stat info
    {
    };
    return ! path.empty() && stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

Error checkWritableTarget (const std::string& target, const std::string& what)
{
    if (isDirectory (target))
        return what + " " + quoted (target) + " is a directory";
    if (! isDirectory (parentFolder (target)))
        return "cannot write " + what + " " + quoted (target) + ": no such directory";
    return {};
}

// --list-presets and --list-params: one line per program or parameter, fields between tabs.
void list (const Options& options, const Console& console)
{
    if (options.listPresets)
    {
        const auto& bank = tav::presets();
        for (int i = 0; i < Instrument::numPrograms(); ++i)
            console.out (std::to_string (i) + "\t" + (i < (int) bank.size() ? bank[(size_t) i].category : "") + "\t"
                         + Instrument::programName (i));
    }
    if (options.listParams)
    {
        const HostValues values;
        for (int i = 0; i < numParams; ++i)
        {
            const auto& row = paramTable()[i];
            const auto range = HostRange::of (row);
            console.out (std::string (row.id) + "\t" + formatNumber (range.start) + "\t" + formatNumber (range.end) + "\t"
                         + formatNumber (values.defaultValue (i)) + "\t" + row.section + " " + row.name);
        }
    }
}

double secondsNow()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

std::string repeated (char c, int n)
{
    return std::string ((size_t) std::max (0, n), c);
}
} // namespace

//==============================================================================
int run (const std::vector<std::string>& args, const Console& console)
{
    auto fail = [&] (const Error& message)
    {
        console.err ("tavik-render: " + message);
        return 2;
    };

    Options options;
    if (auto error = parseArguments (args, options); ! error.empty())
        return fail (error);

    if (options.help)
    {
        const auto text = usage();
        for (size_t from = 0;;)
        {
            const auto end = text.find ('\n', from);
            console.out (text.substr (from, end == std::string::npos ? std::string::npos : end - from));
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
        return 0;
    }

    if (options.listPresets || options.listParams)
    {
        list (options, console);
        return 0;
    }

    const auto input = absolutePath (options.inputPath);
    const auto output = absolutePath (options.outputPath);
    const auto stateOut = options.saveStatePath.empty() ? std::string() : absolutePath (options.saveStatePath);

    if (auto error = checkDistinctFiles (options); ! error.empty())
        return fail (error);
    bool streamed = false;
    if (auto error = outputIsStream (options.outputPath, streamed); ! error.empty())
        return fail (error);
    const auto outputName = options.outputPath == "-" ? std::string ("standard output") : quoted (output);

    MidiFile midiFile;
    std::vector<std::string> warnings;
    if (auto error = loadMidiFile (options.inputPath, midiFile, &warnings); ! error.empty())
        return fail (error);

    std::unique_ptr<Player> player;
    if (auto error = createPlayer (options, player); ! error.empty())
        return fail (error);

    if (! streamed)
        if (auto error = checkWritableTarget (output, "output"); ! error.empty())
            return fail (error);
    if (! stateOut.empty())
        if (auto error = checkWritableTarget (stateOut, "state file"); ! error.empty())
            return fail (error);

    // The whole length is known before anything is rendered: a file whose events lie days
    // apart, or a render the disk cannot hold, is refused here rather than found out hours later.
    const auto score = makeScore (midiFile, options.sampleRate, options.bpm);
    const auto folder = parentFolder (output);
    const std::int64_t freeBytes = streamed ? -1 : (console.freeSpace ? console.freeSpace (folder) : freeBytesIn (folder));
    if (auto error = checkRenderSize (fileName (input), score, options, freeBytes, folder); ! error.empty())
        return fail (error);

    // What damage in the MIDI file cost, once nothing else stops the render: a refusal stays one line.
    for (const auto& warning : warnings)
        console.err ("tavik-render: warning: " + quoted (input) + ", " + warning);

    // The state saved is the one the render starts from; it is written only once the audio is complete.
    std::vector<std::uint8_t> state;
    if (! stateOut.empty())
        state = player->saveState();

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
    std::optional<TemporaryFile> temp;
    std::unique_ptr<StreamOutput> streamOut;
    const std::int64_t expectedFrames = renderFrames (score, options);
    const auto header = wavHeader (expectedFrames, options);

    if (streamed)
    {
        // A pipe, a device or standard output: written straight through, header first, since
        // the length is known; nothing can be taken back there, so nothing is held.
        if (auto error = StreamOutput::open (options.outputPath, header, streamOut); ! error.empty())
            return fail (error);
    }
    else
    {
        holding.emplace (console);
        temp.emplace (output);
        if (auto error = temp->open(); ! error.empty())
            return fail ("cannot write output " + outputName + ": " + error);
    }

    WavWriter writer (options, [&] (std::int64_t position, const void* data, std::size_t numBytes)
        { return streamed ? streamOut->write (position, data, numBytes) : temp->write (position, data, numBytes); });

    bool written = true;
    auto writeBlock = [&] (const AudioBlock& b)
    { written = writer.write (b) && written; };
    const auto end = renderScore (*player, score, options, writeBlock,
        options.quiet ? ProgressFunction() : console.progress, console.interrupted);
    if (end == RenderEnd::failed)
        return fail ("cannot create the resampler for --oversample " + std::to_string (options.oversample));
    if (end == RenderEnd::stopped)
    {
        console.err ("tavik-render: interrupted; " + outputName + (streamed ? " has an incomplete WAV" : " was not written"));
        return 130;
    }

    const std::int64_t frames = writer.framesWritten();
    written = writer.finish() && written;
    const std::int64_t dataBytes = wavDataBytes (frames, options);
    if (streamed)
    {
        written = written && ! streamOut->failed() && frames == expectedFrames
                  && streamOut->bytesSent() == (std::int64_t) header.size() + dataBytes + (dataBytes & 1);
        if (! written)
            return fail ("cannot write output " + outputName);
    }
    else
    {
        written = temp->close() && written;
        if (! written || temp->size() < dataBytes)
            return fail ("cannot write output " + outputName + " (disk full?)");
    }

    if (! streamed && console.interrupted && console.interrupted())
    {
        console.err ("tavik-render: interrupted; " + outputName + " was not written");
        return 130;
    }
    if (! stateOut.empty())
        if (auto error = writeStateFile (stateOut, state); ! error.empty())
            return fail (error);

    if (temp && ! temp->replaceTarget())
        return fail ("cannot replace " + outputName);
    return 0;
}

//==============================================================================
ProgressBar::ProgressBar (std::function<void (const std::string&)> w, double delay)
    : write (std::move (w))
    , delaySeconds (delay)
    , startTime (secondsNow())
{
}

void ProgressBar::update (double fraction, double audioSeconds)
{
    const double now = secondsNow();
    if (now - startTime < delaySeconds || (now - lastDraw < 0.1 && fraction < 1.0))
        return;
    lastDraw = now;
    shown = true;

    constexpr int width = 30;
    const int filled = std::clamp ((int) (fraction * width), 0, width);
    std::string line = "\r[" + repeated ('#', filled) + repeated (' ', width - filled) + "] "
                       + std::to_string (std::clamp ((int) (fraction * 100.0), 0, 100)) + "%  " + formatDuration (audioSeconds);
    if (fraction > 0.0)
        line += " of " + formatDuration (audioSeconds / fraction) + " rendered";
    if (fraction > 0.0 && fraction < 1.0)
    {
        const double elapsed = now - startTime;
        line += ", about " + formatDuration (std::ceil (elapsed * (1.0 - fraction) / fraction)) + " left";
    }

    // A shorter line than the last one clears what the last one left behind.
    const int length = (int) line.size();
    line += repeated (' ', lastWidth - length);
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
