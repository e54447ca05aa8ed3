#pragma once

#include <chrono>
#include <functional>

namespace korvane::shell {

// Runs a task once on the main loop after a delay. Main thread only.
class MainLoopTimer {
 public:
  virtual ~MainLoopTimer() = default;

  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace korvane::shell
