#include "agent/camera/gphoto2/camera_session.h"

#include <gphoto2/gphoto2-filesys.h>
#include <gphoto2/gphoto2-list.h>
#include <gphoto2/gphoto2-result.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent/camera/gphoto2/camera_identity.h"

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one wait for camera events lasts; download requests wait at most this long to start.
constexpr auto eventWait = std::chrono::milliseconds(250);
// How often a camera followed by listing is listed again, and how soon a file that was new (or
// still growing) on the last listing is looked at again.
constexpr auto pollInterval = std::chrono::milliseconds(1000);
constexpr auto settleInterval = std::chrono::milliseconds(500);
// The pause before a session is opened again after an error that may pass; it doubles after each
// failed try, up to the longest.
constexpr auto firstRetry = std::chrono::milliseconds(500);
constexpr auto longestRetry = std::chrono::seconds(30);

bool isBusy(int result) {
  return result == GP_ERROR_IO_USB_CLAIM || result == GP_ERROR_CAMERA_BUSY ||
         result == GP_ERROR_IO_LOCK;
}

// Errors that trying again will not mend: the camera or its driver cannot do it, the device is
// gone, or the session was cancelled. Anything else (busy, timed out, an I/O error, a card that
// cannot be read for now) may pass.
bool willNotPass(int result) {
  switch (result) {
    case GP_ERROR_NOT_SUPPORTED:
    case GP_ERROR_MODEL_NOT_FOUND:
    case GP_ERROR_LIBRARY:
    case GP_ERROR_BAD_PARAMETERS:
    case GP_ERROR_UNKNOWN_PORT:
    case GP_ERROR_IO_SUPPORTED_SERIAL:
    case GP_ERROR_IO_SUPPORTED_USB:
    case GP_ERROR_IO_USB_FIND:
    case GP_ERROR_CANCEL:
      return true;
    default:
      return false;
  }
}

std::string joinCameraPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::optional<CameraError> errorWith(std::string text) {
  return CameraError{text.empty() ? std::nullopt : std::optional(std::move(text))};
}

std::string seconds(Clock::duration pause) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count() / 100;
  return tenths % 10 == 0 ? std::to_string(tenths / 10)
                          : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void describeFile(const CameraFileInfo& info, CameraItem& item) {
  if (info.file.fields & GP_FILE_INFO_SIZE) item.size = info.file.size;
  if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0) {
    item.modificationDate = std::chrono::system_clock::from_time_t(info.file.mtime);
  }
}

std::optional<fs::path> mountedCardRoot(const std::string& port) {
  constexpr std::string_view diskPrefix = "disk:";
  if (port.compare(0, diskPrefix.size(), diskPrefix) != 0) return std::nullopt;
  return fs::path(port.substr(diskPrefix.size()));
}

}  // namespace

std::shared_ptr<CameraSession> CameraSession::start(std::shared_ptr<CameraMailbox> mailbox,
                                                    std::weak_ptr<SessionListener> owner,
                                                    std::shared_ptr<DownloadRequests> requests,
                                                    std::shared_ptr<TransferClaims> claims,
                                                    DetectedCamera detected) {
  std::shared_ptr<CameraSession> session(new CameraSession(
      std::move(mailbox), std::move(owner), std::move(requests), claims, std::move(detected)));
  std::thread([session] { session->run(); }).detach();
  return session;
}

CameraSession::CameraSession(std::shared_ptr<CameraMailbox> mailbox,
                             std::weak_ptr<SessionListener> owner,
                             std::shared_ptr<DownloadRequests> requests,
                             std::shared_ptr<TransferClaims> claims, DetectedCamera detected)
    : mailbox_(std::move(mailbox)),
      owner_(std::move(owner)),
      requests_(std::move(requests)),
      detected_(std::move(detected)),
      cardRoot_(mountedCardRoot(detected_.port)),
      sync_(BatchedSync::start(mailbox_, requests_, std::move(claims))),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      retryPause_(firstRetry) {}

CameraSession::~CameraSession() {
  if (wake_ >= 0) ::close(wake_);
}

void CameraSession::openSession() {
  {
    std::lock_guard lock(mutex_);
    openRequested_ = true;
  }
  wakeWorker();
}

void CameraSession::download(TransferRequest transfer) {
  {
    std::lock_guard lock(mutex_);
    downloads_.push_back(std::move(transfer));
  }
  wakeWorker();
}

void CameraSession::runForTesting(TestTask task) {
  {
    std::lock_guard lock(mutex_);
    testTasks_.push_back(std::move(task));
  }
  wakeWorker();
}

void CameraSession::abandon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancel_ = true;
  wakeWorker();
}

void CameraSession::wakeWorker() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
}

// --- Worker thread ---

bool CameraSession::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void CameraSession::run() {
  Gphoto2Context context(&cancel_);
  if (awaitOpenRequest(context)) {
    while (!stopping()) {
      const SessionEnd end = holdSession(context);
      releaseCamera();
      if (stopping()) break;
      const bool giveUp = willNotPass(end.result);
      reportEnd(end, giveUp);
      if (giveUp) break;
      pauseBeforeRetry(context);
    }
  }
  releaseCamera();
  // Without a session the worker only answers download requests until it is stopped.
  while (serveCommands(context) && waitForWork(std::nullopt)) {
  }
  sync_->finish();
}

bool CameraSession::awaitOpenRequest(Gphoto2Context& context) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      if (openRequested_) return true;
    }
    // Nothing can be downloaded before the session is asked for: such requests are answered.
    if (!serveCommands(context) || !waitForWork(std::nullopt)) return false;
  }
}

CameraSession::SessionEnd CameraSession::holdSession(Gphoto2Context& context) {
  const bool first = std::exchange(firstAttempt_, false);
  SessionEnd end;
  end.result = openCamera(context, end.message);
  if (end.result < GP_OK) return end;
  // The first session is reported open as soon as the camera answers; one opened again only
  // once it could be listed, so that a reader sees "session_closed", then "session_opened" or
  // "error".
  const auto reportOpen = [this, &end] {
    postToOwner([](SessionListener& camera) { camera.deliverSessionOpened(std::nullopt); });
    end.reportedOpen = true;
  };
  if (first) reportOpen();
  // Watched before it is listed, so that no file closed in between goes unnoticed.
  if (cardRoot_ && detected_.kernelNotices) {
    std::string problem;
    cardWatch_ = CardWatch::open(*cardRoot_, problem);
  }
  std::vector<CameraItemRef> items;
  end.result = listAll(context, "/", items);
  if (end.result < GP_OK) {
    end.message = context.describe(end.result);
    return end;
  }
  if (!end.reportedOpen) reportOpen();
  reportCatalog(std::move(items));
  retryPause_ = firstRetry;
  end.result = follow(context, end.message);
  return end;
}

void CameraSession::reportCatalog(std::vector<CameraItemRef> items) {
  // Files that came while the session was closed are new, not part of the catalogue.
  std::vector<CameraItemRef> unseen;
  remember(items, catalogued_ ? &unseen : nullptr);
  catalogued_ = true;
  postToOwner([items = std::move(items)](SessionListener& camera) mutable {
    camera.deliverCatalog(std::move(items));
  });
  if (!unseen.empty()) {
    postToOwner([unseen = std::move(unseen)](SessionListener& camera) mutable {
      camera.deliverAddedItems(std::move(unseen));
    });
  }
}

void CameraSession::reportEnd(const SessionEnd& end, bool giveUp) {
  const std::string retry = giveUp ? "" : " (trying again in " + seconds(retryPause_) + " s)";
  const auto error = errorWith(end.message + retry);
  if (end.reportedOpen) {
    postToOwner([error](SessionListener& camera) { camera.deliverSessionClosed(error); });
  } else {
    postToOwner([error](SessionListener& camera) { camera.deliverSessionOpened(error); });
  }
}

void CameraSession::pauseBeforeRetry(Gphoto2Context& context) {
  // Downloads asked for meanwhile are answered; none can be made without a session.
  const auto until = Clock::now() + retryPause_;
  while (serveCommands(context) && Clock::now() < until && waitForWork(until)) {
  }
  retryPause_ = std::min<Clock::duration>(retryPause_ * 2, longestRetry);
}

int CameraSession::openCamera(Gphoto2Context& context, std::string& message) {
  int result;
  {
    std::lock_guard load(gphoto2LoadMutex());
    result = gp_port_info_list_new(&ports_);
    if (result >= GP_OK) result = gp_port_info_list_load(ports_);
    int index =
        result >= GP_OK ? gp_port_info_list_lookup_path(ports_, detected_.port.c_str()) : result;
    GPPortInfo info = nullptr;
    if (index >= GP_OK) result = gp_port_info_list_get_info(ports_, index, &info);
    if (index < GP_OK) result = index;
    if (result >= GP_OK) result = gp_camera_new(&camera_);
    if (result >= GP_OK) result = gp_camera_set_abilities(camera_, detected_.abilities);
    if (result >= GP_OK) result = gp_camera_set_port_info(camera_, info);
    if (result >= GP_OK) result = gp_camera_init(camera_, context.get());
  }
  if (result < GP_OK) {
    message = context.describe(result);
    if (isBusy(result)) {
      std::vector<ProcessHolding> holders;
      if (auto node = usbDeviceNode(detected_.port)) holders = processesHolding(*node, getpid());
      message = busyCameraMessage(message, holders);
    }
    releaseCamera();
  }
  return result;
}

// Lets go of the camera, so that it can be opened again.
void CameraSession::releaseCamera() {
  cardWatch_.reset();
  std::lock_guard load(gphoto2LoadMutex());
  if (camera_ != nullptr) {
    Gphoto2Context context;
    gp_camera_exit(camera_, context.get());
    gp_camera_unref(camera_);
    camera_ = nullptr;
  }
  if (ports_ != nullptr) {
    gp_port_info_list_free(ports_);
    ports_ = nullptr;
  }
}

// Follows the open session until it ends (returns why) or the session is stopped.
int CameraSession::follow(Gphoto2Context& context, std::string& message) {
  if (cardWatch_) {
    followKernelNotices(context);
    if (cardWatch_ || stopping()) return GP_OK;
  }
  if (cardRoot_) return followListing(context, message);
  return followEvents(context, message);
}

int CameraSession::followEvents(Gphoto2Context& context, std::string& message) {
  while (serveCommands(context)) {
    CameraEventType type = GP_EVENT_UNKNOWN;
    void* data = nullptr;
    const int result = gp_camera_wait_for_event(camera_, static_cast<int>(eventWait.count()), &type,
                                                &data, context.get());
    if (result == GP_ERROR_NOT_SUPPORTED) {
      // The camera cannot tell what changes: list it again from time to time instead.
      context.clearError();
      return followListing(context, message);
    }
    if (result < GP_OK && result != GP_ERROR_TIMEOUT) {
      message = context.describe(result);
      std::free(data);
      return result;
    }
    if (result >= GP_OK) handleEvent(context, type, data);
    std::free(data);
  }
  return GP_OK;
}

int CameraSession::followKernelNotices(Gphoto2Context& context) {
  while (serveCommands(context)) {
    if (!waitForWork(std::nullopt)) return GP_OK;
    auto files = cardWatch_->collect();
    if (!files) {
      // A new folder cannot be watched (too many watches): list the card instead.
      cardWatch_.reset();
      return GP_OK;
    }
    reportCandidates(*files);
  }
  return GP_OK;
}

void CameraSession::reportCandidates(const std::vector<CardWatch::Candidate>& candidates) {
  std::vector<CameraItemRef> added;
  for (const auto& candidate : candidates) {
    const std::string key = joinCameraPath(candidate.folder, candidate.name);
    const Seen now{static_cast<std::uint64_t>(candidate.status.st_size),
                   nanoseconds(candidate.status.st_mtim), true};
    const auto before = seen_.find(key);
    if (before != seen_.end() && before->second.reported && before->second.size == now.size &&
        before->second.modifiedNs == now.modifiedNs) {
      continue;  // told already, and unchanged since
    }
    seen_[key] = now;
    auto item = std::make_shared<CameraItem>();
    item->name = candidate.name;
    item->folder = candidate.folder;
    item->size = now.size;
    item->modificationDate = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(now.modifiedNs)));
    added.push_back(std::move(item));
  }
  if (added.empty()) return;
  // libgphoto2 keeps what it listed; forget it, so that it finds the new files.
  if (camera_ != nullptr) gp_filesystem_reset(camera_->fs);
  postToOwner([added = std::move(added)](SessionListener& camera) mutable {
    camera.deliverAddedItems(std::move(added));
  });
}

// Lists the camera afresh and reports the files that appeared since the last listing once their
// size held still between two listings. Every listing is a full one: a folder's modification
// time may not change when a file is added to it (it moves in 2-second steps on FAT).
int CameraSession::followListing(Gphoto2Context& context, std::string& message) {
  auto nextPoll = Clock::now() + pollInterval;
  while (serveCommands(context)) {
    if (Clock::now() < nextPoll) {
      if (!waitForWork(nextPoll)) return GP_OK;
      continue;
    }
    gp_filesystem_reset(camera_->fs);
    std::vector<CameraItemRef> items;
    const int result = listAll(context, "/", items);
    if (result < GP_OK) {
      message = context.describe(result);
      return result;
    }
    std::map<std::string, Seen> now;
    std::vector<CameraItemRef> added;
    bool settling = false;
    for (const auto& item : items) {
      if (!item->isFile()) continue;
      const std::string key = joinCameraPath(item->folder, *item->name);
      Seen entry = seenOnCard(*item).value_or(Seen{item->size.value_or(0), 0, false});
      entry.reported = false;
      const auto before = seen_.find(key);
      if (before != seen_.end()) {
        entry.reported = before->second.reported;
        if (!entry.reported && before->second.size == entry.size &&
            before->second.modifiedNs == entry.modifiedNs) {
          entry.reported = true;
          added.push_back(item);
        }
      }
      if (!entry.reported) settling = true;
      now[key] = entry;
    }
    seen_ = std::move(now);
    if (!added.empty()) {
      postToOwner([added = std::move(added)](SessionListener& camera) mutable {
        camera.deliverAddedItems(std::move(added));
      });
    }
    nextPoll = Clock::now() + (settling ? settleInterval : pollInterval);
  }
  return GP_OK;
}

void CameraSession::handleEvent(Gphoto2Context& context, CameraEventType type, void* data) {
  if (type != GP_EVENT_FILE_ADDED && type != GP_EVENT_FOLDER_ADDED) return;
  const auto* path = static_cast<const CameraFilePath*>(data);
  if (path == nullptr) return;
  auto item = std::make_shared<CameraItem>();
  item->name = path->name;
  item->folder = path->folder;
  if (type == GP_EVENT_FOLDER_ADDED) {
    item->kind = CameraItem::Kind::folder;
  } else {
    CameraFileInfo info{};
    if (gp_camera_file_get_info(camera_, path->folder, path->name, &info, context.get()) >= GP_OK) {
      describeFile(info, *item);
    }
    context.clearError();
    seen_[joinCameraPath(item->folder, *item->name)] = {item->size.value_or(0), 0, true};
  }
  postToOwner([items = std::vector<CameraItemRef>{item}](SessionListener& camera) mutable {
    camera.deliverAddedItems(std::move(items));
  });
}

int CameraSession::listAll(Gphoto2Context& context, const std::string& folder,
                           std::vector<CameraItemRef>& items) {
  CameraList* names = nullptr;
  gp_list_new(&names);
  int result = gp_camera_folder_list_files(camera_, folder.c_str(), names, context.get());
  const int fileCount = result >= GP_OK ? gp_list_count(names) : 0;
  for (int i = 0; i < fileCount; ++i) {
    const char* name = nullptr;
    if (gp_list_get_name(names, i, &name) < GP_OK || name == nullptr) continue;
    auto item = std::make_shared<CameraItem>();
    item->name = name;
    item->folder = folder;
    CameraFileInfo info{};
    if (gp_camera_file_get_info(camera_, folder.c_str(), name, &info, context.get()) >= GP_OK) {
      describeFile(info, *item);
    }
    items.push_back(std::move(item));
  }
  std::vector<std::string> folders;
  if (result >= GP_OK) {
    gp_list_reset(names);
    result = gp_camera_folder_list_folders(camera_, folder.c_str(), names, context.get());
    const int folderCount = result >= GP_OK ? gp_list_count(names) : 0;
    for (int i = 0; i < folderCount; ++i) {
      const char* name = nullptr;
      if (gp_list_get_name(names, i, &name) >= GP_OK && name != nullptr) folders.push_back(name);
    }
  }
  gp_list_free(names);
  for (const auto& name : folders) {
    if (result < GP_OK) break;
    result = listAll(context, joinCameraPath(folder, name), items);
  }
  return result;
}

// Notes the listed files as told; with `unseen`, collects those not seen before.
void CameraSession::remember(const std::vector<CameraItemRef>& items,
                             std::vector<CameraItemRef>* unseen) {
  std::map<std::string, Seen> now;
  for (const auto& item : items) {
    if (!item->isFile()) continue;
    const std::string key = joinCameraPath(item->folder, *item->name);
    Seen entry = seenOnCard(*item).value_or(Seen{item->size.value_or(0), 0, true});
    entry.reported = true;
    if (unseen != nullptr && !seen_.contains(key)) unseen->push_back(item);
    now[key] = entry;
  }
  seen_ = std::move(now);
}

// The size and time of a listed file where the card is mounted here, to the nanosecond.
std::optional<CameraSession::Seen> CameraSession::seenOnCard(const CameraItem& item) const {
  const auto file = cardFile(item);
  struct stat status {};
  if (!file || ::lstat(file->c_str(), &status) != 0) return std::nullopt;
  return Seen{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim), false};
}

// Where a file of a mounted card lies on this machine. The name is one the card's own folder
// listing gave, so the path stays inside the card; it is only looked at, never written.
std::optional<fs::path> CameraSession::cardFile(const CameraItem& item) const {
  if (!cardRoot_ || !item.name || item.name->find('/') != std::string::npos || *item.name == ".." ||
      *item.name == ".") {
    return std::nullopt;
  }
  return fs::path(cardRoot_->string() + joinCameraPath(item.folder, *item.name));
}

// Runs queued test tasks and downloads. Returns false once the session is to stop.
bool CameraSession::serveCommands(Gphoto2Context& context) {
  for (;;) {
    std::deque<TransferRequest> downloads;
    std::deque<TestTask> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      downloads.swap(downloads_);
      tasks.swap(testTasks_);
    }
    if (downloads.empty() && tasks.empty()) {
      sync_->setTransferring(false);
      return true;
    }
    sync_->setTransferring(true);
    for (auto& task : tasks) {
      if (camera_ != nullptr) task(camera_, context.get());
    }
    for (auto& download : downloads) {
      if (cancel_) return false;
      FinishedTransfer finished =
          transferFile(camera_, context, download, cardFile(*download.file), cancel_);
      // Changed while copied: the next notice or listing of it tells it again.
      if (finished.changedOnCard && download.file->name) {
        seen_.erase(joinCameraPath(download.file->folder, *download.file->name));
      }
      sync_->handOver(std::move(finished));
    }
  }
}

bool CameraSession::waitForWork(std::optional<Clock::time_point> until) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!downloads_.empty() || !testTasks_.empty()) return true;
  }
  pollfd fds[2] = {{wake_, POLLIN, 0}, {cardWatch_ ? cardWatch_->fd() : -1, POLLIN, 0}};
  int timeout = -1;
  if (until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }
  ::poll(fds, 2, timeout);
  if (fds[0].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof count);
  }
  return !stopping();
}

// Notices reach the camera only while the main thread still holds it.
void CameraSession::postToOwner(std::function<void(SessionListener&)> notice) {
  mailbox_->post([owner = owner_, notice = std::move(notice)] {
    if (auto camera = owner.lock()) notice(*camera);
  });
}

}  // namespace korvane::camera
