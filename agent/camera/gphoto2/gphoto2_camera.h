#pragma once

#include <gphoto2/gphoto2-abilities-list.h>
#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-context.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/run_loop.h"

namespace korvane::camera {

// A camera as detection found it: what libgphoto2 knows of its model, where it is plugged in, and
// the serial-derived UUID when the port tells it.
struct DetectedCamera {
  CameraAbilities abilities{};
  std::string port;
  std::optional<std::string> uuid;
};

// One camera that libgphoto2 drives. The object itself belongs to the main thread; a worker thread
// of its own opens the session and alone touches the camera's libgphoto2 handles, lists it, waits
// for its events (or re-lists it where it has none) and streams downloads to disk, and a second
// thread makes finished downloads durable before they are reported. Both post plain values to the
// main run loop. Destroying the object stops and joins them.
class Gphoto2Camera : public CameraDevice, public std::enable_shared_from_this<Gphoto2Camera> {
 public:
  static std::shared_ptr<Gphoto2Camera> create(RunLoop& loop, DetectedCamera detected);
  ~Gphoto2Camera() override;
  Gphoto2Camera(const Gphoto2Camera&) = delete;
  Gphoto2Camera& operator=(const Gphoto2Camera&) = delete;

  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> UUIDString() const override { return uuid_; }
  void setDelegate(CameraDeviceDelegate* delegate) override;
  void requestOpenSession() override;
  std::optional<std::vector<CameraItemRef>> mediaFiles() const override { return mediaFiles_; }
  void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                           CameraDeviceDownloadDelegate* delegate,
                           std::optional<std::string> contextInfo) override;

  const std::string& port() const { return port_; }

  // Runs `task` on the worker with the open camera's handles, between two waits for events. For
  // tests that drive a virtual camera through the session that the camera layer holds.
  void runOnWorkerForTesting(std::function<void(::Camera*, ::GPContext*)> task);

  class Worker;
  struct Listener;

 private:
  Gphoto2Camera(RunLoop& loop, DetectedCamera detected);

  void deliverSessionOpened(std::optional<CameraError> error, std::optional<std::string> uuid);
  void deliverCatalog(std::vector<CameraItemRef> items);
  void deliverAddedItems(std::vector<CameraItemRef> items);
  void deliverSessionClosed(std::optional<CameraError> error);

  RunLoop& loop_;
  std::optional<std::string> name_;
  std::optional<std::string> uuid_;
  std::string port_;
  std::optional<std::vector<CameraItemRef>> mediaFiles_;
  std::shared_ptr<Listener> listener_;
  std::uint64_t nextRequest_ = 1;
  bool sessionRequested_ = false;
  std::unique_ptr<Worker> worker_;
};

}  // namespace korvane::camera
