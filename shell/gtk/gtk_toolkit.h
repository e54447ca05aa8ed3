#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/application_delegate.h"
#include "shell/main_loop_timer.h"
#include "shell/open_panel.h"
#include "shell/toolkit.h"

namespace korvane::shell {

// GTK 4 and WebKitGTK 6 behind the shell's interfaces. Nothing here names a GTK type: the real
// classes live in their .cpp files.

// The toolkit plus the application and its event loop. Created, run and destroyed on the main
// thread.
class GtkToolkit : public Toolkit {
 public:
  // Runs the application until the last window closes (when the delegate agrees) or the process
  // is asked to terminate, then lets the delegate know. When another instance of the application
  // already runs in the session, asks it to come to the front instead and returns at once
  // without telling the delegate anything. Returns the exit status.
  virtual int run(ApplicationDelegate& delegate) = 0;
};

// Collects the exit of child processes as soon as they end, so that none is left a zombie, and
// says so on the main loop. Created, used and destroyed on the main thread.
class ChildExitWatch {
 public:
  virtual ~ChildExitWatch() = default;

  // Collects `child`'s exit once it ends (by its id only: never another child of the process),
  // then runs `collected` with its id on the main loop. Nobody else may wait for the child.
  virtual void watch(pid_t child, std::function<void(pid_t)> collected) = 0;
};

// Whether the machine has a GPU to render with: a DRM render node (/dev/dri/renderD*). Without
// one, GL and compositing run in software, slower and larger than drawing with the CPU directly.
bool machineHasGpu();

// Null when no display can be opened.
std::unique_ptr<GtkToolkit> makeGtkToolkit(const std::string& applicationId);
std::unique_ptr<OpenPanel> makeGtkOpenPanel();
std::unique_ptr<MainLoopTimer> makeGLibMainLoopTimer();
std::unique_ptr<ChildExitWatch> makeGLibChildExitWatch();

}  // namespace korvane::shell
