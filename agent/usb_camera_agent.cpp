/*
 * Turns the camera layer's notices into event lines and download requests. start() sets the
 * browser going; a camera it reports gets the agent as delegate and is asked to open a session,
 * and its complete catalogue then makes it ready. Files added by a ready camera are filtered by
 * extension and date and requested, and didDownloadFile reports each outcome. readyCameras_ and
 * sessionStartDate_ link these steps: the first decides whether a camera's files count, the second
 * how old they may be. The handlers share this state without a lock because they run on the owner
 * thread.
 */
#include "agent/usb_camera_agent.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/camera/inbox_folder.h"

namespace korvane {
namespace {

bool contains(const auto& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Takes what follows the last dot, so "a.b.JPG" gives "jpg"; "README" and "photo." both give an
// empty string. Only ASCII letters are lowered, whatever the locale.
std::string lowerCasedExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

// A directory already ending in '/' gets no second one: "/in/" and "a.jpg" give "/in/a.jpg".
std::string appendPathComponent(std::string directory, std::string_view component) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  directory += component;
  return directory;
}

// Marking ready, checking and dropping readiness all use this key, so a camera must yield the same
// one each time.
std::string cameraKey(const camera::Device& device) {
  if (auto uuid = device.UUIDString()) return *uuid;
  if (auto name = device.name()) return *name;
  return "cam";
}

std::string cameraDisplayName(const camera::Device& device) {
  return device.name().value_or("USB Camera");
}

std::string dayFolderName(camera::Date when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as "2024-01-05".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

// Members are initialised in the order the class declares them: platform_ must stay declared
// before sessionStartDate_, which calls its clock.
USBCameraAgent::USBCameraAgent(std::string outputDir, bool includeRaw, AgentPlatform platform)
    : platform_(std::move(platform)),
      sessionStartDate_(platform_.now()),
      outputDir_(std::move(outputDir)),
      includeRaw_(includeRaw) {}

USBCameraAgent::~USBCameraAgent() {
  // The devices may outlive the agent inside the camera layer; they must not call back into it.
  for (const auto& device : cameras_) {
    if (auto* camera = device->asCameraDevice()) camera->setDelegate(nullptr);
  }
  // browser_ is null when start() was never called.
  if (browser_) browser_->setDelegate(nullptr);
}

void USBCameraAgent::start() {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  browser_ = platform_.makeDeviceBrowser();
  // The delegate is set before the browser starts, so that no early notice is lost.
  browser_->setDelegate(this);
  browser_->setBrowsedDeviceTypeMask(browsedDeviceTypeMask);
  browser_->start();
  platform_.emit({{"event", "ready"}, {"output_dir", outputDir_}});
}

void USBCameraAgent::deviceBrowserDidAddDevice(camera::DeviceBrowser&,
                                               const std::shared_ptr<camera::Device>& device,
                                               bool) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  camera::CameraDevice* camera = device->asCameraDevice();
  // Devices that are not cameras are ignored here and on removal.
  if (camera == nullptr) return;
  camera->setDelegate(this);
  // The shared pointer keeps the device alive until the browser reports it gone.
  cameras_.push_back(device);
  platform_.emit({{"event", "camera_connected"}, {"name", cameraDisplayName(*device)}});
  camera->requestOpenSession();
}

void USBCameraAgent::deviceBrowserDidRemoveDevice(camera::DeviceBrowser&,
                                                  const std::shared_ptr<camera::Device>& device,
                                                  bool) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  if (device->asCameraDevice() == nullptr) return;
  const std::string name = cameraDisplayName(*device);
  std::erase(cameras_, device);
  dropReadiness(*device);
  platform_.emit({{"event", "camera_disconnected"}, {"name", name}});
}

// An open session does not make the camera ready; that waits for the complete catalogue. After a
// failure the camera stays in cameras_ and no new attempt is made here.
void USBCameraAgent::deviceDidOpenSession(camera::Device& device,
                                          const std::optional<camera::CameraError>& error) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  const std::string name = cameraDisplayName(device);
  if (error) {
    platform_.emit({{"event", "error"},
                    {"name", name},
                    {"message", error->localizedDescription.value_or("Failed to open session")}});
    return;
  }
  platform_.emit({{"event", "session_opened"}, {"name", name}});
}

// The camera stays in cameras_, but its new files are ignored until it reports a complete
// catalogue again.
void USBCameraAgent::deviceDidCloseSession(camera::Device& device,
                                           const std::optional<camera::CameraError>&) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  const std::string name = cameraDisplayName(device);
  dropReadiness(device);
  platform_.emit({{"event", "session_closed"}, {"name", name}});
}

// Leaves cameras_ alone; the browser's own removal notice takes the entry out. Dropping readiness
// in both places is harmless, since erasing an absent key does nothing.
void USBCameraAgent::didRemoveDevice(camera::Device& device) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  const std::string name = cameraDisplayName(device);
  dropReadiness(device);
  platform_.emit({{"event", "camera_disconnected"}, {"name", name}});
}

void USBCameraAgent::deviceDidBecomeReadyWithCompleteContentCatalog(camera::CameraDevice& camera) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  readyCameras_.insert(cameraKey(camera));
  // Moves the cutoff for new photos up to this moment. The date is shared by all cameras, so the
  // latest one to become ready sets it.
  sessionStartDate_ = platform_.now();
  const auto mediaFiles = camera.mediaFiles();
  const std::uint64_t existingCount = mediaFiles ? mediaFiles->size() : 0;
  platform_.emit({{"event", "camera_ready"},
                  {"name", cameraDisplayName(camera)},
                  {"existing_count", existingCount}});
}

// A camera without a UUID was made ready under its name or "cam"; it leaves by the same key, so
// closing or removing it really makes it not ready.
void USBCameraAgent::dropReadiness(const camera::Device& device) {
  readyCameras_.erase(cameraKey(device));
}

// "IMG_1.JPG" passes through imageExtensions, "IMG_1.NEF" only with includeRaw_; a file without a
// name or extension never does.
bool USBCameraAgent::shouldDownloadFile(const camera::CameraItem& file) const {
  if (!file.name) return false;
  const std::string extension = lowerCasedExtension(*file.name);
  if (extension.empty()) return false;
  if (contains(imageExtensions, extension)) return true;
  return includeRaw_ && contains(rawExtensions, extension);
}

void USBCameraAgent::cameraDeviceDidAddItems(camera::CameraDevice& camera,
                                             const std::vector<camera::CameraItemRef>& items) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  // Files announced while the catalogue is still being read were on the camera before, so they are
  // not downloaded.
  if (!readyCameras_.contains(cameraKey(camera))) return;

  // One folder serves the whole batch, chosen by today's date and not by each photo's own.
  const std::filesystem::path dayFolder =
      std::filesystem::path(outputDir_) / dayFolderName(platform_.now());
  // A failure shows in each download's own error line. A folder made here is saved before the
  // first photo in it can be reported saved.
  std::string ignoredProblem;
  camera::makeInboxFolder(dayFolder, ignoredProblem);
  std::error_code ignored;
  // With a session start of 12:00:00 and a lead of 120 seconds the cutoff is 11:58:00: a photo
  // dated 11:58:00 is taken, one dated 11:57:59 is skipped.
  const camera::Date cutoff = sessionStartDate_ - downloadCutoffLead;

  for (const auto& item : items) {
    if (!item || !item->isFile()) continue;
    if (!shouldDownloadFile(*item)) continue;
    // A file with neither date cannot be judged by age and is downloaded.
    const auto date = item->creationDate ? item->creationDate : item->modificationDate;
    if (date && *date < cutoff) continue;

    camera::DownloadOptions options;
    // Made absolute so that the path reported after the download does not depend on the working
    // directory.
    options.downloadsDirectoryURL = std::filesystem::absolute(dayFolder, ignored);
    options.overwrite = false;
    options.deleteAfterSuccessfulDownload = false;

    const std::string displayName = cameraDisplayName(camera);
    platform_.emit(
        {{"event", "downloading"}, {"camera", displayName}, {"filename", item->name.value_or("")}});
    // The display name travels as the context string because didDownloadFile is not told which
    // camera the file came from.
    camera.requestDownloadFile(item, options, this, displayName);
  }
}

void USBCameraAgent::didDownloadFile(const camera::CameraItemRef& file,
                                     const std::optional<camera::CameraError>& error,
                                     const camera::DownloadOptions& options,
                                     const std::optional<std::string>& contextInfo) {
  KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
  const std::string cameraName = contextInfo.value_or("USB Camera");
  const std::optional<std::string> cameraFileName = file ? file->name : std::nullopt;
  if (error) {
    platform_.emit({{"event", "download_error"},
                    {"camera", cameraName},
                    {"filename", cameraFileName.value_or("")},
                    {"message", error->localizedDescription.value_or("Download failed")}});
    return;
  }
  // The name it was saved under wins, as it may differ from the camera's own.
  const std::optional<std::string> savedName =
      options.savedFilename ? options.savedFilename : cameraFileName;
  std::string path;
  // Without a folder or a name the event still goes out, with an empty path.
  if (options.downloadsDirectoryURL && savedName && !savedName->empty()) {
    path = appendPathComponent(options.downloadsDirectoryURL->string(), *savedName);
  }
  platform_.emit({{"event", "downloaded"},
                  {"camera", cameraName},
                  {"filename", savedName.value_or("")},
                  {"path", path}});
}

}  // namespace korvane
