#pragma once

#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-context.h>
#include <gphoto2/gphoto2-port-info-list.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/camera/gphoto2/batched_sync.h"
#include "agent/camera/gphoto2/camera_mailbox.h"
#include "agent/camera/gphoto2/camera_transfer.h"
#include "agent/camera/gphoto2/card_watch.h"
#include "agent/camera/gphoto2/detected_camera.h"
#include "agent/camera/gphoto2/download_requests.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
#include "agent/camera/gphoto2/session_listener.h"
#include "agent/camera/gphoto2/transfer_claims.h"

namespace korvane::camera {

// One camera's session with libgphoto2, on a worker thread of its own that alone touches the
// camera's libgphoto2 handles: it opens the session (and opens it again, with a growing pause,
// after an error that may pass), lists the camera, follows it (the camera's events, the kernel's
// notices of a mounted card, or else a new listing from time to time) and streams downloads to
// disk, handing them to a BatchedSync. It posts plain values to the main run loop. The thread
// holds the object and ends by itself once `abandon` was called: the main thread never waits for
// it, since camera I/O may hang. `openSession`, `download`, `runForTesting` and `abandon` may be
// called from any thread and return at once.
class CameraSession : public std::enable_shared_from_this<CameraSession> {
 public:
  using TestTask = std::function<void(::Camera*, ::GPContext*)>;

  static std::shared_ptr<CameraSession> start(std::shared_ptr<CameraMailbox> mailbox,
                                              std::weak_ptr<SessionListener> owner,
                                              std::shared_ptr<DownloadRequests> requests,
                                              std::shared_ptr<TransferClaims> claims,
                                              DetectedCamera detected);
  ~CameraSession();
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  void openSession();
  void download(TransferRequest transfer);
  void runForTesting(TestTask task);
  // Stops the worker: it drops what it was doing as soon as libgphoto2 lets it, answers nothing
  // more, lets go of the camera and ends.
  void abandon();

 private:
  struct Seen {
    std::uint64_t size;
    std::int64_t modifiedNs;
    bool reported;
  };
  // How one session (or one try to open it) ended.
  struct SessionEnd {
    int result = GP_OK;
    std::string message;
    bool reportedOpen = false;  // reported open, so its end is reported as closed
  };

  CameraSession(std::shared_ptr<CameraMailbox> mailbox, std::weak_ptr<SessionListener> owner,
                std::shared_ptr<DownloadRequests> requests, std::shared_ptr<TransferClaims> claims,
                DetectedCamera detected);

  // Any thread: a command came, or the worker is to stop.
  void wakeWorker();

  // --- Worker thread ---
  void run();
  // Answers download requests until the session is asked for; false once stopped instead.
  bool awaitOpenRequest(Gphoto2Context& context);
  // Opens the session, reports it and its catalogue, and follows the camera until the session
  // ends or the worker is stopped.
  SessionEnd holdSession(Gphoto2Context& context);
  void reportCatalog(std::vector<CameraItemRef> items);
  void reportEnd(const SessionEnd& end, bool giveUp);
  // Waits out the pause before the session is opened again, answering requests meanwhile, and
  // doubles the next one.
  void pauseBeforeRetry(Gphoto2Context& context);
  int openCamera(Gphoto2Context& context, std::string& message);
  void releaseCamera();
  int follow(Gphoto2Context& context, std::string& message);
  int followEvents(Gphoto2Context& context, std::string& message);
  int followKernelNotices(Gphoto2Context& context);
  int followListing(Gphoto2Context& context, std::string& message);
  void handleEvent(Gphoto2Context& context, CameraEventType type, void* data);
  void reportCandidates(const std::vector<CardWatch::Candidate>& candidates);
  int listAll(Gphoto2Context& context, const std::string& folder,
              std::vector<CameraItemRef>& items);
  void remember(const std::vector<CameraItemRef>& items,
                std::vector<CameraItemRef>* unseen = nullptr);
  std::optional<Seen> seenOnCard(const CameraItem& item) const;
  std::optional<std::filesystem::path> cardFile(const CameraItem& item) const;
  bool serveCommands(Gphoto2Context& context);
  // Waits for a command, for the kernel's notices when watching a card, or until `until`.
  // Returns false once stopped.
  bool waitForWork(std::optional<std::chrono::steady_clock::time_point> until);
  bool stopping();
  void postToOwner(std::function<void(SessionListener&)> notice);

  const std::shared_ptr<CameraMailbox> mailbox_;
  const std::weak_ptr<SessionListener> owner_;
  const std::shared_ptr<DownloadRequests> requests_;  // only carried into posted tasks
  const DetectedCamera detected_;
  const std::optional<std::filesystem::path> cardRoot_;  // where a mass-storage card is mounted
  const std::shared_ptr<BatchedSync> sync_;
  const int wake_;  // eventfd: a command came or the session is to stop

  std::mutex mutex_;
  bool stopping_ = false;
  bool openRequested_ = false;
  std::deque<TransferRequest> downloads_;
  std::deque<TestTask> testTasks_;
  std::atomic<bool> cancel_{false};

  // Worker thread only.
  bool firstAttempt_ = true;
  bool catalogued_ = false;  // a catalogue was reported: files found on a later one are new
  std::chrono::steady_clock::duration retryPause_;
  ::Camera* camera_ = nullptr;
  GPPortInfoList* ports_ = nullptr;
  std::unique_ptr<CardWatch> cardWatch_;
  std::map<std::string, Seen> seen_;
};

}  // namespace korvane::camera
