#include <cstdio>

#include "agent/agent_startup.h"
#include "agent/camera/gphoto2/gphoto2_device_browser.h"
#include "agent/command_line.h"
#include "agent/run_loop.h"

int main(int argc, char** argv) {
  using namespace korvane;
  const CommandLine commandLine = parseCommandLine(argc, argv, homeDirectory());
  switch (commandLine.action) {
    case CommandLine::Action::showHelp:
      std::fputs(usageText(), stdout);
      return 0;
    case CommandLine::Action::showVersion:
      std::printf("camera-agent %s\n", KORVANE_VERSION);
      return 0;
    case CommandLine::Action::run:
      break;
  }

  RunLoop loop;
  AgentPlatform platform;
  platform.makeDeviceBrowser = [&loop] { return camera::makeGphoto2DeviceBrowser(loop); };
  auto agent = startAgent(commandLine, std::move(platform));
  loop.run();
  return 0;
}
