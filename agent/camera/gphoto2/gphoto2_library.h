#pragma once

#include <gphoto2/gphoto2-context.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace korvane::camera {

// libgphoto2 loads its port and camera drivers through libltdl, whose state is global and not
// thread-safe: loading port lists and abilities, detecting, and initialising or freeing a camera
// all hold this lock, on whatever thread they run.
std::mutex& gphoto2LoadMutex();

// Called once by the main thread as the process ends: waits up to `patience` for a detection or
// camera thread that is loading libgphoto2's drivers, then keeps every thread from loading or
// freeing them until the end. The process's exit handlers unload the libraries those drivers
// brought in (libX11's among them), which must not happen under a load in progress. Returns
// whether the drivers were held in time.
bool holdGphoto2DriversForExit(std::chrono::milliseconds patience);

// One libgphoto2 context for one thread: keeps the last error text libgphoto2 gave, and cancels
// what libgphoto2 is doing once `cancel` is set. Owned by the thread that uses it.
class Gphoto2Context {
 public:
  explicit Gphoto2Context(const std::atomic<bool>* cancel = nullptr);
  ~Gphoto2Context();
  Gphoto2Context(const Gphoto2Context&) = delete;
  Gphoto2Context& operator=(const Gphoto2Context&) = delete;

  GPContext* get() const { return context_; }

  // libgphoto2's words for the failure `result`: the last error text it gave, else its text for
  // the code. Clears the remembered text.
  std::string describe(int result);
  void clearError() { lastError_.clear(); }

 private:
  GPContext* context_;
  const std::atomic<bool>* cancel_;
  std::string lastError_;
};

}  // namespace korvane::camera
