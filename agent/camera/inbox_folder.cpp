/*
 * Creates a folder path and makes it last through a power cut. makeInboxFolder climbs from the
 * wanted folder to the nearest existing ancestor, collecting what is missing, then creates those
 * folders outermost first. After each mkdir, syncFolder runs fsync on the parent, since that is
 * where a new folder's entry is stored.
 */
#include "agent/camera/inbox_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane::camera {
namespace {

bool syncFolder(const std::filesystem::path& folder, std::string& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::fsync(fd) == 0) {
    ::close(fd);
    return true;
  }
  // Built before the close below, which could overwrite errno.
  error = "Cannot save the folder " + folder.string() + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace

bool makeInboxFolder(const std::filesystem::path& folder, std::string& error) {
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder.lexically_normal();
  // A trailing slash leaves an empty last component: "a/b/" is cut to "a/b" here, or the same
  // folder would be collected twice.
  if (!at.has_filename() && at.has_parent_path()) at = at.parent_path();
  struct stat status {};
  while (!at.empty()) {
    if (::stat(at.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) break;
      error = "Cannot make the folder " + folder.string() + ": " + at.string() +
              " is not a folder (" + std::strerror(ENOTDIR) + ")";
      return false;
    }
    if (errno != ENOENT) {
      error = "Cannot make the folder " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
    missing.push_back(at);
    // The climb ends at the first part of a relative path ("a" has no parent) or at the root,
    // which is its own parent.
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile, who saves it
      error = "Cannot make the folder " + made->string() + ": " + std::strerror(errno);
      return false;
    }
    const std::filesystem::path parent =
        made->has_parent_path() ? made->parent_path() : std::filesystem::path(".");
    if (!syncFolder(parent, error)) return false;
  }
  return true;
}

}  // namespace korvane::camera
