#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/camera/device_browser.h"
#include "agent/event_stream.h"
#include "agent/thread_affinity.h"

namespace korvane {

// What the agent needs from the machine: a device browser, the time, and the event output.
struct AgentPlatform {
  std::function<std::unique_ptr<camera::DeviceBrowser>()> makeDeviceBrowser;
  std::function<camera::Date()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(const EventRecord&)> emit = emitEvent;
};

// Follows every local camera through its life and downloads the new still images of ready
// cameras into the day folder of the inbox, reporting each step as an event line. One instance
// per process; it lives on the main thread, where every notice of the camera layer reaches it.
class USBCameraAgent : public camera::DeviceBrowserDelegate,
                       public camera::CameraDeviceDelegate,
                       public camera::CameraDeviceDownloadDelegate {
 public:
  static constexpr std::uint32_t browsedDeviceTypeMask =
      camera::DeviceBrowser::deviceTypeMaskCamera |
      camera::DeviceBrowser::deviceLocationTypeMaskLocal;
  static constexpr auto downloadCutoffLead = std::chrono::seconds(120);
  // What the file filter compares a file's lower-cased extension with: image files are always
  // downloaded, RAW files only when asked for.
  static constexpr std::array<std::string_view, 5> imageExtensions = {"jpg", "jpeg", "png", "heic",
                                                                      "webp"};
  static constexpr std::array<std::string_view, 9> rawExtensions = {
      "nef", "nrw", "arw", "cr2", "cr3", "raf", "dng", "orf", "rw2"};

  USBCameraAgent(std::string outputDir, bool includeRaw, AgentPlatform platform);
  ~USBCameraAgent() override;
  USBCameraAgent(const USBCameraAgent&) = delete;
  USBCameraAgent& operator=(const USBCameraAgent&) = delete;

  // Creates and starts the device browser, then writes "ready".
  void start();

  void deviceBrowserDidAddDevice(camera::DeviceBrowser& browser,
                                 const std::shared_ptr<camera::Device>& device,
                                 bool moreComing) override;
  void deviceBrowserDidRemoveDevice(camera::DeviceBrowser& browser,
                                    const std::shared_ptr<camera::Device>& device,
                                    bool moreGoing) override;
  void deviceDidOpenSession(camera::Device& device,
                            const std::optional<camera::CameraError>& error) override;
  void deviceDidCloseSession(camera::Device& device,
                             const std::optional<camera::CameraError>& error) override;
  void didRemoveDevice(camera::Device& device) override;
  void deviceDidBecomeReadyWithCompleteContentCatalog(camera::CameraDevice& camera) override;
  bool shouldDownloadFile(const camera::CameraItem& file) const;
  void cameraDeviceDidAddItems(camera::CameraDevice& camera,
                               const std::vector<camera::CameraItemRef>& items) override;
  void didDownloadFile(const camera::CameraItemRef& file,
                       const std::optional<camera::CameraError>& error,
                       const camera::DownloadOptions& options,
                       const std::optional<std::string>& contextInfo) override;

  const camera::DeviceBrowser* browser() const { return browser_.get(); }
  const std::vector<std::shared_ptr<camera::Device>>& cameras() const { return cameras_; }
  const std::set<std::string>& readyCameras() const { return readyCameras_; }
  camera::Date sessionStartDate() const { return sessionStartDate_; }
  const std::string& outputDir() const { return outputDir_; }
  bool includeRaw() const { return includeRaw_; }

 private:
  void dropReadiness(const camera::Device& device);

  // Every handler runs on the main thread, which made the agent; debug builds check it.
  const ThreadAffinity thread_;
  AgentPlatform platform_;
  std::unique_ptr<camera::DeviceBrowser> browser_;
  std::vector<std::shared_ptr<camera::Device>> cameras_;
  std::set<std::string> readyCameras_;
  camera::Date sessionStartDate_;
  std::string outputDir_;
  bool includeRaw_;
};

// The key under which a camera is remembered as ready: its UUID, else its name, else "cam".
std::string cameraKey(const camera::Device& device);

// The name shown for a camera in event lines: its name, else "USB Camera".
std::string cameraDisplayName(const camera::Device& device);

// `directory` and `component` joined by exactly one separator; the component is taken as text.
std::string appendPathComponent(std::string directory, std::string_view component);

// The day folder's name for a moment: its local date as "yyyy-MM-dd" (Gregorian).
std::string dayFolderName(camera::Date when);

}  // namespace korvane
