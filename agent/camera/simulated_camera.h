#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/camera/camera_device.h"
#include "agent/camera/device_browser.h"
#include "agent/run_loop.h"

namespace korvane::camera {

// A camera that tests drive by hand. Every notice it sends is posted to the run loop, as a real
// camera layer's worker would, and reaches the delegate when the loop runs. A successful download
// really writes the file into the requested folder and never replaces one there.
// Owned and driven by the main thread.
class SimulatedCamera : public CameraDevice, public std::enable_shared_from_this<SimulatedCamera> {
 public:
  struct PendingDownload {
    CameraItemRef file;
    DownloadOptions options;
    CameraDeviceDownloadDelegate* delegate;
    std::optional<std::string> contextInfo;
  };

  SimulatedCamera(RunLoop& loop, std::optional<std::string> name, std::optional<std::string> uuid);

  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> UUIDString() const override { return uuid_; }
  void setDelegate(CameraDeviceDelegate* delegate) override { delegate_ = delegate; }
  void requestOpenSession() override { ++sessionRequests_; }
  std::optional<std::vector<CameraItemRef>> mediaFiles() const override { return mediaFiles_; }
  void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                           CameraDeviceDownloadDelegate* delegate,
                           std::optional<std::string> contextInfo) override;

  CameraDeviceDelegate* delegate() const { return delegate_; }
  int sessionRequests() const { return sessionRequests_; }
  const std::vector<PendingDownload>& pendingDownloads() const { return pending_; }

  // The camera's side of things; each posts one notice.
  void openSession(std::optional<CameraError> error = std::nullopt);
  void closeSession(std::optional<CameraError> error = std::nullopt);
  void completeCatalog(std::optional<std::vector<CameraItemRef>> mediaFiles);
  void addItems(std::vector<CameraItemRef> items);
  void removeSelf();

  // Ends pending download `index`: writes `content` into the requested folder under the file's
  // name (numbered on a clash) and reports the saved name, or reports `error`. A write that fails
  // is reported as an error too.
  void finishDownload(std::size_t index, const std::string& content);
  void failDownload(std::size_t index, std::optional<CameraError> error);

 private:
  void post(std::function<void(CameraDeviceDelegate&)> notice);
  PendingDownload takePending(std::size_t index);
  void postCompletion(PendingDownload download, std::optional<CameraError> error);

  RunLoop& loop_;
  std::optional<std::string> name_;
  std::optional<std::string> uuid_;
  CameraDeviceDelegate* delegate_ = nullptr;
  int sessionRequests_ = 0;
  std::optional<std::vector<CameraItemRef>> mediaFiles_;
  std::vector<PendingDownload> pending_;
};

// A device of another kind (a scanner, say) that a browser may report.
class SimulatedDevice : public Device {
 public:
  explicit SimulatedDevice(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> UUIDString() const override { return std::nullopt; }

 private:
  std::optional<std::string> name_;
};

// A browser whose devices tests attach and detach by hand; reports go through the run loop.
// Owned by the main thread.
class SimulatedDeviceBrowser : public DeviceBrowser {
 public:
  explicit SimulatedDeviceBrowser(RunLoop& loop) : loop_(loop) {}

  void setDelegate(DeviceBrowserDelegate* delegate) override { delegate_ = delegate; }
  void setBrowsedDeviceTypeMask(std::uint32_t mask) override { mask_ = mask; }
  void start() override;

  bool started() const { return started_; }
  std::uint32_t browsedDeviceTypeMask() const { return mask_; }

  // Devices attached before `start` are reported when it is called.
  void attach(const std::shared_ptr<Device>& device);
  void detach(const std::shared_ptr<Device>& device);

 private:
  void report(const std::shared_ptr<Device>& device, bool added);

  RunLoop& loop_;
  DeviceBrowserDelegate* delegate_ = nullptr;
  std::uint32_t mask_ = 0;
  bool started_ = false;
  std::vector<std::shared_ptr<Device>> attached_;
};

// A file item as a camera would report it.
CameraItemRef makeFile(std::optional<std::string> name, std::optional<Date> creationDate = {},
                       std::optional<Date> modificationDate = {});
CameraItemRef makeFolder(std::optional<std::string> name);

}  // namespace korvane::camera
