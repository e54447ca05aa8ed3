#pragma once

#include <string>

namespace korvane {

// What the agent's command line asks for.
struct CommandLine {
  enum class Action { run, showHelp, showVersion };

  Action action = Action::run;
  std::string outputDir;
  bool includeRaw = false;
};

// Position 1 is the inbox (used when present and non-empty, else `homeDirectory` joined with
// "Pictures/Korvane_Inbox"), position 2 the RAW flag (exactly "1"); the rest is ignored.
// "--help" or "--version" as the only argument asks for that text instead.
CommandLine parseCommandLine(int argc, const char* const* argv, const std::string& homeDirectory);

// The user's home directory: $HOME, else the password database, else "/".
std::string homeDirectory();

const char* usageText();

}  // namespace korvane
