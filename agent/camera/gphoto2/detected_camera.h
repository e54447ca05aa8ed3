#pragma once

#include <gphoto2/gphoto2-abilities-list.h>

#include <optional>
#include <string>

namespace korvane::camera {

// A camera as detection found it: what libgphoto2 knows of its model, where it is plugged in, and
// the UUID of the device there (see camera_identity.h) when the machine tells it.
struct DetectedCamera {
  CameraAbilities abilities{};
  std::string port;
  std::optional<std::string> uuid;
  // Where the card is mounted on this machine, learn of new files from the kernel; off, such a
  // card is listed again from time to time like a camera without events.
  bool kernelNotices = true;
};

}  // namespace korvane::camera
