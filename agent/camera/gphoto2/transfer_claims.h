#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace korvane::camera {

// Which finished transfers the sync thread has taken on to report. When the main thread gives a
// camera up, it answers every other request at once with an error, and the sync thread, which
// may come later, neither saves nor reports those. Held only for a lookup: any thread.
class TransferClaims {
 public:
  // Sync thread: takes on `request`; false when the camera was given up without it.
  bool claim(std::uint64_t request) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return claimed_.contains(request);
    claimed_.insert(request);
    return true;
  }

  // Sync thread: `request` was reported.
  void release(std::uint64_t request) {
    std::lock_guard lock(mutex_);
    claimed_.erase(request);
  }

  // Main thread: gives the camera up; returns the requests that the sync thread will still report.
  std::set<std::uint64_t> abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    return claimed_;
  }

 private:
  std::mutex mutex_;
  std::set<std::uint64_t> claimed_;
  bool abandoned_ = false;
};

}  // namespace korvane::camera
