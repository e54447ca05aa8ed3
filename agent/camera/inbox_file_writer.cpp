#include "agent/camera/inbox_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/camera/safe_file_name.h"

namespace korvane::camera {
namespace {

std::string describe(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

constexpr unsigned mostNumberedNames = 100000;

}  // namespace

InboxFileWriter::InboxFileWriter(std::filesystem::path directory, int directoryFd, int fd,
                                 std::string tempName)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      fd_(fd),
      tempName_(std::move(tempName)) {}

std::unique_ptr<InboxFileWriter> InboxFileWriter::open(const std::filesystem::path& directory,
                                                       std::string& error) {
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    error = describe("Cannot open folder " + directory.string(), errno);
    return nullptr;
  }
  int fd = ::openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  std::string tempName;
  if (fd < 0) {
    // No unnamed temporary files on this file system: fall back to a hidden named one.
    std::string pattern = (directory / ".korvane-XXXXXX.part").string();
    fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // mkstemp makes it private; inbox files are plain 0644
      tempName = std::filesystem::path(pattern).filename().string();
    }
    if (fd < 0) {
      error = describe("Cannot create a file in " + directory.string(), errno);
      ::close(directoryFd);
      return nullptr;
    }
  }
  return std::unique_ptr<InboxFileWriter>(
      new InboxFileWriter(directory, directoryFd, fd, std::move(tempName)));
}

InboxFileWriter::~InboxFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!linked_ && !tempName_.empty()) ::unlinkat(directoryFd_, tempName_.c_str(), 0);
  ::close(directoryFd_);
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

bool InboxFileWriter::linkAs(const std::string& name, int& linkErrno) {
  int result;
  if (tempName_.empty()) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
    result = ::linkat(AT_FDCWD, procPath.c_str(), directoryFd_, name.c_str(), AT_SYMLINK_FOLLOW);
    if (result != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      result = ::linkat(fd_, "", directoryFd_, name.c_str(), AT_EMPTY_PATH);
    }
  } else {
    result = ::linkat(directoryFd_, tempName_.c_str(), directoryFd_, name.c_str(), 0);
  }
  linkErrno = result == 0 ? 0 : errno;
  return result == 0;
}

std::optional<std::string> InboxFileWriter::linkIntoPlace(std::string_view cameraName,
                                                          std::string& error) {
  const std::string safeName = safeFileName(cameraName);
  // Link, never rename: a name that already exists makes link() fail instead of being replaced.
  for (unsigned number = 0; number <= mostNumberedNames; ++number) {
    const std::string name = number == 0 ? safeName : numberedFileName(safeName, number);
    int linkErrno = 0;
    if (linkAs(name, linkErrno)) {
      linked_ = true;
      if (!tempName_.empty()) ::unlinkat(directoryFd_, tempName_.c_str(), 0);
      return name;
    }
    if (linkErrno != EEXIST) {
      error = describe("Cannot save " + name + " in " + directory_.string(), linkErrno);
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
