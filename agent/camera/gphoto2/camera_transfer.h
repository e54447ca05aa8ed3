#pragma once

#include <gphoto2/gphoto2-camera.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/camera/camera_device.h"
#include "agent/camera/camera_item.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
#include "agent/camera/inbox_file_writer.h"

namespace korvane::camera {

struct TransferRequest;
struct FinishedTransfer;

// Streams `transfer.file` from the open camera into an unnamed file of its folder and checks that
// all of it landed. Where the card is mounted on this machine (`cardFile` is the file there), it
// also confirms that the file did not change on the card since it was listed or while it was
// copied, and copies it again when it did: a file still being written is never passed on as
// whole. Runs on the camera's session worker; stops early once `cancel` is set.
FinishedTransfer transferFile(::Camera* camera, Gphoto2Context& context,
                              const TransferRequest& transfer,
                              const std::optional<std::filesystem::path>& cardFile,
                              const std::atomic<bool>& cancel);

// One file to copy from a camera into an inbox folder.
struct TransferRequest {
  std::uint64_t request;
  CameraItemRef file;
  std::filesystem::path directory;
};

// A transfer that ended: the file it wrote (unnamed yet), or why it failed.
struct FinishedTransfer {
  std::uint64_t request;
  std::unique_ptr<InboxFileWriter> writer;  // null when the transfer failed
  std::string cameraFileName;
  std::filesystem::path directory;
  std::optional<CameraError> error;
  bool changedOnCard = false;  // failed because the file changed on the card while copied
};

}  // namespace korvane::camera
