#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/camera/camera_device.h"

namespace korvane::camera {

// The end of one transfer, as a plain value that crosses threads.
struct DownloadOutcome {
  std::uint64_t request;
  std::optional<std::string> savedFilename;
  std::optional<CameraError> error;
};

// One camera's download requests that are not answered yet, and whom to tell about the camera.
// Main thread only; tasks posted by the camera's threads carry it, so it outlives the camera.
class DownloadRequests {
 public:
  struct Request {
    CameraItemRef file;
    DownloadOptions options;
    CameraDeviceDownloadDelegate* delegate;
    std::optional<std::string> contextInfo;
  };

  std::uint64_t add(Request request);

  // Answers a request once; an outcome for a request already answered is dropped.
  void finish(const DownloadOutcome& outcome);

  const std::map<std::uint64_t, Request>& outstanding() const { return outstanding_; }

  CameraDeviceDelegate* delegate = nullptr;

 private:
  std::map<std::uint64_t, Request> outstanding_;
  std::uint64_t next_ = 1;
};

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
