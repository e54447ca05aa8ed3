#include "agent/camera/gphoto2/gphoto2_camera.h"

#include <gphoto2/gphoto2-file.h>
#include <gphoto2/gphoto2-filesys.h>
#include <gphoto2/gphoto2-list.h>
#include <gphoto2/gphoto2-port-info-list.h>
#include <gphoto2/gphoto2-result.h>
#include <gphoto2/gphoto2-widget.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "agent/camera/gphoto2/camera_identity.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
#include "agent/camera/inbox_file_writer.h"

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one wait for camera events lasts; download requests wait at most this long to start.
constexpr auto eventWait = std::chrono::milliseconds(250);
// How often a camera without events is listed again, and how soon a file that was still new (or
// still growing) on the last listing is looked at again.
constexpr auto pollInterval = std::chrono::milliseconds(1000);
constexpr auto settleInterval = std::chrono::milliseconds(500);
// Transferred files waiting to be made durable; each holds two descriptors.
constexpr std::size_t mostFilesAwaitingSync = 128;
// A batch is made durable once the transfers pause, or once it grows this large, or once its
// oldest file waited this long.
constexpr std::size_t batchFiles = 64;
constexpr std::uint64_t batchBytes = 64 * 1024 * 1024;
constexpr auto batchWait = std::chrono::milliseconds(200);

bool isBusy(int result) {
  return result == GP_ERROR_IO_USB_CLAIM || result == GP_ERROR_CAMERA_BUSY ||
         result == GP_ERROR_IO_LOCK;
}

std::string joinCameraPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::optional<CameraError> errorWith(std::string text) {
  return CameraError{text.empty() ? std::nullopt : std::optional(std::move(text))};
}

// Why a transfer fell short. The driver does not say, so the disk is blamed only when it has no
// room for the rest; otherwise the camera stopped sending, and telling the photographer to free
// disk space would send them the wrong way.
std::string shortTransferMessage(int fd, const std::string& name, std::uint64_t landed,
                                 std::optional<std::uint64_t> expected, const fs::path& directory) {
  const std::string counts =
      std::to_string(landed) + " of " + std::to_string(expected.value_or(0)) + " bytes of " + name;
  struct statvfs space {};
  const std::uint64_t missing = expected && *expected > landed ? *expected - landed : 0;
  const bool roomForTheRest =
      ::fstatvfs(fd, &space) == 0 &&
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize >= missing;
  if (expected && missing > 0 && roomForTheRest) {
    return "The camera stopped sending after " + counts + "; was it unplugged?";
  }
  return "Only " + counts + " reached " + directory.string() + "; is the disk full?";
}

}  // namespace

struct Gphoto2Camera::Listener {
  struct Request {
    CameraItemRef file;
    DownloadOptions options;
    CameraDeviceDownloadDelegate* delegate;
    std::optional<std::string> contextInfo;
  };
  struct Outcome {
    std::uint64_t request;
    std::optional<std::string> savedFilename;
    std::optional<CameraError> error;
  };

  // Main thread: completes a request once; a request whose agent is gone is dropped.
  void finish(const Outcome& outcome) {
    auto found = outstanding.find(outcome.request);
    if (found == outstanding.end()) return;
    Request request = std::move(found->second);
    outstanding.erase(found);
    if (delegate == nullptr || request.delegate == nullptr) return;
    if (!outcome.error) request.options.savedFilename = outcome.savedFilename;
    request.delegate->didDownloadFile(request.file, outcome.error, request.options,
                                      request.contextInfo);
  }

  CameraDeviceDelegate* delegate = nullptr;
  std::map<std::uint64_t, Request> outstanding;
};

class Gphoto2Camera::Worker {
 public:
  struct Download {
    std::uint64_t request;
    CameraItemRef file;
    fs::path directory;
  };

  Worker(RunLoop& loop, std::weak_ptr<Gphoto2Camera> owner, std::shared_ptr<Listener> listener,
         DetectedCamera detected)
      : loop_(loop),
        owner_(std::move(owner)),
        listener_(std::move(listener)),
        detected_(std::move(detected)) {
    thread_ = std::thread([this] { run(); });
    syncThread_ = std::thread([this] { syncLoop(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cancel_ = true;
    wake_.notify_all();
    thread_.join();
    {
      std::lock_guard lock(syncMutex_);
      syncStopping_ = true;
    }
    syncWake_.notify_all();
    syncThread_.join();
  }

  void openSession() {
    {
      std::lock_guard lock(mutex_);
      openRequested_ = true;
    }
    wake_.notify_all();
  }

  void download(Download download) {
    {
      std::lock_guard lock(mutex_);
      downloads_.push_back(std::move(download));
    }
    wake_.notify_all();
  }

  void runForTesting(std::function<void(::Camera*, ::GPContext*)> task) {
    {
      std::lock_guard lock(mutex_);
      testTasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

 private:
  struct Written {
    std::uint64_t request;
    std::unique_ptr<InboxFileWriter> writer;  // null when the transfer failed
    std::string cameraName;
    fs::path directory;
    std::optional<CameraError> error;
  };
  struct Seen {
    std::uint64_t size;
    bool reported;
  };

  // --- Worker thread ---

  void run() {
    Gphoto2Context context(&cancel_);
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || openRequested_; });
      if (stopping_) return;
    }
    if (openCamera(context)) watch(context);
    // Without a session the worker only answers download requests until it is stopped.
    while (serveCommands(context)) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !downloads_.empty() || !testTasks_.empty(); });
    }
    releaseCamera();
  }

  bool openCamera(Gphoto2Context& context) {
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
      std::string message = context.describe(result);
      if (isBusy(result)) {
        std::vector<ProcessHolding> holders;
        if (auto node = usbDeviceNode(detected_.port)) holders = processesHolding(*node, getpid());
        message = busyCameraMessage(message, holders);
      }
      releaseCamera();
      postToOwner([error = errorWith(message)](Gphoto2Camera& camera) {
        camera.deliverSessionOpened(error, std::nullopt);
      });
      return false;
    }

    std::optional<std::string> uuid;
    if (!detected_.uuid) {
      if (auto serial = ptpSerialNumber(context)) {
        uuid = stableCameraUUID(std::string("ptp:") + detected_.abilities.model + ":" + *serial);
      }
    }
    postToOwner([uuid](Gphoto2Camera& camera) { camera.deliverSessionOpened(std::nullopt, uuid); });

    std::vector<CameraItemRef> items;
    result = listAll(context, "/", items);
    if (result < GP_OK) {
      endSession(context.describe(result));
      return false;
    }
    for (const auto& item : items) {
      if (item->isFile()) seen_[joinCameraPath(item->folder, *item->name)] = {sizeOf(*item), true};
    }
    postToOwner([items = std::move(items)](Gphoto2Camera& camera) mutable {
      camera.deliverCatalog(std::move(items));
    });
    return true;
  }

  // The serial number a PTP camera reports in its device information, when it has one.
  std::optional<std::string> ptpSerialNumber(Gphoto2Context& context) {
    CameraWidget* widget = nullptr;
    if (gp_camera_get_single_config(camera_, "serialnumber", &widget, context.get()) < GP_OK) {
      context.clearError();
      return std::nullopt;
    }
    std::optional<std::string> serial;
    const char* value = nullptr;
    if (gp_widget_get_value(widget, &value) >= GP_OK && value != nullptr && value[0] != '\0') {
      serial = value;
    }
    gp_widget_free(widget);
    return serial;
  }

  // Follows the open session until it ends or the worker is stopped.
  void watch(Gphoto2Context& context) {
    bool hasEvents = true;
    auto nextPoll = Clock::now() + pollInterval;
    while (serveCommands(context)) {
      if (camera_ == nullptr) return;
      if (hasEvents) {
        CameraEventType type = GP_EVENT_UNKNOWN;
        void* data = nullptr;
        const int result = gp_camera_wait_for_event(camera_, static_cast<int>(eventWait.count()),
                                                    &type, &data, context.get());
        if (result == GP_ERROR_NOT_SUPPORTED) {
          // The camera cannot tell what changes (a mass-storage card): list it again instead.
          context.clearError();
          hasEvents = false;
          continue;
        }
        if (result < GP_OK && result != GP_ERROR_TIMEOUT) {
          if (result != GP_ERROR_CANCEL) endSession(context.describe(result));
          std::free(data);
          return;
        }
        if (result >= GP_OK) handleEvent(context, type, data);
        std::free(data);
      } else {
        {
          std::unique_lock lock(mutex_);
          wake_.wait_until(lock, nextPoll, [this] {
            return stopping_ || !downloads_.empty() || !testTasks_.empty();
          });
          if (stopping_) return;
        }
        if (Clock::now() < nextPoll) continue;
        const bool waiting = poll(context);
        if (camera_ == nullptr) return;
        nextPoll = Clock::now() + (waiting ? settleInterval : pollInterval);
      }
    }
  }

  void handleEvent(Gphoto2Context& context, CameraEventType type, void* data) {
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
      if (gp_camera_file_get_info(camera_, path->folder, path->name, &info, context.get()) >=
          GP_OK) {
        describeFile(info, *item);
      }
      context.clearError();
      seen_[joinCameraPath(item->folder, *item->name)] = {item->size.value_or(0), true};
    }
    postToOwner([items = std::vector<CameraItemRef>{item}](Gphoto2Camera& camera) mutable {
      camera.deliverAddedItems(std::move(items));
    });
  }

  // Lists the camera afresh and reports the files that appeared since the last listing once
  // their size held still between two listings. Returns whether a file is still settling.
  bool poll(Gphoto2Context& context) {
    // A mass-storage camera's folders are folders of this machine: while none of them changed
    // and no file is settling, a new listing would find nothing new.
    std::string signature = folderSignature();
    if (!signature.empty() && signature == folderSignature_ && !settling_) return false;
    folderSignature_ = std::move(signature);
    // libgphoto2 keeps what it listed; forget it, or nothing new would ever show up.
    gp_filesystem_reset(camera_->fs);
    std::vector<CameraItemRef> items;
    folders_.clear();
    const int result = listAll(context, "/", items);
    if (result < GP_OK) {
      endSession(context.describe(result));
      return false;
    }
    std::map<std::string, Seen> now;
    std::vector<CameraItemRef> added;
    bool settling = false;
    for (const auto& item : items) {
      if (!item->isFile()) continue;
      const std::string key = joinCameraPath(item->folder, *item->name);
      const std::uint64_t size = sizeOf(*item);
      const auto before = seen_.find(key);
      Seen entry{size, false};
      if (before != seen_.end()) {
        entry.reported = before->second.reported;
        if (!entry.reported && before->second.size == size) {
          entry.reported = true;
          added.push_back(item);
        }
      }
      if (!entry.reported) settling = true;
      now[key] = entry;
    }
    seen_ = std::move(now);
    settling_ = settling;
    if (!added.empty()) {
      postToOwner([added = std::move(added)](Gphoto2Camera& camera) mutable {
        camera.deliverAddedItems(std::move(added));
      });
    }
    return settling;
  }

  // The change times of the listed folders of a camera on a disk port, or "" for other cameras.
  std::string folderSignature() const {
    constexpr std::string_view diskPrefix = "disk:";
    if (detected_.port.compare(0, diskPrefix.size(), diskPrefix) != 0) return {};
    const std::string root = detected_.port.substr(diskPrefix.size());
    std::string signature;
    for (const auto& folder : folders_) {
      struct stat status {};
      if (::stat((root + folder).c_str(), &status) != 0) return "gone";
      signature += std::to_string(status.st_ino) + ":" + std::to_string(status.st_mtim.tv_sec) +
                   "." + std::to_string(status.st_mtim.tv_nsec) + ";";
    }
    return signature;
  }

  int listAll(Gphoto2Context& context, const std::string& folder,
              std::vector<CameraItemRef>& items) {
    folders_.push_back(folder);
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

  static void describeFile(const CameraFileInfo& info, CameraItem& item) {
    if (info.file.fields & GP_FILE_INFO_SIZE) item.size = info.file.size;
    if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0) {
      item.modificationDate = std::chrono::system_clock::from_time_t(info.file.mtime);
    }
  }

  static std::uint64_t sizeOf(const CameraItem& item) { return item.size.value_or(0); }

  // Runs queued test tasks and downloads. Returns false once the worker is to stop.
  bool serveCommands(Gphoto2Context& context) {
    for (;;) {
      std::deque<Download> downloads;
      std::deque<std::function<void(::Camera*, ::GPContext*)>> tasks;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        downloads.swap(downloads_);
        tasks.swap(testTasks_);
      }
      if (downloads.empty() && tasks.empty()) {
        setTransferring(false);
        return true;
      }
      setTransferring(true);
      for (auto& task : tasks) {
        if (camera_ != nullptr) task(camera_, context.get());
      }
      for (auto& download : downloads) {
        if (cancel_) {
          handOver({download.request, nullptr, "", download.directory,
                    errorWith("The camera was disconnected before the file was downloaded")});
          continue;
        }
        transfer(context, download);
      }
    }
  }

  // Streams one file from the camera into a hidden file of the target folder.
  void transfer(Gphoto2Context& context, const Download& download) {
    const std::string cameraName = download.file->name.value_or("");
    const auto fail = [&](std::string message) {
      handOver({download.request, nullptr, cameraName, download.directory,
                errorWith(std::move(message))});
    };
    if (camera_ == nullptr) return fail("The camera has no open session");
    std::string problem;
    auto writer = InboxFileWriter::open(download.directory, problem);
    if (!writer) return fail(problem);

    std::optional<std::uint64_t> expected = download.file->size;
    if (!expected) {
      CameraFileInfo info{};
      if (gp_camera_file_get_info(camera_, download.file->folder.c_str(), cameraName.c_str(), &info,
                                  context.get()) >= GP_OK &&
          (info.file.fields & GP_FILE_INFO_SIZE)) {
        expected = info.file.size;
      }
      context.clearError();
    }

    // The CameraFile closes the descriptor it was made from when freed: give it its own.
    const int fd = ::dup(writer->fd());
    CameraFile* file = nullptr;
    int result = fd < 0 ? GP_ERROR_NO_MEMORY : gp_file_new_from_fd(&file, fd);
    if (result < GP_OK && fd >= 0) ::close(fd);
    if (result >= GP_OK) {
      result = gp_camera_file_get(camera_, download.file->folder.c_str(), cameraName.c_str(),
                                  GP_FILE_TYPE_NORMAL, file, context.get());
      gp_file_free(file);
    }
    if (result < GP_OK) return fail(context.describe(result));

    // A camera driver may report success although writes failed (a full disk) or reads failed (a
    // card pulled: libgphoto2's disk driver stops at the failed read and returns success): what
    // landed must be as long as the camera said the file is.
    const auto landed = writer->size();
    if (!landed || (expected && *landed != *expected)) {
      return fail(shortTransferMessage(writer->fd(), cameraName, landed.value_or(0), expected,
                                       download.directory));
    }
    handOver({download.request, std::move(writer), cameraName, download.directory, std::nullopt});
  }

  void handOver(Written written) {
    std::unique_lock lock(syncMutex_);
    syncRoom_.wait(lock, [this] { return written_.size() < mostFilesAwaitingSync; });
    if (written_.empty()) oldestWritten_ = Clock::now();
    if (written.writer) writtenBytes_ += written.writer->size().value_or(0);
    written_.push_back(std::move(written));
    lock.unlock();
    syncWake_.notify_all();
  }

  // Tells the sync thread whether more transfers are under way, so that it syncs what it has
  // once they pause rather than after every file.
  void setTransferring(bool transferring) {
    {
      std::lock_guard lock(syncMutex_);
      transferring_ = transferring;
    }
    syncWake_.notify_all();
  }

  void endSession(std::string message) {
    releaseCamera();
    postToOwner([error = errorWith(std::move(message))](Gphoto2Camera& camera) {
      camera.deliverSessionClosed(error);
    });
  }

  // Lets go of the camera, so that it can be opened again when it is plugged in again.
  void releaseCamera() {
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

  // Notices reach the camera only while the main thread still holds it.
  void postToOwner(std::function<void(Gphoto2Camera&)> notice) {
    loop_.post([owner = owner_, notice = std::move(notice)] {
      if (auto camera = owner.lock()) notice(*camera);
    });
  }

  // --- Sync thread ---

  static dev_t deviceOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_dev : 0;
  }

  // Makes transferred files durable, a whole batch at a time, links each into place under a name
  // no file held before, and only then reports them.
  void syncLoop() {
    for (;;) {
      std::deque<Written> batch;
      {
        std::unique_lock lock(syncMutex_);
        const auto ripe = [this] {
          return syncStopping_ ||
                 (!written_.empty() &&
                  (!transferring_ || written_.size() >= batchFiles || writtenBytes_ >= batchBytes));
        };
        while (!ripe()) {
          if (written_.empty()) {
            syncWake_.wait(lock);
          } else if (syncWake_.wait_until(lock, oldestWritten_ + batchWait) ==
                     std::cv_status::timeout) {
            break;
          }
        }
        if (written_.empty()) return;
        batch.swap(written_);
        writtenBytes_ = 0;
      }
      syncRoom_.notify_all();

      std::vector<Listener::Outcome> outcomes;
      // One syncfs per file system makes a whole batch durable for the cost of one fsync; a lone
      // file gets its own fsync instead.
      struct FileSystemSync {
        std::size_t files = 0;
        int fd = -1;
        std::optional<std::string> failure;
      };
      std::map<dev_t, FileSystemSync> fileSystems;
      for (const auto& written : batch) {
        if (!written.writer) continue;
        auto& fileSystem = fileSystems[deviceOf(written.writer->fd())];
        ++fileSystem.files;
        fileSystem.fd = written.writer->fd();
      }
      for (auto& [device, fileSystem] : fileSystems) {
        if (fileSystem.files > 1 && ::syncfs(fileSystem.fd) != 0) {
          fileSystem.failure = std::string("Cannot save to the disk: ") + std::strerror(errno);
        }
      }
      std::map<fs::path, std::vector<std::size_t>> linkedIn;
      for (auto& written : batch) {
        Listener::Outcome outcome{written.request, std::nullopt, written.error};
        if (written.writer) {
          std::string problem;
          std::optional<std::string> saved;
          const auto& fileSystem = fileSystems[deviceOf(written.writer->fd())];
          bool durable = true;
          if (fileSystem.failure) {
            problem = *fileSystem.failure;
            durable = false;
          } else if (fileSystem.files == 1) {
            durable = written.writer->flushToDisk(problem);
          }
          if (durable) saved = written.writer->linkIntoPlace(written.cameraName, problem);
          written.writer.reset();
          if (saved) {
            outcome.savedFilename = saved;
            linkedIn[written.directory].push_back(outcomes.size());
          } else {
            outcome.error = errorWith(problem);
          }
        }
        outcomes.push_back(std::move(outcome));
      }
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
      loop_.post([listener = listener_, outcomes = std::move(outcomes)] {
        for (const auto& outcome : outcomes) listener->finish(outcome);
      });
    }
  }

  RunLoop& loop_;
  const std::weak_ptr<Gphoto2Camera> owner_;
  const std::shared_ptr<Listener> listener_;  // only carried into posted tasks
  const DetectedCamera detected_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool openRequested_ = false;
  std::deque<Download> downloads_;
  std::deque<std::function<void(::Camera*, ::GPContext*)>> testTasks_;
  std::atomic<bool> cancel_{false};

  std::mutex syncMutex_;
  std::condition_variable syncWake_;
  std::condition_variable syncRoom_;
  std::deque<Written> written_;
  std::uint64_t writtenBytes_ = 0;
  Clock::time_point oldestWritten_;
  bool transferring_ = false;
  bool syncStopping_ = false;

  // Worker thread only.
  ::Camera* camera_ = nullptr;
  GPPortInfoList* ports_ = nullptr;
  std::map<std::string, Seen> seen_;
  std::vector<std::string> folders_;  // as last listed
  std::string folderSignature_;
  bool settling_ = false;

  std::thread thread_;
  std::thread syncThread_;
};

std::shared_ptr<Gphoto2Camera> Gphoto2Camera::create(RunLoop& loop, DetectedCamera detected) {
  std::shared_ptr<Gphoto2Camera> camera(new Gphoto2Camera(loop, detected));
  camera->worker_ = std::make_unique<Worker>(loop, camera, camera->listener_, std::move(detected));
  return camera;
}

Gphoto2Camera::Gphoto2Camera(RunLoop& loop, DetectedCamera detected)
    : loop_(loop),
      uuid_(detected.uuid),
      port_(detected.port),
      listener_(std::make_shared<Listener>()) {
  if (detected.abilities.model[0] != '\0') name_ = detected.abilities.model;
}

Gphoto2Camera::~Gphoto2Camera() {
  worker_.reset();
  // Requests the worker never finished still get their one completion, after those it posted.
  if (!listener_->outstanding.empty()) {
    std::vector<Listener::Outcome> outcomes;
    for (const auto& [request, pending] : listener_->outstanding) {
      outcomes.push_back({request, std::nullopt,
                          errorWith("The camera was disconnected before the file was downloaded")});
    }
    loop_.post([listener = listener_, outcomes = std::move(outcomes)] {
      for (const auto& outcome : outcomes) listener->finish(outcome);
    });
  }
}

void Gphoto2Camera::setDelegate(CameraDeviceDelegate* delegate) { listener_->delegate = delegate; }

void Gphoto2Camera::requestOpenSession() {
  // A session is opened once; a second request is answered by the first one's outcome.
  if (sessionRequested_) return;
  sessionRequested_ = true;
  worker_->openSession();
}

void Gphoto2Camera::requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                        CameraDeviceDownloadDelegate* delegate,
                                        std::optional<std::string> contextInfo) {
  const std::uint64_t request = nextRequest_++;
  listener_->outstanding[request] = {file, options, delegate, std::move(contextInfo)};
  if (!file || !options.downloadsDirectoryURL) {
    loop_.post([listener = listener_, request] {
      listener->finish({request, std::nullopt, errorWith("Nothing to download")});
    });
    return;
  }
  worker_->download({request, file, *options.downloadsDirectoryURL});
}

void Gphoto2Camera::runOnWorkerForTesting(std::function<void(::Camera*, ::GPContext*)> task) {
  worker_->runForTesting(std::move(task));
}

void Gphoto2Camera::deliverSessionOpened(std::optional<CameraError> error,
                                         std::optional<std::string> uuid) {
  if (uuid && !uuid_) uuid_ = std::move(uuid);
  if (listener_->delegate != nullptr) listener_->delegate->deviceDidOpenSession(*this, error);
}

void Gphoto2Camera::deliverCatalog(std::vector<CameraItemRef> items) {
  std::vector<CameraItemRef> files;
  for (auto& item : items) {
    if (item->isFile()) files.push_back(std::move(item));
  }
  mediaFiles_ = std::move(files);
  if (listener_->delegate != nullptr) {
    listener_->delegate->deviceDidBecomeReadyWithCompleteContentCatalog(*this);
  }
}

void Gphoto2Camera::deliverAddedItems(std::vector<CameraItemRef> items) {
  if (!mediaFiles_) mediaFiles_.emplace();
  for (const auto& item : items) {
    if (item->isFile()) mediaFiles_->push_back(item);
  }
  if (listener_->delegate != nullptr) listener_->delegate->cameraDeviceDidAddItems(*this, items);
}

void Gphoto2Camera::deliverSessionClosed(std::optional<CameraError> error) {
  if (listener_->delegate != nullptr) listener_->delegate->deviceDidCloseSession(*this, error);
}

}  // namespace korvane::camera
