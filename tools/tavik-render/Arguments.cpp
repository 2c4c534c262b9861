// The renderer's command line: its options, what each accepts, and the --help text, all from
// one table. CLI11 reads the command line (options and their values, "--name=value", "--"
// before file names, the file names, unknown options); the table's checks then take the
// values in the order they were given, so the first wrong one is the one reported.
#include "RenderTool.h"
#include "Text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
    bool Options::*flag = nullptr;
};

const OptionSpec optionSpecs[] = {
    { "--preset", "N|NAME", "factory program by number (0-31) or exact name" },
    { "--state", "FILE", "restore a state saved by the standalone's \"Save current state...\"\n(at most 1 MB)" },
    { "--set", "ID=VALUE", "set parameter ID to a plain value, in its own units (repeatable;\n"
                           "applied after --preset and --state, in the order given)" },
    { "--rate", "HZ", "sample rate (default 48000)" },
    { "--block", "N", "block size (default 512)" },
    { "--bpm", "BPM", "tempo of the whole render, for the notes and the host tempo\n(default: the file's tempo map, else 120)" },
    { "--tail", "SECONDS", "render this long after the last event (default 4)" },
    { "--oversample", "1|2|4|8", "run the processor at this multiple of --rate and resample the\n"
                                 "result to --rate: less aliasing, more time (default 1)" },
    { "--max-length", "SECONDS", "refuse a render longer than this (default 3600; 0 for no limit)" },
    { "--channels", "1|2", "output channels (default 2; 1 uses the processor's mono rule)" },
    { "--format", "f32|s24|s16", "WAV sample format (default f32)" },
    { "--save-state", "FILE", "once the render is complete, write the state it started from\n(after --preset/--state/--set)" },
    { "--list-presets", nullptr, "print \"number<TAB>category<TAB>name\" for the 32 programs and exit", &Options::listPresets },
    { "--list-params", nullptr, "print \"id<TAB>min<TAB>max<TAB>default<TAB>host name\" for the 38 parameters and exit", &Options::listParams },
    { "--quiet", nullptr, "no progress output", &Options::quiet },
    { "--help", nullptr, "this text", &Options::help },
};

struct Range
{
    double low, high;
    bool whole = false; // whole numbers only
    bool open = false;  // strictly between low and high
};

// Takes the value into target when it is a number within the range, or says the rule it breaks.
template <typename Number>
Error takeNumber (const std::string& value, Range range, Number& target, const char* rule)
{
    std::int64_t n = 0;
    double v = 0.0;
    const bool read = range.whole ? parseInteger (value, n) : parseNumber (value, v);
    if (range.whole)
        v = (double) n;
    const bool inside = range.open ? v > range.low && v < range.high : v >= range.low && v <= range.high;
    if (! read || ! inside)
        return std::string (rule) + ", got " + quoted (value);
    target = (Number) v;
    return {};
}

// Takes the value into target when it is one of the words of choices (by its place among them
// with byPlace, else as the number it is), or says the rule it breaks.
template <typename Choice>
Error takeChoice (const std::string& value, const char* choices, Choice& target, const char* rule, bool byPlace = false)
{
    const auto words = CLI::detail::split (choices, ' ');
    const auto found = std::find (words.begin(), words.end(), value);
    if (found == words.end())
        return std::string (rule) + ", got " + quoted (value);
    target = (Choice) (byPlace ? (int) (found - words.begin()) : std::atoi (value.c_str()));
    return {};
}

// Takes the value of an option that has one into the options, or says what is wrong with it.
Error takeValue (const std::string& name, const std::string& value, Options& o)
{
    if (name == "--rate")
        return takeNumber (value, { minRate, maxRate, true }, o.sampleRate, "sample rate must be a whole number of Hz from 8000 to 384000");
    if (name == "--block")
        return takeNumber (value, { 1.0, maxBlock, true }, o.blockSize, "block size must be a whole number from 1 to 65536");
    if (name == "--bpm")
        return takeNumber (value, { 20.0, 400.0, false, true }, o.bpm, "tempo must be a number strictly between 20 and 400 bpm");
    if (name == "--tail")
        return takeNumber (value, { 0.0, maxTailSeconds }, o.tailSeconds, "tail must be a number of seconds from 0 to 3600");
    if (name == "--max-length")
        return takeNumber (value, { 0.0, HUGE_VAL }, o.maxLengthSeconds, "maximum length must be a number of seconds, 0 for no limit");
    if (name == "--oversample")
        return takeChoice (value, "1 2 4 8", o.oversample, "oversampling must be 1, 2, 4 or 8");
    if (name == "--channels")
        return takeChoice (value, "1 2", o.channels, "channels must be 1 or 2");
    if (name == "--format") // in the order of SampleFormat
        return takeChoice (value, "f32 s24 s16", o.format, "format must be f32, s24 or s16", true);

    if (name == "--set")
    {
        const auto equals = value.find ('=');
        const auto id = value.substr (0, equals);
        const auto text = equals == std::string::npos ? std::string() : value.substr (equals + 1);
        double v = 0.0;
        if (equals == std::string::npos || id.empty())
            return "--set needs ID=VALUE, got " + quoted (value);
        if (! parseNumber (text, v))
            return "value for " + id + " is not a number: " + quoted (text);
        o.sets.emplace_back (id, v);
        return {};
    }

    if (name == "--preset" && value.empty())
        return "unknown preset ''";
    if (value.empty())
        return "option " + name + " needs a file name";
    (name == "--preset" ? o.preset : (name == "--state" ? o.statePath : o.saveStatePath)) = value;
    return {};
}

const OptionSpec* findSpec (const std::string& name)
{
    for (const auto& spec : optionSpecs)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

// --help: the synopsis, then each option and its value, its help from column 24 on (two spaces
// after them when they are longer), continued lines indented as far.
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
Error toTokens (const std::vector<std::string>& args, std::vector<std::string>& tokens)
{
    bool valueNext = false, optionsEnded = false;
    for (const auto& arg : args)
    {
        auto text = arg;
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
                return "option " + std::string (spec->name) + " takes no value";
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

std::string usage()
{
    return CommandLine().app.help();
}

Error parseArguments (const std::vector<std::string>& args, Options& o)
{
    CommandLine commandLine;
    std::vector<std::string> tokens;
    if (auto error = toTokens (args, tokens); ! error.empty())
        return error;

    try
    {
        commandLine.app.parse (tokens);
    }
    catch (const CLI::ArgumentMismatch&)
    {
        // An option's value is the argument after it, whatever it is: only the last can lack one.
        return "option " + (args.empty() ? std::string() : args.back()) + " needs a value";
    }
    catch (const CLI::ParseError& e)
    {
        return e.what();
    }

    // What CLI11 did not place: unknown options, and the "--" that ended the options.
    for (const auto& arg : commandLine.app.remaining())
        if (arg != "--")
            return "unknown option " + quoted (arg.substr (0, arg.find ('='))) + " (see --help)";

    // Each value in the order given; CLI11 keeps each option's values in that order too.
    std::map<const CLI::Option*, size_t> taken;
    for (const auto* option : commandLine.app.parse_order())
    {
        if (option == commandLine.files)
            continue;
        const auto& spec = *commandLine.specs.at (option);
        if (spec.flag != nullptr)
            o.*spec.flag = true;
        else if (auto error = takeValue (spec.name, option->results()[taken[option]++], o); ! error.empty())
            return error;
    }

    if (o.help || o.listPresets || o.listParams)
        return {};

    if (o.sampleRate * o.oversample > maxRate)
        return "--rate " + std::to_string ((int) o.sampleRate) + " with --oversample " + std::to_string (o.oversample)
               + " runs the processor at " + std::to_string ((std::int64_t) o.sampleRate * o.oversample)
               + " Hz, above its limit of 384000 Hz";

    const auto& positional = commandLine.files->results();
    if (positional.size() != 2)
        return "expected INPUT.mid and OUTPUT.wav, got " + std::to_string ((int) positional.size()) + " file name"
               + (positional.size() == 1 ? "" : "s") + " (see --help)";

    o.inputPath = positional[0];
    o.outputPath = positional[1];
    return {};
}

} // namespace tav::render
