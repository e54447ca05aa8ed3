#pragma once

#include <optional>
#include <vector>

#include "agent/camera/camera_device.h"

namespace korvane::camera {

// What a CameraSession tells the camera it serves: its session's opening, catalogue, new items
// and end. Called on the main thread, through the mailbox, and only while that camera lives.
class SessionListener {
 public:
  virtual void deliverSessionOpened(std::optional<CameraError> error) = 0;
  virtual void deliverCatalog(std::vector<CameraItemRef> items) = 0;
  virtual void deliverAddedItems(std::vector<CameraItemRef> items) = 0;
  virtual void deliverSessionClosed(std::optional<CameraError> error) = 0;

 protected:
  ~SessionListener() = default;
};

}  // namespace korvane::camera
