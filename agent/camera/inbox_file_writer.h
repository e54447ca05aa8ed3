#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::camera {

// A file being written into an inbox folder. The bytes go to a temporary file that nobody else
// sees (an unnamed O_TMPFILE where the file system has it, else a hidden ".korvane-*.part"), and
// only `linkIntoPlace` gives it a name, one that no file held before: an existing file is never
// replaced. Dropped before that, it leaves nothing behind. Used by one thread at a time.
class InboxFileWriter {
 public:
  static std::unique_ptr<InboxFileWriter> open(const std::filesystem::path& directory,
                                               std::string& error);
  ~InboxFileWriter();
  InboxFileWriter(const InboxFileWriter&) = delete;
  InboxFileWriter& operator=(const InboxFileWriter&) = delete;

  int fd() const { return fd_; }

  bool write(const void* data, std::size_t size, std::string& error);

  // The length of what has landed in the file so far.
  std::optional<std::uint64_t> size() const;

  // Makes the content durable (fsync).
  bool flushToDisk(std::string& error);

  // Links the file into the folder under `safeFileName(cameraName)`, or "NAME-1.EXT",
  // "NAME-2.EXT", … when that name is taken. Returns the name it got.
  std::optional<std::string> linkIntoPlace(std::string_view cameraName, std::string& error);

  // Makes the folder's entries durable, after one or more files were linked into it.
  static bool syncDirectory(const std::filesystem::path& directory, std::string& error);

 private:
  InboxFileWriter(std::filesystem::path directory, int directoryFd, int fd, std::string tempName);

  bool linkAs(const std::string& name, int& linkErrno);

  std::filesystem::path directory_;
  int directoryFd_;
  int fd_;
  std::string tempName_;  // empty for an unnamed temporary file
  bool linked_ = false;
};

}  // namespace korvane::camera
