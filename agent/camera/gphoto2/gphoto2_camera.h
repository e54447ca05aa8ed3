#pragma once

#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-context.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/camera/gphoto2/camera_mailbox.h"
#include "agent/camera/gphoto2/camera_session.h"
#include "agent/camera/gphoto2/detected_camera.h"
#include "agent/camera/gphoto2/download_requests.h"
#include "agent/camera/gphoto2/session_listener.h"
#include "agent/camera/gphoto2/transfer_claims.h"
#include "agent/thread_affinity.h"

namespace korvane::camera {

// One camera that libgphoto2 drives, as the agent sees it. The object belongs to the main thread
// and never blocks it: its CameraSession does the camera's I/O on a worker of its own, and the
// BatchedSync of that session makes downloads durable on another; both post plain values back
// through the mailbox. Destroying the object gives the session up without waiting for it (a
// worker stuck in camera I/O ends on its own, later) and answers every download that was not
// finished with an error.
class Gphoto2Camera : public CameraDevice,
                      public SessionListener,
                      public std::enable_shared_from_this<Gphoto2Camera> {
 public:
  static std::shared_ptr<Gphoto2Camera> create(std::shared_ptr<CameraMailbox> mailbox,
                                               DetectedCamera detected);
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

 private:
  Gphoto2Camera(std::shared_ptr<CameraMailbox> mailbox, const DetectedCamera& detected);

  // Notices from the session, on the main thread.
  void deliverSessionOpened(std::optional<CameraError> error) override;
  void deliverCatalog(std::vector<CameraItemRef> items) override;
  void deliverAddedItems(std::vector<CameraItemRef> items) override;
  void deliverSessionClosed(std::optional<CameraError> error) override;

  const ThreadAffinity thread_;
  const std::shared_ptr<CameraMailbox> mailbox_;
  std::optional<std::string> name_;
  std::optional<std::string> uuid_;
  std::string port_;
  std::optional<std::vector<CameraItemRef>> mediaFiles_;
  const std::shared_ptr<DownloadRequests> requests_;
  const std::shared_ptr<TransferClaims> claims_;
  bool sessionRequested_ = false;
  std::shared_ptr<CameraSession> session_;
};

}  // namespace korvane::camera
