#pragma once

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

// Null when no display can be opened.
std::unique_ptr<GtkToolkit> makeGtkToolkit();
std::unique_ptr<OpenPanel> makeGtkOpenPanel();
std::unique_ptr<MainLoopTimer> makeGLibMainLoopTimer();

}  // namespace korvane::shell
