#pragma once

namespace korvane::shell {

// The application's reports to the program's logic, on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  // The event loop runs; nothing is shown yet.
  virtual void applicationDidFinishLaunching() = 0;

  // The application was launched again while it runs (a second start from the desktop's menu or
  // a terminal); that launch itself starts nothing.
  virtual void applicationShouldHandleReopen() = 0;

  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;

  // The event loop has stopped for good; the process ends after this.
  virtual void applicationWillTerminate() = 0;
};

}  // namespace korvane::shell
