#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::camera {

// A file being written into an inbox folder. The bytes go to a temporary file that nobody else
// sees as a photo (an unnamed O_TMPFILE where the file system has it, else a hidden
// ".korvane-XXXXXX.part" that the writer holds locked), and only `linkIntoPlace` gives it a name,
// one that no file held before: an existing file is never replaced, and the name only ever shows
// the whole file. Dropped before that, it leaves nothing behind. Used by one thread at a time.
class InboxFileWriter {
 public:
  // How the finished file gets its name. Each way is tried only where the ones before it are
  // refused by the file system.
  enum class Naming {
    link,             // link() the file under the name: fails where the name exists
    renameNoReplace,  // renameat2(RENAME_NOREPLACE): FAT, exFAT and others without hard links
    checkThenRename,  // FUSE drivers that refuse both: rename while every writer of ours is
                      // kept out of the folder, after finding the name free
  };

  // `firstNaming` other than `link` makes a named temporary file and starts the naming there
  // (for tests of each way).
  static std::unique_ptr<InboxFileWriter> open(const std::filesystem::path& directory,
                                               std::string& error,
                                               Naming firstNaming = Naming::link);
  ~InboxFileWriter();
  InboxFileWriter(const InboxFileWriter&) = delete;
  InboxFileWriter& operator=(const InboxFileWriter&) = delete;

  int fd() const { return fd_; }

  bool write(const void* data, std::size_t size, std::string& error);

  // The length of what has landed in the file so far.
  std::optional<std::uint64_t> size() const;

  // Makes the content durable (fsync).
  bool flushToDisk(std::string& error);

  // Gives the file the name `safeFileName(cameraFileName)`, or "NAME-1.EXT", "NAME-2.EXT", … when
  // that name is taken. Returns the name it got.
  std::optional<std::string> linkIntoPlace(std::string_view cameraFileName, std::string& error);

  // The way the file got (or will try first for) its name.
  Naming naming() const { return naming_; }

  // Makes the folder's entries durable, after one or more files were linked into it.
  static bool syncDirectory(const std::filesystem::path& directory, std::string& error);

  // Whether `name` is one of our temporary file names.
  static bool isTemporaryName(std::string_view name);

  // Removes the temporary files of ours in the folder that no writer holds any more (left by an
  // agent that was killed). Returns how many it removed.
  static std::size_t removeStaleTemporaries(int directoryFd);

  // Removes the temporary files of every writer still open, and names no file from then on. For
  // the very end of the process, when writers stuck in camera I/O will not be waited for. May be
  // called from any thread.
  static void discardTemporariesInFlight();

 private:
  InboxFileWriter(std::filesystem::path directory, int directoryFd, int fd, std::string tempName,
                  Naming naming);

  enum class Outcome { named, taken, refused, failed };
  Outcome nameAs(const std::string& name, int& problem);

  std::filesystem::path directory_;
  int directoryFd_;
  int fd_;
  std::string tempName_;  // empty for an unnamed temporary file
  Naming naming_;
  bool linked_ = false;
};

}  // namespace korvane::camera
