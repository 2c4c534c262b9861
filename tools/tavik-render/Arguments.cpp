// The renderer's command line: its options, what each accepts, and the --help text.
#include "RenderTool.h"
#include "Text.h"

namespace tav::render
{
namespace
{
constexpr double minRate = 8000.0, maxRate = 384000.0;
constexpr int maxBlock = 65536;
constexpr double maxTailSeconds = 3600.0;
} // namespace

juce::String usage()
{
    return "usage: tavik-render [options] INPUT.mid OUTPUT.wav\n"
           "  OUTPUT.wav may be - for standard output, a pipe or a character device: the WAV is\n"
           "  written straight through, header first; a file is replaced only by a complete render\n"
           "  --preset N|NAME       factory program by number (0-31) or exact name\n"
           "  --state FILE          restore a state saved by the standalone's \"Save current state...\"\n"
           "                        (at most 1 MB)\n"
           "  --set ID=VALUE        set parameter ID to a plain value, in its own units (repeatable;\n"
           "                        applied after --preset and --state, in the order given)\n"
           "  --rate HZ             sample rate (default 48000)\n"
           "  --block N             block size (default 512)\n"
           "  --bpm BPM             tempo of the whole render, for the notes and the host tempo\n"
           "                        (default: the file's tempo map, else 120)\n"
           "  --tail SECONDS        render this long after the last event (default 4)\n"
           "  --oversample 1|2|4|8  run the processor at this multiple of --rate and resample the\n"
           "                        result to --rate: less aliasing, more time (default 1)\n"
           "  --max-length SECONDS  refuse a render longer than this (default 3600; 0 for no limit)\n"
           "  --channels 1|2        output channels (default 2; 1 uses the processor's mono rule)\n"
           "  --format f32|s24|s16  WAV sample format (default f32)\n"
           "  --save-state FILE     once the render is complete, write the state it started from\n"
           "                        (after --preset/--state/--set)\n"
           "  --list-presets        print \"number<TAB>category<TAB>name\" for the 32 programs and exit\n"
           "  --list-params         print \"id<TAB>min<TAB>max<TAB>default<TAB>host name\" for the 38 parameters and exit\n"
           "  --quiet               no progress output\n"
           "  --help                this text";
}

Error parseArguments (const juce::StringArray& args, Options& o)
{
    juce::StringArray positional;

    for (int i = 0; i < args.size(); ++i)
    {
        juce::String arg = args[i], value;
        const bool isOption = arg.startsWith ("--");
        bool hasInlineValue = false;

        if (isOption && arg.containsChar ('='))
        {
            value = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        auto flag = [&] (bool& target) -> Error
        {
            if (hasInlineValue)
                return "option " + arg + " takes no value";
            target = true;
            return {};
        };

        auto takeValue = [&]() -> bool
        {
            if (hasInlineValue)
                return true;
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
            return true;
        };

        if (! isOption || arg == "--")
        {
            if (arg == "--")
            {
                while (++i < args.size())
                    positional.add (args[i]);
                break;
            }
            positional.add (arg);
            continue;
        }

        Error error;
        if (arg == "--quiet")
            error = flag (o.quiet);
        else if (arg == "--list-presets")
            error = flag (o.listPresets);
        else if (arg == "--list-params")
            error = flag (o.listParams);
        else if (arg == "--help")
            error = flag (o.help);
        else if (arg == "--preset" || arg == "--state" || arg == "--set" || arg == "--rate" || arg == "--block"
                 || arg == "--bpm" || arg == "--tail" || arg == "--channels" || arg == "--format"
                 || arg == "--save-state" || arg == "--oversample" || arg == "--max-length")
        {
            if (! takeValue())
                return "option " + arg + " needs a value";

            if (arg == "--preset")
            {
                if (value.isEmpty())
                    return "unknown preset ''";
                o.preset = value;
            }
            else if ((arg == "--state" || arg == "--save-state") && value.isEmpty())
                return "option " + arg + " needs a file name";
            else if (arg == "--state")
                o.statePath = value;
            else if (arg == "--save-state")
                o.saveStatePath = value;
            else if (arg == "--set")
            {
                const auto id = value.upToFirstOccurrenceOf ("=", false, false);
                const auto text = value.fromFirstOccurrenceOf ("=", false, false);
                double v = 0.0;
                if (! value.containsChar ('=') || id.isEmpty())
                    return "--set needs ID=VALUE, got " + quoted (value);
                if (! parseNumber (text, v))
                    return "value for " + id + " is not a number: " + quoted (text);
                o.sets.emplace_back (id, v);
            }
            else if (arg == "--rate")
            {
                juce::int64 v = 0;
                if (! parseInteger (value, v) || v < (juce::int64) minRate || v > (juce::int64) maxRate)
                    return "sample rate must be a whole number of Hz from 8000 to 384000, got " + quoted (value);
                o.sampleRate = (double) v;
            }
            else if (arg == "--block")
            {
                juce::int64 v = 0;
                if (! parseInteger (value, v) || v < 1 || v > maxBlock)
                    return "block size must be a whole number from 1 to 65536, got " + quoted (value);
                o.blockSize = (int) v;
            }
            else if (arg == "--bpm")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v <= 20.0 || v >= 400.0)
                    return "tempo must be a number strictly between 20 and 400 bpm, got " + quoted (value);
                o.bpm = v;
            }
            else if (arg == "--tail")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v < 0.0 || v > maxTailSeconds)
                    return "tail must be a number of seconds from 0 to 3600, got " + quoted (value);
                o.tailSeconds = v;
            }
            else if (arg == "--oversample")
            {
                if (value != "1" && value != "2" && value != "4" && value != "8")
                    return "oversampling must be 1, 2, 4 or 8, got " + quoted (value);
                o.oversample = value.getIntValue();
            }
            else if (arg == "--max-length")
            {
                double v = 0.0;
                if (! parseNumber (value, v) || v < 0.0)
                    return "maximum length must be a number of seconds, 0 for no limit, got " + quoted (value);
                o.maxLengthSeconds = v;
            }
            else if (arg == "--channels")
            {
                if (value != "1" && value != "2")
                    return "channels must be 1 or 2, got " + quoted (value);
                o.channels = value.getIntValue();
            }
            else if (arg == "--format")
            {
                if (value == "f32")
                    o.format = SampleFormat::f32;
                else if (value == "s24")
                    o.format = SampleFormat::s24;
                else if (value == "s16")
                    o.format = SampleFormat::s16;
                else
                    return "format must be f32, s24 or s16, got " + quoted (value);
            }
        }
        else
            return "unknown option " + quoted (arg) + " (see --help)";

        if (error.isNotEmpty())
            return error;
    }

    if (o.help || o.listPresets || o.listParams)
        return {};

    if (o.sampleRate * o.oversample > maxRate)
        return "--rate " + juce::String ((int) o.sampleRate) + " with --oversample " + juce::String (o.oversample)
               + " runs the processor at " + juce::String ((juce::int64) o.sampleRate * o.oversample)
               + " Hz, above its limit of 384000 Hz";

    if (positional.size() != 2)
        return "expected INPUT.mid and OUTPUT.wav, got " + juce::String (positional.size()) + " file name"
               + (positional.size() == 1 ? "" : "s") + " (see --help)";

    o.inputPath = positional[0];
    o.outputPath = positional[1];
    return {};
}

} // namespace tav::render
