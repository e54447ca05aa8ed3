#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "agent/agent_startup.h"
#include "agent/camera/gphoto2/gphoto2_device_browser.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
#include "agent/camera/inbox_file_writer.h"
#include "agent/command_line.h"
#include "agent/event_stream.h"
#include "agent/output_watcher.h"
#include "agent/run_loop.h"
#include "agent/stop_signals.h"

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
  // A stop asked for at any moment, even during start-up, ends the loop: the transfers in flight
  // then drop their temporary files before the process ends.
  StopSignals stopSignals([&loop] { loop.quit(); });
  setEventOutputStop(stopSignals.stoppedFd());
  // A reader that has gone is found by the next write, which then fails instead of killing the
  // agent where it stands.
  std::signal(SIGPIPE, SIG_IGN);
  setEventReaderGoneHandler([&loop] { loop.quit(); });

  AgentPlatform platform;
  platform.makeDeviceBrowser = [&loop] { return camera::makeGphoto2DeviceBrowser(loop); };
  auto agent = startAgent(commandLine, std::move(platform));

  // When the reader of the event lines goes away the agent has no one to report to: it ends
  // at once, releasing its cameras for the next agent, instead of waiting for a write to fail.
  std::unique_ptr<OutputWatcher> watcher;
  if (OutputWatcher::canWatch(STDOUT_FILENO)) {
    watcher = std::make_unique<OutputWatcher>(STDOUT_FILENO, [&loop] { loop.quit(); });
  }
  loop.run();

  // Closing the cameras waits for no worker; one stuck in camera I/O must not keep the process,
  // whose end releases every device all the same. Either way the temporary file of a transfer
  // still in flight goes first: nothing of ours stays in a day folder.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    camera::InboxFileWriter::discardTemporariesInFlight();
    _exit(0);
  }).detach();
  watcher.reset();
  agent.reset();
  camera::InboxFileWriter::discardTemporariesInFlight();
  // A detection or camera thread may still be loading drivers (a stop right after start-up);
  // the exit handlers must not unload their libraries under it.
  if (!camera::holdGphoto2DriversForExit(std::chrono::milliseconds(800))) {
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}
