#include "agent/camera/gphoto2/batched_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Transferred files waiting to be made durable; each holds two descriptors.
constexpr std::size_t mostFilesWaiting = 128;
// A batch is made durable once the transfers pause, or once it grows this large, or once its
// oldest file waited this long.
constexpr std::size_t batchFiles = 64;
constexpr std::uint64_t batchBytes = 64 * 1024 * 1024;
constexpr auto batchWait = std::chrono::milliseconds(200);

dev_t deviceOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_dev : 0;
}

std::optional<CameraError> errorWith(std::string text) {
  return CameraError{text.empty() ? std::nullopt : std::optional(std::move(text))};
}

}  // namespace

std::shared_ptr<BatchedSync> BatchedSync::start(std::shared_ptr<CameraMailbox> mailbox,
                                                std::shared_ptr<DownloadRequests> requests,
                                                std::shared_ptr<TransferClaims> claims) {
  std::shared_ptr<BatchedSync> sync(
      new BatchedSync(std::move(mailbox), std::move(requests), std::move(claims)));
  std::thread([sync] { sync->run(); }).detach();
  return sync;
}

BatchedSync::BatchedSync(std::shared_ptr<CameraMailbox> mailbox,
                         std::shared_ptr<DownloadRequests> requests,
                         std::shared_ptr<TransferClaims> claims)
    : mailbox_(std::move(mailbox)), requests_(std::move(requests)), claims_(std::move(claims)) {}

void BatchedSync::handOver(FinishedTransfer transfer) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return waiting_.size() < mostFilesWaiting; });
  if (waiting_.empty()) oldestWaiting_ = Clock::now();
  if (transfer.writer) waitingBytes_ += transfer.writer->size().value_or(0);
  waiting_.push_back(std::move(transfer));
  lock.unlock();
  wake_.notify_all();
}

void BatchedSync::setTransferring(bool transferring) {
  {
    std::lock_guard lock(mutex_);
    transferring_ = transferring;
  }
  wake_.notify_all();
}

void BatchedSync::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
}

void BatchedSync::run() {
  for (;;) {
    std::deque<FinishedTransfer> batch;
    {
      std::unique_lock lock(mutex_);
      const auto ripe = [this] {
        return finishing_ ||
               (!waiting_.empty() &&
                (!transferring_ || waiting_.size() >= batchFiles || waitingBytes_ >= batchBytes));
      };
      while (!ripe()) {
        if (waiting_.empty()) {
          wake_.wait(lock);
        } else if (wake_.wait_until(lock, oldestWaiting_ + batchWait) == std::cv_status::timeout) {
          break;
        }
      }
      if (waiting_.empty()) return;
      batch.swap(waiting_);
      waitingBytes_ = 0;
    }
    room_.notify_all();
    syncBatch(std::move(batch));
  }
}

void BatchedSync::syncBatch(std::deque<FinishedTransfer> batch) {
  // A transfer of a camera that was given up is answered already: drop it, file and all.
  std::erase_if(batch, [this](const FinishedTransfer& t) { return !claims_->claim(t.request); });
  auto fileSystems = syncFileSystems(batch);
  LinkedIn linkedIn;
  std::vector<DownloadOutcome> outcomes = linkIntoPlace(batch, fileSystems, linkedIn);
  syncFolders(linkedIn, outcomes);
  report(std::move(outcomes));
}

// One syncfs makes all of a batch's files on a file system durable; a lone file gets its own
// fsync when it is linked.
std::map<dev_t, BatchedSync::FileSystemSync> BatchedSync::syncFileSystems(
    const std::deque<FinishedTransfer>& batch) {
  std::map<dev_t, FileSystemSync> fileSystems;
  for (const auto& transfer : batch) {
    if (!transfer.writer) continue;
    auto& fileSystem = fileSystems[deviceOf(transfer.writer->fd())];
    ++fileSystem.files;
    fileSystem.fd = transfer.writer->fd();
  }
  for (auto& [device, fileSystem] : fileSystems) {
    if (fileSystem.files > 1 && ::syncfs(fileSystem.fd) != 0) {
      fileSystem.failure = std::string("Cannot save to the disk: ") + std::strerror(errno);
    }
  }
  return fileSystems;
}

// Gives each durable file its name; the outcomes are in the batch's order, and `linkedIn` notes
// which of them got a name in which folder.
std::vector<DownloadOutcome> BatchedSync::linkIntoPlace(
    std::deque<FinishedTransfer>& batch, const std::map<dev_t, FileSystemSync>& fileSystems,
    LinkedIn& linkedIn) {
  std::vector<DownloadOutcome> outcomes;
  for (auto& transfer : batch) {
    DownloadOutcome outcome{transfer.request, std::nullopt, transfer.error};
    if (transfer.writer) {
      std::string problem;
      std::optional<std::string> saved;
      const auto fileSystem = fileSystems.find(deviceOf(transfer.writer->fd()));
      bool durable = true;
      if (fileSystem == fileSystems.end() || fileSystem->second.files == 1) {
        durable = transfer.writer->flushToDisk(problem);
      } else if (fileSystem->second.failure) {
        problem = *fileSystem->second.failure;
        durable = false;
      }
      if (durable) saved = transfer.writer->linkIntoPlace(transfer.cameraFileName, problem);
      transfer.writer.reset();
      if (saved) {
        outcome.savedFilename = saved;
        linkedIn[transfer.directory].push_back(outcomes.size());
      } else {
        outcome.error = errorWith(problem);
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

void BatchedSync::syncFolders(const LinkedIn& linkedIn, std::vector<DownloadOutcome>& outcomes) {
  for (const auto& [directory, indexes] : linkedIn) {
    std::string problem;
    if (InboxFileWriter::syncDirectory(directory, problem)) continue;
    // Not durable after all: take the names back rather than report them saved.
    for (std::size_t index : indexes) {
      std::error_code ignored;
      fs::remove(directory / *outcomes[index].savedFilename, ignored);
      outcomes[index].savedFilename.reset();
      outcomes[index].error = errorWith(problem);
    }
  }
}

void BatchedSync::report(std::vector<DownloadOutcome> outcomes) {
  std::vector<std::uint64_t> reported;
  for (const auto& outcome : outcomes) reported.push_back(outcome.request);
  mailbox_->post([requests = requests_, outcomes = std::move(outcomes)] {
    for (const auto& outcome : outcomes) requests->finish(outcome);
  });
  // Released only once posted: an error for them posted later comes too late to count.
  for (std::uint64_t request : reported) claims_->release(request);
}

}  // namespace korvane::camera
