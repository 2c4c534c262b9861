// The renderer's command line: its options, what each accepts, and the --help text, all from
// one table. CLI11 reads the command line (options and their values, "--name=value", "--"
// before file names, the file names, unknown options); the table's checks then take the
// values in the order they were given, so the first wrong one is the one reported.
#include "RenderTool.h"
#include "Text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tav::render
{
namespace
{
constexpr double minRate = 8000.0, maxRate = 384000.0;
constexpr int maxBlock = 65536;
constexpr double maxTailSeconds = 3600.0;

struct OptionSpec
{
    const char* name;
    const char* valueName; // shown after the name in --help; nullptr: a flag, which takes no value
    const char* help;      // its lines in --help, '\n' between them
    Error (*take) (const juce::String& value, Options& o);
};

const OptionSpec optionSpecs[] = {
    { "--preset", "N|NAME", "factory program by number (0-31) or exact name",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value.isEmpty())
                return "unknown preset ''";
            o.preset = value;
            return {};
        } },
    { "--state", "FILE",
        "restore a state saved by the standalone's \"Save current state...\"\n"
        "(at most 1 MB)",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value.isEmpty())
                return "option --state needs a file name";
            o.statePath = value;
            return {};
        } },
    { "--set", "ID=VALUE",
        "set parameter ID to a plain value, in its own units (repeatable;\n"
        "applied after --preset and --state, in the order given)",
        [] (const juce::String& value, Options& o) -> Error
        {
            const auto id = value.upToFirstOccurrenceOf ("=", false, false);
            const auto text = value.fromFirstOccurrenceOf ("=", false, false);
            double v = 0.0;
            if (! value.containsChar ('=') || id.isEmpty())
                return "--set needs ID=VALUE, got " + quoted (value);
            if (! parseNumber (text, v))
                return "value for " + id + " is not a number: " + quoted (text);
            o.sets.emplace_back (id, v);
            return {};
        } },
    { "--rate", "HZ", "sample rate (default 48000)",
        [] (const juce::String& value, Options& o) -> Error
        {
            juce::int64 v = 0;
            if (! parseInteger (value, v) || v < (juce::int64) minRate || v > (juce::int64) maxRate)
                return "sample rate must be a whole number of Hz from 8000 to 384000, got " + quoted (value);
            o.sampleRate = (double) v;
            return {};
        } },
    { "--block", "N", "block size (default 512)",
        [] (const juce::String& value, Options& o) -> Error
        {
            juce::int64 v = 0;
            if (! parseInteger (value, v) || v < 1 || v > maxBlock)
                return "block size must be a whole number from 1 to 65536, got " + quoted (value);
            o.blockSize = (int) v;
            return {};
        } },
    { "--bpm", "BPM",
        "tempo of the whole render, for the notes and the host tempo\n"
        "(default: the file's tempo map, else 120)",
        [] (const juce::String& value, Options& o) -> Error
        {
            double v = 0.0;
            if (! parseNumber (value, v) || v <= 20.0 || v >= 400.0)
                return "tempo must be a number strictly between 20 and 400 bpm, got " + quoted (value);
            o.bpm = v;
            return {};
        } },
    { "--tail", "SECONDS", "render this long after the last event (default 4)",
        [] (const juce::String& value, Options& o) -> Error
        {
            double v = 0.0;
            if (! parseNumber (value, v) || v < 0.0 || v > maxTailSeconds)
                return "tail must be a number of seconds from 0 to 3600, got " + quoted (value);
            o.tailSeconds = v;
            return {};
        } },
    { "--oversample", "1|2|4|8",
        "run the processor at this multiple of --rate and resample the\n"
        "result to --rate: less aliasing, more time (default 1)",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value != "1" && value != "2" && value != "4" && value != "8")
                return "oversampling must be 1, 2, 4 or 8, got " + quoted (value);
            o.oversample = value.getIntValue();
            return {};
        } },
    { "--max-length", "SECONDS", "refuse a render longer than this (default 3600; 0 for no limit)",
        [] (const juce::String& value, Options& o) -> Error
        {
            double v = 0.0;
            if (! parseNumber (value, v) || v < 0.0)
                return "maximum length must be a number of seconds, 0 for no limit, got " + quoted (value);
            o.maxLengthSeconds = v;
            return {};
        } },
    { "--channels", "1|2", "output channels (default 2; 1 uses the processor's mono rule)",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value != "1" && value != "2")
                return "channels must be 1 or 2, got " + quoted (value);
            o.channels = value.getIntValue();
            return {};
        } },
    { "--format", "f32|s24|s16", "WAV sample format (default f32)",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value == "f32")
                o.format = SampleFormat::f32;
            else if (value == "s24")
                o.format = SampleFormat::s24;
            else if (value == "s16")
                o.format = SampleFormat::s16;
            else
                return "format must be f32, s24 or s16, got " + quoted (value);
            return {};
        } },
    { "--save-state", "FILE",
        "once the render is complete, write the state it started from\n"
        "(after --preset/--state/--set)",
        [] (const juce::String& value, Options& o) -> Error
        {
            if (value.isEmpty())
                return "option --save-state needs a file name";
            o.saveStatePath = value;
            return {};
        } },
    { "--list-presets", nullptr, "print \"number<TAB>category<TAB>name\" for the 32 programs and exit",
        [] (const juce::String&, Options& o) -> Error
        {
            o.listPresets = true;
            return {};
        } },
    { "--list-params", nullptr,
        "print \"id<TAB>min<TAB>max<TAB>default<TAB>host name\" for the 38 parameters and exit",
        [] (const juce::String&, Options& o) -> Error
        {
            o.listParams = true;
            return {};
        } },
    { "--quiet", nullptr, "no progress output",
        [] (const juce::String&, Options& o) -> Error
        {
            o.quiet = true;
            return {};
        } },
    { "--help", nullptr, "this text",
        [] (const juce::String&, Options& o) -> Error
        {
            o.help = true;
            return {};
        } },
};

const OptionSpec* findSpec (const std::string& name)
{
    for (const auto& spec : optionSpecs)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

// --help: the synopsis, then each option with its value in a column of 22, the help beside it.
struct HelpFormatter : CLI::FormatterBase
{
    std::string make_help (const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string text = app->get_description();
        for (const auto* option : app->get_options ([] (const CLI::Option* o)
                 { return o->nonpositional(); }))
        {
            auto head = "  " + option->get_name();
            if (const auto value = option->get_type_name(); ! value.empty())
                head += " " + value;
            head.resize (std::max<size_t> (head.size() + 2, 24), ' ');
            std::string indent;
            for (const auto& line : CLI::detail::split (option->get_description(), '\n'))
            {
                text += "\n" + (indent.empty() ? head : indent) + line;
                indent.assign (24, ' ');
            }
        }
        return text;
    }
};

struct CommandLine
{
    CLI::App app { "usage: tavik-render [options] INPUT.mid OUTPUT.wav\n"
                   "  OUTPUT.wav may be - for standard output, a pipe or a character device: the WAV is\n"
                   "  written straight through, header first; a file is replaced only by a complete render",
        "tavik-render" };
    std::map<const CLI::Option*, const OptionSpec*> specs;
    CLI::Option* files = nullptr;

    CommandLine()
    {
        app.set_help_flag(); // --help is one of the table's flags
        app.allow_extras();  // unknown options are reported by parseArguments, in its words
        app.formatter (std::make_shared<HelpFormatter>());
        // Repeated options are all kept: --set applies each, the others take the last.
        app.option_defaults()->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
        for (const auto& spec : optionSpecs)
        {
            auto* option = spec.valueName != nullptr ? app.add_option (spec.name)->type_name (spec.valueName)
                                                     : app.add_flag (spec.name);
            option->description (spec.help);
            specs[option] = &spec;
        }
        // Every file name, as given: a positional that is never satisfied takes them all (with
        // extra arguments allowed instead, CLI11 would read a name in brackets as a list).
        const int all = CLI::detail::expected_max_vector_size;
        files = app.add_option ("files")->expected (all, all);
    }
};

// The arguments as CLI11 is to read them, last first. Two readings of CLI11's are not this
// program's: "--name=" with nothing after the sign is an empty value here, where CLI11 would
// take the next argument, so it is passed on as the name and an empty argument; and a flag
// takes no value at all, where CLI11 reads "--quiet=true" or "--quiet=" as the flag.
Error toTokens (const juce::StringArray& args, std::vector<std::string>& tokens)
{
    bool valueNext = false, optionsEnded = false;
    for (const auto& arg : args)
    {
        auto text = arg.toStdString();
        if (valueNext || optionsEnded)
        {
            tokens.push_back (text);
            valueNext = false;
            continue;
        }
        optionsEnded = text == "--";
        const auto equals = text.find ('=');
        if (const auto* spec = findSpec (text.substr (0, equals)))
        {
            if (spec->valueName == nullptr && equals != std::string::npos)
                return "option " + juce::String (spec->name) + " takes no value";
            valueNext = spec->valueName != nullptr && equals == std::string::npos;
            if (spec->valueName != nullptr && equals == text.size() - 1)
            {
                tokens.push_back (spec->name);
                text.clear();
            }
        }
        tokens.push_back (text);
    }
    std::reverse (tokens.begin(), tokens.end());
    return {};
}
} // namespace

juce::String usage()
{
    return CommandLine().app.help();
}

Error parseArguments (const juce::StringArray& args, Options& o)
{
    CommandLine commandLine;
    std::vector<std::string> tokens;
    if (auto error = toTokens (args, tokens); error.isNotEmpty())
        return error;

    try
    {
        commandLine.app.parse (tokens);
    }
    catch (const CLI::ArgumentMismatch&)
    {
        // An option's value is the argument after it, whatever it is: only the last can lack one.
        return "option " + args[args.size() - 1] + " needs a value";
    }
    catch (const CLI::ParseError& e)
    {
        return juce::String::fromUTF8 (e.what());
    }

    // What CLI11 did not place: unknown options, and the "--" that ended the options.
    for (const auto& arg : commandLine.app.remaining())
        if (arg != "--")
            return "unknown option " + quoted (juce::String::fromUTF8 (arg.substr (0, arg.find ('=')).c_str())) + " (see --help)";

    // Each value in the order given; CLI11 keeps each option's values in that order too.
    std::map<const CLI::Option*, size_t> taken;
    for (const auto* option : commandLine.app.parse_order())
    {
        if (option == commandLine.files)
            continue;
        const auto& value = option->results()[taken[option]++];
        if (auto error = commandLine.specs.at (option)->take (juce::String::fromUTF8 (value.c_str()), o); error.isNotEmpty())
            return error;
    }

    if (o.help || o.listPresets || o.listParams)
        return {};

    if (o.sampleRate * o.oversample > maxRate)
        return "--rate " + juce::String ((int) o.sampleRate) + " with --oversample " + juce::String (o.oversample)
               + " runs the processor at " + juce::String ((juce::int64) o.sampleRate * o.oversample)
               + " Hz, above its limit of 384000 Hz";

    const auto& positional = commandLine.files->results();
    if (positional.size() != 2)
        return "expected INPUT.mid and OUTPUT.wav, got " + juce::String ((int) positional.size()) + " file name"
               + (positional.size() == 1 ? "" : "s") + " (see --help)";

    o.inputPath = juce::String::fromUTF8 (positional[0].c_str());
    o.outputPath = juce::String::fromUTF8 (positional[1].c_str());
    return {};
}

} // namespace tav::render
