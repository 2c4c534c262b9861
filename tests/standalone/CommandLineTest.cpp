/*
 * Drives readCommandLine through a table of argument lists. Each case gives the expected action,
 * the three file or name values, the no-audio flag and the error text. For refused lines only the
 * action and the error are compared. A second test checks that the usage text starts with the
 * program line and names each option.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace
{
using Action = tav::CommandLine::Action;

struct Case
{
    std::vector<std::string> args;
    Action action;
    std::string settings, state, jackName;
    bool noAudio;
    std::string error;
};

TEST (CommandLine, ReadsEveryOptionAndRefusesWhatItCannotUse)
{
    // From the table: a value may follow its option or come after '=', and after '=' even a value
    // starting with "--" is taken; a separate value starting with "--", or an empty value, is
    // refused; --help wins over --version in either order; an unknown option is still refused
    // after --help and is quoted whole, including any '=' part; a bare word or "-" is an
    // unexpected argument.
    const Case cases[] = {
        { {}, Action::start, "", "", "", false, "" },
        { { "--settings", "a.settings" }, Action::start, "a.settings", "", "", false, "" },
        { { "--settings=a.settings", "--state", "s.tavik" }, Action::start, "a.settings", "s.tavik", "", false, "" },
        { { "--state=b c.state" }, Action::start, "", "b c.state", "", false, "" },
        { { "--jack-name", "Bass", "--no-audio" }, Action::start, "", "", "Bass", true, "" },
        { { "--settings=--odd" }, Action::start, "--odd", "", "", false, "" },
        { { "--settings", "--state", "s" }, Action::refuse, "", "", "", false, "option '--settings' needs a value" },
        { { "--no-audio", "--help" }, Action::help, "", "", "", true, "" },
        { { "--version", "--help" }, Action::help, "", "", "", false, "" },
        { { "--help", "--version" }, Action::help, "", "", "", false, "" },
        { { "--settings", "x", "--version" }, Action::version, "x", "", "", false, "" },
        { { "--settings" }, Action::refuse, "", "", "", false, "option '--settings' needs a value" },
        { { "--jack-name=" }, Action::refuse, "", "", "", false, "option '--jack-name' needs a value" },
        { { "--state", "" }, Action::refuse, "", "", "", false, "option '--state' needs a value" },
        { { "--no-audio=1" }, Action::refuse, "", "", "", false, "option '--no-audio' takes no value" },
        { { "--help", "--x" }, Action::refuse, "", "", "", false, "unknown option '--x'" },
        { { "--no-such=3" }, Action::refuse, "", "", "", false, "unknown option '--no-such=3'" },
        { { "some-file" }, Action::refuse, "", "", "", false, "unexpected argument 'some-file'" },
        { { "-" }, Action::refuse, "", "", "", false, "unexpected argument '-'" },
    };

    for (const auto& c : cases)
    {
        std::string joined;
        for (const auto& a : c.args)
            joined += "[" + a + "]";
        // Labels failures with the arguments in brackets, so an empty argument shows as [].
        SCOPED_TRACE (joined);

        const auto line = tav::readCommandLine (c.args);
        EXPECT_EQ (line.action, c.action);
        EXPECT_EQ (line.error, c.error);
        if (c.action == Action::refuse)
            continue;
        EXPECT_EQ (line.settingsFile, c.settings);
        EXPECT_EQ (line.stateFile, c.state);
        EXPECT_EQ (line.jackName, c.jackName);
        EXPECT_EQ (line.noAudio, c.noAudio);
    }
}

TEST (CommandLine, UsageNamesEveryOption)
{
    const std::string usage = tav::commandLineUsage();
    // rfind from position 0 can match only at the start, so this checks that the usage begins with
    // the program line.
    EXPECT_EQ (usage.rfind ("usage: tavik ", 0), 0u);
    for (const char* option : { "--settings FILE", "--state FILE", "--no-audio", "--jack-name NAME", "--help", "--version" })
        EXPECT_NE (usage.find (option), std::string::npos) << option;
}
} // namespace
