#pragma once

#include <cstdint>
#include <memory>

#include "agent/camera/camera_device.h"

namespace korvane::camera {

class DeviceBrowser;

// Receives devices as they come and go, on the main thread's run loop.
class DeviceBrowserDelegate {
 public:
  virtual ~DeviceBrowserDelegate() = default;

  virtual void deviceBrowserDidAddDevice(DeviceBrowser& browser,
                                         const std::shared_ptr<Device>& device,
                                         bool moreComing) = 0;
  virtual void deviceBrowserDidRemoveDevice(DeviceBrowser& browser,
                                            const std::shared_ptr<Device>& device,
                                            bool moreGoing) = 0;
};

// Reports devices attached to this machine. Owned by the main thread.
class DeviceBrowser {
 public:
  static constexpr std::uint32_t deviceTypeMaskCamera = 0x00000001;
  static constexpr std::uint32_t deviceLocationTypeMaskLocal = 0x00000100;

  virtual ~DeviceBrowser() = default;

  virtual void setDelegate(DeviceBrowserDelegate* delegate) = 0;
  virtual void setBrowsedDeviceTypeMask(std::uint32_t mask) = 0;

  // From now on every matching device, attached before or after, is reported.
  virtual void start() = 0;
};

}  // namespace korvane::camera
