#include "agent/camera/inbox_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/camera/safe_file_name.h"

namespace korvane::camera {
namespace {

std::string describe(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

constexpr unsigned mostNumberedNames = 100000;
constexpr std::string_view temporaryPrefix = ".korvane-";
constexpr std::string_view temporarySuffix = ".part";
constexpr std::size_t temporaryRandomLength = 6;  // the XXXXXX of mkostemps
constexpr int mostTemporaryAttempts = 16;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder is still the file open as `fd`.
bool nameHolds(int directoryFd, const char* name, int fd) {
  struct stat byName {};
  struct stat byFd {};
  return ::fstatat(directoryFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

// The writers that hold a named temporary file, so that the end of the process can remove what
// they leave. Naming happens under the same lock, so a file is either named or removed.
struct WritersInFlight {
  std::mutex mutex;
  std::set<const InboxFileWriter*> writers;
  bool discarded = false;
};

WritersInFlight& writersInFlight() {
  static WritersInFlight* inFlight = new WritersInFlight;  // outlives every thread
  return *inFlight;
}

// Folders whose stale temporaries this process has already removed, by device and inode.
bool firstVisit(int directoryFd) {
  struct stat status {};
  if (::fstat(directoryFd, &status) != 0) return false;
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>>* visited = new std::set<std::pair<dev_t, ino_t>>;
  std::lock_guard lock(mutex);
  return visited->insert({status.st_dev, status.st_ino}).second;
}

// Holds an advisory lock on a descriptor for as long as it lives.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

bool refusedByFileSystem(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL || code == EMLINK;
}

}  // namespace

InboxFileWriter::InboxFileWriter(std::filesystem::path directory, int directoryFd, int fd,
                                 std::string tempName, Naming naming)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      fd_(fd),
      tempName_(std::move(tempName)),
      naming_(naming) {
  if (!tempName_.empty()) {
    auto& inFlight = writersInFlight();
    std::lock_guard lock(inFlight.mutex);
    inFlight.writers.insert(this);
  }
}

std::unique_ptr<InboxFileWriter> InboxFileWriter::open(const std::filesystem::path& directory,
                                                       std::string& error, Naming firstNaming) {
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    error = describe("Cannot open folder " + directory.string(), errno);
    return nullptr;
  }
  // The first time this agent writes into a folder it clears what a killed agent left there.
  if (firstVisit(directoryFd)) removeStaleTemporaries(directoryFd);
  int fd = firstNaming == Naming::link
               ? ::openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)
               : -1;
  std::string tempName;
  if (fd < 0) {
    // No unnamed temporary files on this file system: a hidden named one, held locked for as
    // long as it is written, so that the next agent can tell it from one left by a killed agent.
    int problem = 0;
    for (int attempt = 0; attempt < mostTemporaryAttempts && fd < 0; ++attempt) {
      std::string pattern = std::string(temporaryPrefix) + "XXXXXX" + std::string(temporarySuffix);
      // mkostemps takes a path; the folder's descriptor keeps the name inside the folder.
      std::string path = (directory / pattern).string();
      fd = ::mkostemps(path.data(), static_cast<int>(temporarySuffix.size()), O_CLOEXEC);
      if (fd < 0) {
        problem = errno;
        break;
      }
      tempName = std::filesystem::path(path).filename().string();
      ::fchmod(fd, 0644);  // mkstemp makes it private; inbox files are plain 0644
      if (::flock(fd, LOCK_EX) == 0 && nameHolds(directoryFd, tempName.c_str(), fd)) break;
      // Another agent took it for a stale one between its making and its locking: again.
      ::close(fd);
      fd = -1;
      problem = EEXIST;
    }
    if (fd < 0) {
      error = describe("Cannot create a file in " + directory.string(), problem);
      ::close(directoryFd);
      return nullptr;
    }
  }
  return std::unique_ptr<InboxFileWriter>(
      new InboxFileWriter(directory, directoryFd, fd, std::move(tempName), firstNaming));
}

InboxFileWriter::~InboxFileWriter() {
  if (!tempName_.empty()) {
    auto& inFlight = writersInFlight();
    std::lock_guard lock(inFlight.mutex);
    inFlight.writers.erase(this);
    if (!linked_ && !inFlight.discarded) ::unlinkat(directoryFd_, tempName_.c_str(), 0);
  }
  if (fd_ >= 0) ::close(fd_);
  ::close(directoryFd_);
}

bool InboxFileWriter::isTemporaryName(std::string_view name) {
  if (name.size() != temporaryPrefix.size() + temporaryRandomLength + temporarySuffix.size() ||
      !name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix)) {
    return false;
  }
  const std::string_view random = name.substr(temporaryPrefix.size(), temporaryRandomLength);
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::size_t InboxFileWriter::removeStaleTemporaries(int directoryFd) {
  const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  std::size_t removed = 0;
  for (const auto& name : names) {
    const int fd = ::openat(directoryFd, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat status {};
    // A writer holds its temporary locked until it is named or removed: one that can be
    // locked has no writer left.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && nameHolds(directoryFd, name.c_str(), fd) &&
        ::unlinkat(directoryFd, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

void InboxFileWriter::discardTemporariesInFlight() {
  auto& inFlight = writersInFlight();
  // A writer naming its file on a drive that has stopped answering must not hold the exit.
  std::unique_lock lock(inFlight.mutex, std::try_to_lock);
  for (int attempt = 0; !lock.owns_lock(); ++attempt) {
    if (attempt == 50) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (lock.try_lock()) break;
  }
  for (const InboxFileWriter* writer : inFlight.writers) {
    if (!writer->linked_) ::unlinkat(writer->directoryFd_, writer->tempName_.c_str(), 0);
  }
  inFlight.discarded = true;
}

bool InboxFileWriter::write(const void* data, std::size_t size, std::string& error) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = describe("Cannot write to " + directory_.string(), errno);
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::optional<std::uint64_t> InboxFileWriter::size() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool InboxFileWriter::flushToDisk(std::string& error) {
  if (::fsync(fd_) != 0) {
    error = describe("Cannot save to " + directory_.string(), errno);
    return false;
  }
  return true;
}

InboxFileWriter::Outcome InboxFileWriter::nameAs(const std::string& name, int& problem) {
  const char* target = name.c_str();
  int result = -1;
  problem = 0;
  if (tempName_.empty()) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
    result = ::linkat(AT_FDCWD, procPath.c_str(), directoryFd_, target, AT_SYMLINK_FOLLOW);
    if (result != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      result = ::linkat(fd_, "", directoryFd_, target, AT_EMPTY_PATH);
    }
    if (result != 0) problem = errno;
  } else {
    const char* temporary = tempName_.c_str();
    switch (naming_) {
      case Naming::link:
        // Link, then unlink: a file that already holds the name is never replaced.
        result = ::linkat(directoryFd_, temporary, directoryFd_, target, 0);
        if (result == 0) {
          ::unlinkat(directoryFd_, temporary, 0);
        } else {
          problem = errno;
        }
        break;
      case Naming::renameNoReplace:
        result = ::renameat2(directoryFd_, temporary, directoryFd_, target, RENAME_NOREPLACE);
        if (result != 0) problem = errno;
        break;
      case Naming::checkThenRename: {
        // Every writer of ours, in this agent or another, names files in this folder one at a
        // time, so none can take the name between the look and the rename.
        FileLock folderLock(directoryFd_);
        struct stat existing {};
        if (::fstatat(directoryFd_, target, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
          problem = EEXIST;
        } else if (errno != ENOENT) {
          problem = errno;
        } else if ((result = ::renameat(directoryFd_, temporary, directoryFd_, target)) != 0) {
          problem = errno;
        }
        break;
      }
    }
  }
  if (result == 0) return Outcome::named;
  if (problem == EEXIST) return Outcome::taken;
  if (!tempName_.empty() && naming_ != Naming::checkThenRename && refusedByFileSystem(problem)) {
    return Outcome::refused;
  }
  return Outcome::failed;
}

std::optional<std::string> InboxFileWriter::linkIntoPlace(std::string_view cameraFileName,
                                                          std::string& error) {
  const std::string safeName = safeFileName(cameraFileName);
  auto& inFlight = writersInFlight();
  std::unique_lock lock(inFlight.mutex, std::defer_lock);
  if (!tempName_.empty()) {
    lock.lock();
    if (inFlight.discarded) {
      error = "Cannot save " + safeName + ": the agent is stopping";
      return std::nullopt;
    }
  }
  for (unsigned number = 0; number <= mostNumberedNames;) {
    const std::string name = number == 0 ? safeName : numberedFileName(safeName, number);
    int problem = 0;
    switch (nameAs(name, problem)) {
      case Outcome::named:
        linked_ = true;
        return name;
      case Outcome::taken:
        ++number;
        break;
      case Outcome::refused:
        // This file system does not offer that way: the next one, for the same name.
        naming_ = naming_ == Naming::link ? Naming::renameNoReplace : Naming::checkThenRename;
        break;
      case Outcome::failed:
        error = describe("Cannot save " + name + " in " + directory_.string(), problem);
        return std::nullopt;
    }
  }
  error = "Cannot save " + safeName + ": too many files of that name in " + directory_.string();
  return std::nullopt;
}

bool InboxFileWriter::syncDirectory(const std::filesystem::path& directory, std::string& error) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    error = describe("Cannot save the folder " + directory.string(), errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace korvane::camera
