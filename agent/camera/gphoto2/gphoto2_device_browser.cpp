#include "agent/camera/gphoto2/gphoto2_device_browser.h"

#include <fcntl.h>
#include <gphoto2/gphoto2-abilities-list.h>
#include <gphoto2/gphoto2-list.h>
#include <gphoto2/gphoto2-port-info-list.h>
#include <libudev.h>
#include <mntent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "agent/camera/gphoto2/camera_identity.h"
#include "agent/camera/gphoto2/gphoto2_camera.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
#include "agent/thread_affinity.h"

namespace korvane::camera {
namespace {

bool isLocal(GPPortType type) {
  return type == GP_PORT_USB || type == GP_PORT_DISK || type == GP_PORT_USB_DISK_DIRECT ||
         type == GP_PORT_USB_SCSI;
}

// The UUID of the device on `port`: every device attached at once has its own, even two slots of
// one card reader or two cameras without serial numbers.
std::optional<std::string> uuidForPort(const std::string& port, GPPortType type) {
  std::optional<std::string> identity;
  if (type == GP_PORT_USB) {
    identity = usbPortIdentity(port);
  } else if (type == GP_PORT_DISK) {
    identity = mountedFolderIdentity(port.substr(port.find(':') + 1));
  }
  // Else the port itself tells it apart from every other device attached now.
  return stableCameraUUID(identity.value_or("port:" + port));
}

bool isRemoteOrVirtual(const mntent& entry) {
  // Never touched, as libgphoto2's disk port leaves them alone: a stat there may hang or wake a
  // remote server or an automounter.
  static const char* const skipped[] = {
      "nfs",    "cifs",   "smbfs",  "afs",        "davfs", "autofs",  "proc",    "sysfs",
      "cgroup", "devpts", "mqueue", "securityfs", "fuse",  "tracefs", "debugfs", "gphotofs"};
  // A FUSE file system on a local device (exFAT cards, say) is looked at all the same.
  if (std::strstr(entry.mnt_type, "fuse") != nullptr) {
    return std::strncmp(entry.mnt_fsname, "/dev/", 5) != 0;
  }
  for (const char* word : skipped) {
    if (std::strstr(entry.mnt_type, word) != nullptr) return true;
  }
  return std::strstr(entry.mnt_opts, "automount") != nullptr;
}

void appendFolderNames(const char* folder, std::string& print) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      appendFolderNames(entry.path().c_str(), print);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) print += name + "\n";
}

// A cheap summary of what libgphoto2 could find: the USB devices present and the mounted volumes
// that hold a DCIM folder. Detection proper (port drivers loaded, every camera model probed)
// costs tens of milliseconds of CPU, so it runs only when this summary changes.
std::string attachedDeviceSummary() {
  std::string print;
  appendFolderNames("/dev/bus/usb", print);
  print += "--\n";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
    print += entry.path().filename().string() + "\n";
  }
  print += "--\n";
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return print;
  struct mntent entry {};
  char buffer[4096];
  while (::getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    if (isRemoteOrVirtual(entry)) continue;
    struct stat status {};
    const std::string folder = entry.mnt_dir;
    if (::stat((folder + "/DCIM").c_str(), &status) == 0 ||
        ::stat((folder + "/dcim").c_str(), &status) == 0) {
      print += folder + "\n";
    }
  }
  ::endmntent(table);
  return print;
}

bool sameCameras(const std::vector<DetectedCamera>& a, const std::vector<DetectedCamera>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].port != b[i].port || a[i].uuid != b[i].uuid ||
        std::strcmp(a[i].abilities.model, b[i].abilities.model) != 0) {
      return false;
    }
  }
  return true;
}

// Wakes up on whatever may mean a camera came or went: a USB device event from udev, a change of
// the mount table, or the browser stopping.
class ChangeWatch {
 public:
  ChangeWatch() {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mounts_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    udev_ = udev_new();
    if (udev_ != nullptr) {
      // Without a udev daemon, the kernel's own events still tell that something changed.
      const bool daemon = ::access("/run/udev/control", F_OK) == 0;
      monitor_ = udev_monitor_new_from_netlink(udev_, daemon ? "udev" : "kernel");
      if (monitor_ != nullptr &&
          (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
           udev_monitor_enable_receiving(monitor_) < 0)) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
      }
    }
  }
  ~ChangeWatch() {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (mounts_ >= 0) ::close(mounts_);
    if (stop_ >= 0) ::close(stop_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  void stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(stop_, &one, sizeof one);
  }

  // Waits until something announced a change (`changed` set) or `timeout` passed. Returns false
  // once stopped.
  bool wait(std::chrono::milliseconds timeout, bool& changed) {
    pollfd fds[3] = {{stop_, POLLIN, 0},
                     {mounts_, POLLPRI, 0},
                     {monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready > 0 && (fds[0].revents & POLLIN)) return false;
    if (ready > 0 && (fds[1].revents & (POLLPRI | POLLERR))) changed = true;
    if (ready > 0 && (fds[2].revents & POLLIN)) {
      changed = true;
      while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        udev_device_unref(device);
      }
    }
    return true;
  }

 private:
  int stop_ = -1;
  int mounts_ = -1;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace

// Reports the cameras that libgphoto2 detects. A detection thread of its own loads libgphoto2's
// camera list once and detects again whenever udev or the mount table announces a change, or the
// attached devices look different when it checks every `redetectInterval`; it posts what it
// found as plain values. The browser itself, its camera objects and every report belong to the
// main thread, which never waits for the detection thread: that thread holds what it uses and
// ends by itself once told to stop.
class Gphoto2DeviceBrowser : public DeviceBrowser {
 public:
  Gphoto2DeviceBrowser(RunLoop& loop, Gphoto2BrowserOptions options)
      : mailbox_(std::make_shared<CameraMailbox>(loop)),
        detection_(std::make_shared<Detection>(std::move(options), mailbox_)),
        self_(std::make_shared<Gphoto2DeviceBrowser*>(this)) {}

  ~Gphoto2DeviceBrowser() override {
    KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
    detection_->stopping = true;
    detection_->watch.stop();
    *self_ = nullptr;
    cameras_.clear();
    mailbox_->close();
  }

  void setDelegate(DeviceBrowserDelegate* delegate) override {
    KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
    delegate_ = delegate;
  }
  void setBrowsedDeviceTypeMask(std::uint32_t mask) override {
    KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
    mask_ = mask;
  }

  void start() override {
    KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
    if (started_) return;
    started_ = true;
    std::thread([detection = detection_, self = self_] { detection->run(self); }).detach();
  }

 private:
  // What the detection thread uses; it holds it while it runs.
  struct Detection {
    Detection(Gphoto2BrowserOptions browserOptions, std::shared_ptr<CameraMailbox> outbox)
        : options(std::move(browserOptions)), mailbox(std::move(outbox)) {}

    void run(const std::shared_ptr<Gphoto2DeviceBrowser*>& self);
    std::vector<DetectedCamera> detectOnce(CameraAbilitiesList* abilities, Gphoto2Context& context);

    const Gphoto2BrowserOptions options;
    const std::shared_ptr<CameraMailbox> mailbox;
    std::atomic<bool> stopping{false};
    ChangeWatch watch;
  };

  // Main thread: reports the cameras that went and those that came.
  void apply(std::vector<DetectedCamera> found) {
    KORVANE_ASSERT_ON_OWNER_THREAD(thread_);
    const auto self = self_;  // tells whether a delegate call destroyed the browser
    if ((mask_ & deviceTypeMaskCamera) == 0 || (mask_ & deviceLocationTypeMaskLocal) == 0) {
      found.clear();
    }
    std::vector<std::shared_ptr<Gphoto2Camera>> gone;
    for (auto known = cameras_.begin(); known != cameras_.end();) {
      const auto still = std::find_if(found.begin(), found.end(), [&](const DetectedCamera& c) {
        return c.port == known->first && c.abilities.model == known->second->name();
      });
      if (still == found.end()) {
        gone.push_back(known->second);
        known = cameras_.erase(known);
      } else {
        ++known;
      }
    }
    std::vector<std::shared_ptr<Gphoto2Camera>> came;
    for (auto& camera : found) {
      if (cameras_.contains(camera.port)) continue;
      const std::string port = camera.port;
      auto device = Gphoto2Camera::create(mailbox_, std::move(camera));
      cameras_[port] = device;
      came.push_back(std::move(device));
    }
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (delegate_ != nullptr) {
        std::shared_ptr<Device> device = gone[i];
        delegate_->deviceBrowserDidRemoveDevice(*this, device, i + 1 < gone.size());
      }
      if (*self == nullptr) return;
    }
    gone.clear();
    for (std::size_t i = 0; i < came.size(); ++i) {
      if (delegate_ != nullptr) {
        std::shared_ptr<Device> device = came[i];
        delegate_->deviceBrowserDidAddDevice(*this, device, i + 1 < came.size());
      }
      if (*self == nullptr) return;
    }
  }

  const ThreadAffinity thread_;
  const std::shared_ptr<CameraMailbox> mailbox_;
  const std::shared_ptr<Detection> detection_;
  // Tasks that the detection thread posts reach the browser only while it exists.
  const std::shared_ptr<Gphoto2DeviceBrowser*> self_;
  DeviceBrowserDelegate* delegate_ = nullptr;
  std::uint32_t mask_ = 0;
  bool started_ = false;
  std::map<std::string, std::shared_ptr<Gphoto2Camera>> cameras_;
};

void Gphoto2DeviceBrowser::Detection::run(const std::shared_ptr<Gphoto2DeviceBrowser*>& self) {
  Gphoto2Context context(&stopping);
  CameraAbilitiesList* abilities = nullptr;
  {
    std::lock_guard load(gphoto2LoadMutex());
    gp_abilities_list_new(&abilities);
    gp_abilities_list_load(abilities, context.get());
  }
  std::optional<std::vector<DetectedCamera>> last;
  std::string summary;
  bool changed = true;
  do {
    if (!changed) {
      std::string now = attachedDeviceSummary();
      changed = now != summary;
      summary = std::move(now);
    } else {
      summary = attachedDeviceSummary();
    }
    if (!changed) continue;
    changed = false;
    std::vector<DetectedCamera> found = detectOnce(abilities, context);
    if (!last || !sameCameras(*last, found)) {
      last = found;
      mailbox->post([self, found = std::move(found)]() mutable {
        if (*self != nullptr) (*self)->apply(std::move(found));
      });
    }
  } while (!stopping && watch.wait(options.redetectInterval, changed));
  std::lock_guard load(gphoto2LoadMutex());
  gp_abilities_list_free(abilities);
}

std::vector<DetectedCamera> Gphoto2DeviceBrowser::Detection::detectOnce(
    CameraAbilitiesList* abilities, Gphoto2Context& context) {
  std::vector<DetectedCamera> detected;
  std::lock_guard load(gphoto2LoadMutex());
  GPPortInfoList* ports = nullptr;
  CameraList* found = nullptr;
  // Reloaded each time: the disk port lists the volumes that are mounted now.
  if (gp_port_info_list_new(&ports) < GP_OK || gp_port_info_list_load(ports) < GP_OK ||
      gp_list_new(&found) < GP_OK) {
    if (ports != nullptr) gp_port_info_list_free(ports);
    return detected;
  }
  for (const auto& path : options.extraPortPaths) {
    gp_port_info_list_lookup_path(ports, path.c_str());
  }
  gp_abilities_list_detect(abilities, ports, found, context.get());
  context.clearError();
  const int count = gp_list_count(found);
  for (int i = 0; i < count; ++i) {
    const char* model = nullptr;
    const char* port = nullptr;
    if (gp_list_get_name(found, i, &model) < GP_OK || gp_list_get_value(found, i, &port) < GP_OK ||
        model == nullptr || port == nullptr) {
      continue;
    }
    GPPortInfo info = nullptr;
    GPPortType type = GP_PORT_NONE;
    const int portIndex = gp_port_info_list_lookup_path(ports, port);
    if (portIndex < GP_OK || gp_port_info_list_get_info(ports, portIndex, &info) < GP_OK ||
        gp_port_info_get_type(info, &type) < GP_OK || !isLocal(type)) {
      continue;
    }
    DetectedCamera camera;
    const int modelIndex = gp_abilities_list_lookup_model(abilities, model);
    if (modelIndex < GP_OK ||
        gp_abilities_list_get_abilities(abilities, modelIndex, &camera.abilities) < GP_OK) {
      continue;
    }
    camera.port = port;
    camera.uuid = uuidForPort(camera.port, type);
    camera.kernelNotices = options.kernelNotices;
    detected.push_back(std::move(camera));
  }
  gp_list_free(found);
  gp_port_info_list_free(ports);
  return detected;
}

std::unique_ptr<DeviceBrowser> makeGphoto2DeviceBrowser(RunLoop& loop,
                                                        Gphoto2BrowserOptions options) {
  return std::make_unique<Gphoto2DeviceBrowser>(loop, std::move(options));
}

}  // namespace korvane::camera
