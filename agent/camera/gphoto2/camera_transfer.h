#pragma once

#include <gphoto2/gphoto2-camera.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent/camera/camera_item.h"
#include "agent/camera/gphoto2/batched_sync.h"
#include "agent/camera/gphoto2/gphoto2_library.h"

namespace korvane::camera {

// One file to copy from a camera into an inbox folder.
struct TransferRequest {
  std::uint64_t request;
  CameraItemRef file;
  std::filesystem::path directory;
};

// Streams `transfer.file` from the open camera into an unnamed file of its folder and checks that
// all of it landed. Where the card is mounted on this machine (`cardFile` is the file there), it
// also confirms that the file did not change on the card since it was listed or while it was
// copied, and copies it again when it did: a file still being written is never passed on as
// whole. Runs on the camera's session worker; stops early once `cancel` is set.
FinishedTransfer transferFile(::Camera* camera, Gphoto2Context& context,
                              const TransferRequest& transfer,
                              const std::optional<std::filesystem::path>& cardFile,
                              const std::atomic<bool>& cancel);

}  // namespace korvane::camera
