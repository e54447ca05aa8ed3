/*
 * Passes the agent's calls on to a CameraSession and the session's notices on to the delegate. The
 * delegate pointer lives in requests_, which posted tasks share, so answers can still be delivered
 * after the camera is destroyed. Each download is entered there first and then handed to the
 * session under its id. The list of media files is filled by the catalog and extended by later
 * additions.
 */
#include "agent/camera/gphoto2/gphoto2_camera.h"

#include <utility>

namespace korvane::camera {

std::shared_ptr<Gphoto2Camera> Gphoto2Camera::create(std::shared_ptr<CameraMailbox> mailbox,
                                                     DetectedCamera detected) {
  // Built in two steps because the session is given a shared pointer to the camera, which exists
  // only once the constructor has returned. Both arguments are copied here since the session takes
  // them afterwards.
  std::shared_ptr<Gphoto2Camera> camera(new Gphoto2Camera(mailbox, detected));
  camera->session_ = CameraSession::start(std::move(mailbox), camera, camera->requests_,
                                          camera->claims_, std::move(detected));
  return camera;
}

Gphoto2Camera::Gphoto2Camera(std::shared_ptr<CameraMailbox> mailbox, const DetectedCamera& detected)
    : mailbox_(std::move(mailbox)),
      uuid_(detected.uuid),
      port_(detected.port),
      requests_(std::make_shared<DownloadRequests>()),
      claims_(std::make_shared<TransferClaims>()) {
  if (detected.abilities.model[0] != '\0') name_ = detected.abilities.model;
}

Gphoto2Camera::~Gphoto2Camera() {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  session_->abandon();
  // Requests that the session's sync thread will not report get their one completion now, after
  // those already posted.
  const auto stillReported = claims_->abandon();
  std::vector<DownloadOutcome> outcomes;
  for (const auto& [request, pending] : requests_->outstanding()) {
    // With 4, 5 and 6 outstanding and 5 still to be reported, errors go out for 4 and 6 only.
    if (stillReported.contains(request)) continue;
    outcomes.push_back({request, std::nullopt,
                        CameraError{"The camera was disconnected before the file was downloaded"}});
  }
  if (!outcomes.empty()) {
    // Captures the shared requests, not the camera, which is gone when the task runs.
    mailbox_->post([requests = requests_, outcomes = std::move(outcomes)] {
      for (const auto& outcome : outcomes) requests->finish(outcome);
    });
  }
}

void Gphoto2Camera::setDelegate(CameraDeviceDelegate* delegate) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  requests_->delegate = delegate;
}

void Gphoto2Camera::requestOpenSession() {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  // A session is opened once; a second request is answered by the first one's outcome.
  if (sessionRequested_) return;
  // Never set back, so this object does not open a session again after a failure or a close.
  sessionRequested_ = true;
  session_->openSession();
}

void Gphoto2Camera::requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                        CameraDeviceDownloadDelegate* delegate,
                                        std::optional<std::string> contextInfo) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  // Registered before the arguments are checked, so that even an unusable request has an id to be
  // answered under.
  const std::uint64_t request = requests_->add({file, options, delegate, std::move(contextInfo)});
  if (!file || !options.downloadsDirectoryURL) {
    mailbox_->post([requests = requests_, request] {
      requests->finish({request, std::nullopt, CameraError{"Nothing to download"}});
    });
    return;
  }
  session_->download({request, file, *options.downloadsDirectoryURL});
}

void Gphoto2Camera::runOnWorkerForTesting(std::function<void(::Camera*, ::GPContext*)> task) {
  session_->runForTesting(std::move(task));
}

void Gphoto2Camera::deliverSessionOpened(std::optional<CameraError> error) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  if (requests_->delegate != nullptr) requests_->delegate->deviceDidOpenSession(*this, error);
}

void Gphoto2Camera::deliverCatalog(std::vector<CameraItemRef> items) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  std::vector<CameraItemRef> files;
  for (auto& item : items) {
    if (item->isFile()) files.push_back(std::move(item));
  }
  // Stored before the delegate is told, so that it can read mediaFiles() from inside the call. Any
  // earlier list is replaced.
  mediaFiles_ = std::move(files);
  if (requests_->delegate != nullptr) {
    requests_->delegate->deviceDidBecomeReadyWithCompleteContentCatalog(*this);
  }
}

void Gphoto2Camera::deliverAddedItems(std::vector<CameraItemRef> items) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  // Items may arrive while no list exists yet; it then starts empty.
  if (!mediaFiles_) mediaFiles_.emplace();
  for (const auto& item : items) {
    // Copied rather than moved, because the delegate below receives the whole batch, including
    // items that are not files.
    if (item->isFile()) mediaFiles_->push_back(item);
  }
  if (requests_->delegate != nullptr) requests_->delegate->cameraDeviceDidAddItems(*this, items);
}

void Gphoto2Camera::deliverSessionClosed(std::optional<CameraError> error) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  if (requests_->delegate != nullptr) requests_->delegate->deviceDidCloseSession(*this, error);
}

}  // namespace korvane::camera
