#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_item.h"

namespace korvane::camera {

// A failure reported by the camera layer; only its description is ever shown.
struct CameraError {
  std::optional<std::string> localizedDescription;
};

// What a download request asks for, and what its completion hands back. The camera layer saves
// the file inside `downloadsDirectoryURL`, never replaces an existing file there, never deletes
// anything on the camera, and reports the name it saved under in `savedFilename`.
struct DownloadOptions {
  std::optional<std::filesystem::path> downloadsDirectoryURL;  // an absolute directory
  bool overwrite = false;
  bool deleteAfterSuccessfulDownload = false;
  std::optional<std::string> savedFilename;  // set by the camera layer on success
};

class Device;
class CameraDevice;

// The device's own notices. Every call arrives on the main thread's run loop, one at a time.
class CameraDeviceDelegate {
 public:
  virtual ~CameraDeviceDelegate() = default;

  virtual void deviceDidOpenSession(Device& device, const std::optional<CameraError>& error) = 0;
  virtual void deviceDidCloseSession(Device& device, const std::optional<CameraError>& error) = 0;
  virtual void didRemoveDevice(Device& device) = 0;
  virtual void deviceDidBecomeReadyWithCompleteContentCatalog(CameraDevice& camera) = 0;
  virtual void cameraDeviceDidAddItems(CameraDevice& camera,
                                       const std::vector<CameraItemRef>& items) = 0;

  // Notices the agent has no use for; a camera layer may send them all the same.
  virtual void cameraDeviceDidRemoveItems(CameraDevice&, const std::vector<CameraItemRef>&) {}
  virtual void cameraDeviceDidRenameItems(CameraDevice&, const std::vector<CameraItemRef>&) {}
  virtual void cameraDeviceDidChangeCapability(CameraDevice&) {}
};

// Receives the end of a download, on the main thread's run loop, once for each request.
class CameraDeviceDownloadDelegate {
 public:
  virtual ~CameraDeviceDownloadDelegate() = default;

  virtual void didDownloadFile(const CameraItemRef& file, const std::optional<CameraError>& error,
                               const DownloadOptions& options,
                               const std::optional<std::string>& contextInfo) = 0;
};

// A device that the browser reports. Devices are owned by the main thread; a camera layer that
// does blocking I/O does it on a worker of its own and posts the outcome to the main run loop.
class Device {
 public:
  virtual ~Device() = default;

  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> UUIDString() const = 0;

  // The kind test: the camera interface of this device, or null for any other kind.
  virtual CameraDevice* asCameraDevice() { return nullptr; }
};

class CameraDevice : public Device {
 public:
  CameraDevice* asCameraDevice() override { return this; }

  // The delegate must outlive the device's notices; null stops them.
  virtual void setDelegate(CameraDeviceDelegate* delegate) = 0;

  // Returns at once; answered once by `deviceDidOpenSession`.
  virtual void requestOpenSession() = 0;

  // The camera's media files as last listed, or none before the catalogue is known.
  virtual std::optional<std::vector<CameraItemRef>> mediaFiles() const = 0;

  // Returns at once; `delegate->didDownloadFile` is called once later with the same file, the
  // options handed back (with `savedFilename` on success) and `contextInfo` unchanged.
  virtual void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                   CameraDeviceDownloadDelegate* delegate,
                                   std::optional<std::string> contextInfo) = 0;
};

}  // namespace korvane::camera
