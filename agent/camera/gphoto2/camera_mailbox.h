#pragma once

#include <mutex>
#include <utility>

#include "agent/run_loop.h"

namespace korvane::camera {

// How the camera layer's threads hand their results to the main run loop. The browser that makes
// the cameras closes it when it goes, so that a worker that outlives its camera (one stuck in
// camera I/O, which nobody waits for) never posts to a run loop that may be gone. Any thread.
class CameraMailbox {
 public:
  explicit CameraMailbox(RunLoop& loop) : loop_(&loop) {}

  void post(RunLoop::Task task) {
    std::lock_guard lock(mutex_);
    if (loop_ != nullptr) loop_->post(std::move(task));
  }

  // From now on posts are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  RunLoop* loop_;
};

}  // namespace korvane::camera
