/*
 * Guards libgphoto2's driver loading with one process-wide mutex and wraps a GPContext whose C
 * callbacks report into a C++ object. Error text arrives through a callback and waits in the
 * object until describe() takes it, while the cancel callback reads the caller's flag whenever
 * libgphoto2 asks.
 */
#include "agent/camera/gphoto2/gphoto2_library.h"

#include <gphoto2/gphoto2-result.h>

#include <chrono>
#include <thread>

namespace korvane::camera {

std::mutex& gphoto2LoadMutex() {
  // Never destroyed: a camera worker that nobody waits for may still take it while the process
  // ends.
  static auto* mutex = new std::mutex;
  return *mutex;
}

bool holdGphoto2DriversForExit(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Tries the lock before looking at the clock, so a patience of zero still gets one attempt.
  while (!gphoto2LoadMutex().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Never unlocked: the process ends with it held.
  return true;
}

Gphoto2Context::Gphoto2Context(const std::atomic<bool>* cancel)
    : context_(gp_context_new()), cancel_(cancel) {
  // Both callbacks receive `this` as their data, so the object must stay at one address while the
  // context is in use.
  gp_context_set_error_func(
      context_,
      [](GPContext*, const char* text, void* data) {
        if (text != nullptr) static_cast<Gphoto2Context*>(data)->lastError_ = text;
      },
      this);
  gp_context_set_cancel_func(
      context_,
      [](GPContext*, void* data) {
        const auto* self = static_cast<Gphoto2Context*>(data);
        return self->cancel_ != nullptr && self->cancel_->load() ? GP_CONTEXT_FEEDBACK_CANCEL
                                                                 : GP_CONTEXT_FEEDBACK_OK;
      },
      this);
}

Gphoto2Context::~Gphoto2Context() { gp_context_unref(context_); }

std::string Gphoto2Context::describe(int result) {
  std::string text = lastError_.empty() ? gp_result_as_string(result) : lastError_;
  // Forgotten once used, so that a later failure without a text of its own is not described by
  // this one.
  lastError_.clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace korvane::camera
