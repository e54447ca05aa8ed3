#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/camera/device_browser.h"
#include "agent/run_loop.h"

namespace korvane::camera {

struct Gphoto2BrowserOptions {
  // Ports to probe besides those libgphoto2's port drivers list, such as a virtual camera's.
  std::vector<std::string> extraPortPaths;
  // How often the attached devices are checked for a change that nothing announced.
  std::chrono::milliseconds redetectInterval{1000};
  // Learn of new files on a mounted card from the kernel; off, such a card is listed again from
  // time to time, as where the kernel cannot tell.
  bool kernelNotices = true;
};

// The device browser for local cameras that libgphoto2 drives: USB PTP/MTP cameras and
// mass-storage cameras or card readers mounted with a DCIM folder. Notices reach the delegate on
// `loop`; the browser and its devices belong to the thread that runs it.
std::unique_ptr<DeviceBrowser> makeGphoto2DeviceBrowser(RunLoop& loop,
                                                        Gphoto2BrowserOptions options = {});

}  // namespace korvane::camera
