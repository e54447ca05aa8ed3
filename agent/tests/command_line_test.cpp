/*
 * Pins how the arguments become an action, an output directory and a raw flag. The tables put each
 * row's arguments after a program name, as `main` receives them, and pass the home directory in,
 * so that no result depends on the machine's own environment.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(ParseCommandLine, TakesInboxAndRawFlagByPosition) {
  struct Case {
    std::vector<const char*> args;
    std::string outputDir;
    bool includeRaw;
  };
  const std::string inbox = "/home/ana/Pictures/Korvane_Inbox";
  // An absent or empty first argument gives the inbox under the home directory; any other is kept
  // as written, so "~/x" is not expanded and spaces are not trimmed. The flag is on for exactly
  // "1", not for "01" or "1 ", and arguments after the second are ignored.
  const Case cases[] = {
      {{}, inbox, false},
      {{"", "1"}, inbox, true},
      {{"/shoot"}, "/shoot", false},
      {{"rel/in", "1"}, "rel/in", true},
      {{"~/x", "1", "extra", "more"}, "~/x", true},
      {{"/shoot", "true"}, "/shoot", false},
      {{"/shoot", "0"}, "/shoot", false},
      {{"/shoot", "01"}, "/shoot", false},
      {{"/shoot", "11"}, "/shoot", false},
      {{"/shoot", "1 "}, "/shoot", false},
      {{"/shoot", ""}, "/shoot", false},
      {{" /shoot "}, " /shoot ", false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"camera-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto line = parseCommandLine(static_cast<int>(argv.size()), argv.data(), "/home/ana");
    EXPECT_EQ(line.action, CommandLine::Action::run);
    EXPECT_EQ(line.outputDir, c.outputDir);
    EXPECT_EQ(line.includeRaw, c.includeRaw);
  }
}

TEST(ParseCommandLine, JoinsHomeWithOneSeparator) {
  const char* argv[] = {"camera-agent"};
  EXPECT_EQ(parseCommandLine(1, argv, "/root/").outputDir, "/root/Pictures/Korvane_Inbox");
  // The root directory already ends in the separator, so the result must not start with two.
  EXPECT_EQ(parseCommandLine(1, argv, "/").outputDir, "/Pictures/Korvane_Inbox");
}

TEST(ParseCommandLine, HelpAndVersionOnlyAsTheSoleArgument) {
  struct Case {
    std::vector<const char*> args;
    CommandLine::Action action;
  };
  // A second argument turns even "--help" into an ordinary run, and so does any other spelling,
  // such as "./--help".
  const Case cases[] = {
      {{"--help"}, CommandLine::Action::showHelp},
      {{"--version"}, CommandLine::Action::showVersion},
      {{"./--help"}, CommandLine::Action::run},
      {{"--help", "1"}, CommandLine::Action::run},
      {{"--version", "0"}, CommandLine::Action::run},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"camera-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data(), "/h").action, c.action);
  }
}

}  // namespace
}  // namespace korvane
