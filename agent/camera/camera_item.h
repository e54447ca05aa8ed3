#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvane::camera {

using Date = std::chrono::system_clock::time_point;

// One item on a camera: a file or a folder. Its name and dates are what the camera reports and
// each may be missing; they are outside input and never choose where anything lands on disk.
// Items are immutable values shared between the main thread and a camera's worker.
struct CameraItem {
  enum class Kind { file, folder };

  Kind kind = Kind::file;
  std::optional<std::string> name;
  std::optional<Date> creationDate;
  std::optional<Date> modificationDate;

  // The camera layer's own reference to the item (for libgphoto2, the folder on the camera that
  // holds it) and its size in bytes where known. The agent never looks at them.
  std::string folder;
  std::optional<std::uint64_t> size;

  bool isFile() const { return kind == Kind::file; }
};

using CameraItemRef = std::shared_ptr<const CameraItem>;

}  // namespace korvane::camera
