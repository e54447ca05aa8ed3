#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace korvane {

// Notices when the reader of a pipe (the agent's standard output) goes away, even while nothing
// is being written, and says so once through `onReaderGone`, from its own thread. Without it an
// agent whose reader died would hold its cameras until its next event line, and the next agent
// would find them busy. Created and destroyed by the main thread.
class OutputWatcher {
 public:
  OutputWatcher(int fd, std::function<void()> onReaderGone);
  ~OutputWatcher();
  OutputWatcher(const OutputWatcher&) = delete;
  OutputWatcher& operator=(const OutputWatcher&) = delete;

  // True when `fd` is a pipe or socket, whose reader can go away.
  static bool canWatch(int fd);

 private:
  void watch();

  int fd_;
  std::function<void()> onReaderGone_;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace korvane
