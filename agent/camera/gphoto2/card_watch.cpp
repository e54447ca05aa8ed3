/*
 * Turns the kernel's notices about one mounted card into a list of files that may be new. One
 * inotify descriptor carries a watch on the root, used to see a DCIM folder appear, and a watch on
 * each folder below, whose descriptor folders_ maps back to its path. open() sets these up, and
 * collect() then drains the queue. Both rely on watchTree(), which watches and lists in one pass.
 * Folder names are relative to the card, and root_ is put in front just for system calls.
 */
#include "agent/camera/gphoto2/card_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::camera {
namespace {

// IN_CREATE is needed for new subfolders; for a plain file collect() ignores it and waits for the
// close or the move.
constexpr std::uint32_t folderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
constexpr std::uint32_t rootEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool isDcim(const char* name) { return ::strcasecmp(name, "DCIM") == 0; }

// Names that libgphoto2's disk driver does not list either.
bool hidden(const std::string& name) { return name.empty() || name[0] == '.'; }

}  // namespace

std::unique_ptr<CardWatch> CardWatch::open(const std::filesystem::path& root,
                                           std::string& problem) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    problem = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<CardWatch> watch(new CardWatch(root, fd));
  // The object owns fd by now, so returning null here also closes it.
  if (!watch->watchRoot()) {
    problem = std::string("inotify on ") + root.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return watch;
}

CardWatch::CardWatch(std::filesystem::path root, int fd) : root_(std::move(root)), fd_(fd) {}

CardWatch::~CardWatch() { ::close(fd_); }

bool CardWatch::watchRoot() {
  rootWatch_ = ::inotify_add_watch(fd_, root_.c_str(), rootEvents);
  // The root is watched before it is scanned, so a DCIM folder made in between is not missed. The
  // scan's list is dropped: files already there at opening are not reported.
  return rootWatch_ >= 0 && everyFile().has_value();
}

// Watches `folder` and every folder below it; collects their files into `files` when given.
bool CardWatch::watchTree(const std::string& folder, std::vector<Candidate>* files) {
  const std::string path = root_.string() + folder;
  // The watch comes before the listing, so a file finished meanwhile is listed, noticed or both;
  // callers may therefore see duplicates. Watching the same folder again yields the same
  // descriptor, which makes a rescan harmless.
  const int watch = ::inotify_add_watch(fd_, path.c_str(), folderEvents | IN_DONT_FOLLOW);
  if (watch < 0) return errno == ENOENT || errno == ENOTDIR;  // gone again: nothing to watch
  folders_[watch] = folder;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return errno == ENOENT;
  // Gathered first and walked after closedir(), so deep trees do not hold one open directory per
  // level.
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      subfolders.push_back(name);
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in d_type, so the entry itself is asked, without following
      // links.
      struct stat status {};
      if (::fstatat(::dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(status.st_mode)) {
        subfolders.push_back(name);
      } else if (files != nullptr) {
        addFile(folder, name, *files);
      }
    } else if (files != nullptr) {
      addFile(folder, name, *files);
    }
  }
  ::closedir(directory);
  for (const auto& name : subfolders) {
    if (!watchTree(join(folder, name), files)) return false;
  }
  return true;
}

void CardWatch::addFile(const std::string& folder, const std::string& name,
                        std::vector<Candidate>& files) const {
  if (hidden(name)) return;
  Candidate candidate{folder, name, {}};
  const std::string path = root_.string() + join(folder, name);
  // Symbolic links fail the regular file test, and a file that has vanished since is skipped
  // silently.
  if (::lstat(path.c_str(), &candidate.status) != 0 || !S_ISREG(candidate.status.st_mode)) return;
  files.push_back(std::move(candidate));
}

std::optional<std::vector<CardWatch::Candidate>> CardWatch::collect() {
  std::vector<Candidate> files;
  bool overflowed = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // The descriptor does not block, so an empty queue ends the loop with EAGAIN.
    if (got <= 0) break;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // len counts the name's padding: "A.JPG" takes 16 bytes after the 16-byte header, so the
      // next event starts 32 bytes on.
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      // The kernel has removed this watch, for instance because the folder was deleted, and may
      // not be asked about it again.
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (event->wd == rootWatch_) {
        if ((event->mask & IN_ISDIR) && isDcim(name.c_str()) && !watchTree("/" + name, &files)) {
          return std::nullopt;
        }
        continue;
      }
      const auto folder = folders_.find(event->wd);
      if (folder == folders_.end()) continue;
      if (event->mask & IN_ISDIR) {
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) &&
            !watchTree(join(folder->second, name), &files)) {
          return std::nullopt;
        }
      } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        addFile(folder->second, name, files);
      }
    }
  }
  // The rescan covers what was gathered so far, so the partial list is discarded.
  if (overflowed) return everyFile();
  return files;
}

std::optional<std::vector<CardWatch::Candidate>> CardWatch::everyFile() {
  std::vector<Candidate> files;
  DIR* directory = ::opendir(root_.c_str());
  if (directory == nullptr) return std::nullopt;
  std::vector<std::string> dcim;
  while (const dirent* entry = ::readdir(directory)) {
    // A plain file of this name does no harm: IN_ONLYDIR makes its watch fail with ENOTDIR, which
    // watchTree() accepts. With no match the result is an empty list, not a failure.
    if (isDcim(entry->d_name)) dcim.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  for (const auto& name : dcim) {
    if (!watchTree("/" + name, &files)) return std::nullopt;
  }
  return files;
}

}  // namespace korvane::camera
