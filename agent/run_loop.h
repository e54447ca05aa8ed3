#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane {

// The main thread's run loop. Platform workers hand their results to it with `post`; the task
// then runs on the thread that calls `run`, one task at a time and each to its end. `post` may be
// called from any thread; everything else belongs to the main thread.
class RunLoop {
 public:
  using Task = std::function<void()>;

  void post(Task task);

  // Runs tasks until `quit` is called; returns at once when it was called before.
  void run();

  // Runs the tasks that are queued now and those they post, until the queue is empty.
  void runUntilIdle();

  // Ends `run` after the task that is running now, or the next `run` before it runs a task.
  // May be called from any thread.
  void quit();

 private:
  bool runOne(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quitting_ = false;
};

}  // namespace korvane
