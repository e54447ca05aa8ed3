#include "agent/camera/gphoto2/camera_transfer.h"

#include <gphoto2/gphoto2-file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

// How often a file that changed while it was copied is copied again, and the pause before each
// new try (times the try's number), so that a writer that pauses has time to finish.
constexpr int mostCopies = 4;
constexpr auto pauseBeforeCopy = std::chrono::milliseconds(250);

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

// What tells whether a file on a mounted card changed: its size and modification time.
struct CardState {
  std::uint64_t size;
  timespec modified;
  bool operator==(const CardState& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<CardState> cardState(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return CardState{static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

}  // namespace

FinishedTransfer transferFile(::Camera* camera, Gphoto2Context& context,
                              const TransferRequest& transfer,
                              const std::optional<fs::path>& cardFile,
                              const std::atomic<bool>& cancel) {
  const std::string name = transfer.file->name.value_or("");
  const auto fail = [&](std::string message) {
    return FinishedTransfer{transfer.request, nullptr, name, transfer.directory,
                            errorWith(std::move(message))};
  };
  if (camera == nullptr) return fail("The camera has no open session");

  // As listed: a file that differs from this by the time it is copied changed since.
  std::optional<std::uint64_t> expected = transfer.file->size;
  if (!expected) {
    CameraFileInfo info{};
    if (gp_camera_file_get_info(camera, transfer.file->folder.c_str(), name.c_str(), &info,
                                context.get()) >= GP_OK &&
        (info.file.fields & GP_FILE_INFO_SIZE)) {
      expected = info.file.size;
    }
    context.clearError();
  }

  for (int copy = 1;; ++copy) {
    std::string problem;
    auto writer = InboxFileWriter::open(transfer.directory, problem);
    if (!writer) return fail(problem);
    const auto before = cardFile ? cardState(*cardFile) : std::nullopt;

    // The CameraFile closes the descriptor it was made from when freed: give it its own.
    const int fd = ::dup(writer->fd());
    CameraFile* file = nullptr;
    int result = fd < 0 ? GP_ERROR_NO_MEMORY : gp_file_new_from_fd(&file, fd);
    if (result < GP_OK && fd >= 0) ::close(fd);
    if (result >= GP_OK) {
      result = gp_camera_file_get(camera, transfer.file->folder.c_str(), name.c_str(),
                                  GP_FILE_TYPE_NORMAL, file, context.get());
      gp_file_free(file);
    }
    if (result < GP_OK) return fail(context.describe(result));

    const auto landed = writer->size();
    if (cardFile && before) {
      // The card is mounted here: what was copied is whole only if the file is as it was listed
      // and did not change while it was read.
      const auto after = cardState(*cardFile);
      const bool unchanged = after && *after == *before && (!expected || *expected == after->size);
      if (unchanged && landed == after->size) {
        return {transfer.request, std::move(writer), name, transfer.directory, std::nullopt};
      }
      if (!after) {
        return fail(shortTransferMessage(writer->fd(), name, landed.value_or(0), expected,
                                         transfer.directory));
      }
      if (unchanged || copy == mostCopies || cancel) {
        if (!unchanged) {
          FinishedTransfer changed =
              fail(name + " kept changing on the card while it was copied (" +
                   std::to_string(after->size) + " bytes now); is it still being written?");
          changed.changedOnCard = true;
          return changed;
        }
        return fail(shortTransferMessage(writer->fd(), name, landed.value_or(0), after->size,
                                         transfer.directory));
      }
      // Changed: copy what it holds now, once it has had a moment to settle.
      expected = after->size;
      writer.reset();
      std::this_thread::sleep_for(pauseBeforeCopy * copy);
      continue;
    }

    // A camera driver may report success although writes failed (a full disk) or reads failed (a
    // card pulled: libgphoto2's disk driver stops at the failed read and returns success): what
    // landed must be as long as the camera said the file is.
    if (!landed || (expected && *landed != *expected)) {
      return fail(shortTransferMessage(writer->fd(), name, landed.value_or(0), expected,
                                       transfer.directory));
    }
    return {transfer.request, std::move(writer), name, transfer.directory, std::nullopt};
  }
}

}  // namespace korvane::camera
