#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/camera/gphoto2/camera_mailbox.h"
#include "agent/camera/gphoto2/camera_transfer.h"
#include "agent/camera/gphoto2/download_requests.h"
#include "agent/camera/gphoto2/transfer_claims.h"
#include "agent/camera/inbox_file_writer.h"

namespace korvane::camera {

// Makes one camera's transferred files durable a batch at a time (one syncfs per file system for
// a batch, one fsync for a lone file), links each into place under a name no file held before,
// syncs the folders, and only then reports them. Runs a thread of its own, which holds the object
// and ends by itself once `finish` was called and what it holds is done: nobody waits for it.
// `handOver`, `setTransferring` and `finish` are called by the camera's session worker.
class BatchedSync : public std::enable_shared_from_this<BatchedSync> {
 public:
  static std::shared_ptr<BatchedSync> start(std::shared_ptr<CameraMailbox> mailbox,
                                            std::shared_ptr<DownloadRequests> requests,
                                            std::shared_ptr<TransferClaims> claims);

  // Queues a finished transfer; waits while too many wait to be made durable.
  void handOver(FinishedTransfer transfer);

  // Whether more transfers are under way: a batch is made durable once they pause.
  void setTransferring(bool transferring);

  // No more transfers come; the thread ends once it has dealt with those it holds.
  void finish();

 private:
  BatchedSync(std::shared_ptr<CameraMailbox> mailbox, std::shared_ptr<DownloadRequests> requests,
              std::shared_ptr<TransferClaims> claims);
  // A file system's part of a batch: how many of its files there are, one of their descriptors
  // (for syncfs), and why they could not be made durable.
  struct FileSystemSync {
    std::size_t files = 0;
    int fd = -1;
    std::optional<std::string> failure;
  };
  // For each folder, the outcomes (by index) of the files linked into it.
  using LinkedIn = std::map<std::filesystem::path, std::vector<std::size_t>>;

  void run();
  void syncBatch(std::deque<FinishedTransfer> batch);
  static std::map<dev_t, FileSystemSync> syncFileSystems(const std::deque<FinishedTransfer>& batch);
  static std::vector<DownloadOutcome> linkIntoPlace(
      std::deque<FinishedTransfer>& batch, const std::map<dev_t, FileSystemSync>& fileSystems,
      LinkedIn& linkedIn);
  static void syncFolders(const LinkedIn& linkedIn, std::vector<DownloadOutcome>& outcomes);
  void report(std::vector<DownloadOutcome> outcomes);

  const std::shared_ptr<CameraMailbox> mailbox_;
  const std::shared_ptr<DownloadRequests> requests_;  // only carried into posted tasks
  const std::shared_ptr<TransferClaims> claims_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<FinishedTransfer> waiting_;
  std::uint64_t waitingBytes_ = 0;
  std::chrono::steady_clock::time_point oldestWaiting_;
  bool transferring_ = false;
  bool finishing_ = false;
};

}  // namespace korvane::camera
