/*
 * Reads the agent's arguments into a CommandLine and supplies the home directory and help text
 * that go with them. Parsing reports no errors: unrecognised input falls back to defaults or is
 * ignored.
 */
#include "agent/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korvane {

CommandLine parseCommandLine(int argc, const char* const* argv, const std::string& home) {
  CommandLine line;
  // Requiring a sole argument means "--help 1" names an inbox folder. For a lone "--help",
  // outputDir below also becomes "--help", so check action first.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    line.action = CommandLine::Action::showHelp;
  } else if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    line.action = CommandLine::Action::showVersion;
  }
  line.outputDir = home;
  if (line.outputDir.empty() || line.outputDir.back() != '/') line.outputDir += '/';
  line.outputDir += "Pictures/Korvane_Inbox";
  // An empty first argument keeps the default, which lets the RAW flag be given alone.
  if (argc > 1 && argv[1][0] != '\0') line.outputDir = argv[1];
  line.includeRaw = argc > 2 && std::strcmp(argv[2], "1") == 0;
  return line;
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  // The result is copied into the returned string, as getpwuid's storage may be overwritten by
  // later calls.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

const char* usageText() {
  // The default inbox is also spelled out in parseCommandLine; change both together.
  return "Usage: camera-agent [INBOX [INCLUDE_RAW]]\n"
         "\n"
         "Watches for cameras attached to this machine and downloads every new still image\n"
         "taken on a ready camera into INBOX/yyyy-MM-dd/, never replacing a file. Reports each\n"
         "step as one JSON line on standard output.\n"
         "\n"
         "  INBOX        the inbox folder (default: ~/Pictures/Korvane_Inbox)\n"
         "  INCLUDE_RAW  1 to download RAW files as well\n"
         "\n"
         "A folder named --help or --version can be given as ./--help.\n";
}

}  // namespace korvane
