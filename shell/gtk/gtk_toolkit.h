#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "shell/application_delegate.h"
#include "shell/main_loop_timer.h"
#include "shell/open_panel.h"
#include "shell/toolkit.h"

namespace korvane::shell {

// GTK 4 and WebKitGTK 6 behind the shell's interfaces. Nothing here names a GTK type: the real
// classes live in their .cpp files.

// The toolkit plus the application's event loop. Created, run and destroyed on the main thread.
class GtkToolkit : public Toolkit {
 public:
  // Runs the main loop until the last window closes (when the delegate agrees) or the process
  // is asked to terminate, then lets the delegate know. Returns the exit status.
  virtual int run(ApplicationDelegate& delegate) = 0;
};

// Tells the main loop when a child process ends, so that its exit can be collected at once
// rather than left a zombie. Created, used and destroyed on the main thread.
class ChildExitWatch {
 public:
  virtual ~ChildExitWatch() = default;

  // `ended` runs once on the main loop after the child ends; collecting its exit is left to
  // the caller. Where the system cannot watch a process, it never runs. A child whose exit was
  // already collected may have passed its id on: `ended` must then do no harm.
  virtual void watch(pid_t child, std::function<void()> ended) = 0;
};

// Null when no display can be opened.
std::unique_ptr<GtkToolkit> makeGtkToolkit();
std::unique_ptr<OpenPanel> makeGtkOpenPanel();
std::unique_ptr<MainLoopTimer> makeGLibMainLoopTimer();
std::unique_ptr<ChildExitWatch> makeGLibChildExitWatch();

}  // namespace korvane::shell
