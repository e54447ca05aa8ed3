#include "agent/run_loop.h"

#include <utility>

namespace korvane {

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool RunLoop::runOne(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  task();
  lock.lock();
  return true;
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  // A quit that came before the loop started (a reader that left right after "ready", a
  // SIGTERM during start-up) still counts: clearing it here would lose the stop.
  while (!quitting_) {
    wake_.wait(lock, [this] { return quitting_ || !tasks_.empty(); });
    if (quitting_) break;
    runOne(lock);
  }
}

void RunLoop::runUntilIdle() {
  std::unique_lock lock(mutex_);
  while (runOne(lock)) {
  }
}

void RunLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
}

}  // namespace korvane
