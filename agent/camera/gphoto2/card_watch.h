#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::camera {

// The kernel's notices (inotify) of files finished on a card mounted on this machine: a file
// closed after writing or moved in, in any folder of the card's DCIM tree, folders made or moved
// in later included. A file still being written is not reported until its writer closes it.
// Owned and used by one camera's session worker.
class CardWatch {
 public:
  // A file that may be new: its folder as the camera names it ("/DCIM/100TEST") and its name.
  struct Candidate {
    std::string folder;
    std::string name;
    struct stat status;
  };

  // Watches the card mounted on `root`, or none where the kernel will not (no inotify, or too
  // many watches): then the camera is listed again from time to time instead.
  static std::unique_ptr<CardWatch> open(const std::filesystem::path& root, std::string& problem);
  ~CardWatch();
  CardWatch(const CardWatch&) = delete;
  CardWatch& operator=(const CardWatch&) = delete;

  // Readable when notices wait.
  int fd() const { return fd_; }

  // Reads the waiting notices; returns the regular files they name, and every file of a folder
  // that came (its files may have come before its watch did). After the kernel dropped notices
  // (its queue overflowed), every file of the tree. Returns none when the card cannot be watched
  // any more (a new folder could not be watched): then the caller lists it instead.
  std::optional<std::vector<Candidate>> collect();

  // Every regular file of the DCIM tree, watching every folder of it; none when a folder cannot
  // be watched.
  std::optional<std::vector<Candidate>> everyFile();

 private:
  CardWatch(std::filesystem::path root, int fd);
  bool watchRoot();
  bool watchTree(const std::string& folder, std::vector<Candidate>* files);
  void addFile(const std::string& folder, const std::string& name,
               std::vector<Candidate>& files) const;

  const std::filesystem::path root_;
  const int fd_;
  int rootWatch_ = -1;
  std::map<int, std::string> folders_;  // watch descriptor -> folder as the camera names it
};

}  // namespace korvane::camera
