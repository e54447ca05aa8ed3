#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/camera/camera_device.h"

namespace korvane::camera {

struct DownloadOutcome;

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

  // The camera's delegate. Once it is unset (the agent is going) no answer reaches a request's
  // delegate either: tasks posted before may still run.
  CameraDeviceDelegate* delegate = nullptr;

 private:
  std::map<std::uint64_t, Request> outstanding_;
  std::uint64_t next_ = 1;
};

// The end of one transfer, as a plain value that crosses threads.
struct DownloadOutcome {
  std::uint64_t request;
  std::optional<std::string> savedFilename;
  std::optional<CameraError> error;
};

}  // namespace korvane::camera
