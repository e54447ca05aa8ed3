/*
 * Builds identity texts for cameras from udev and the mount table, hashes such a text into a UUID,
 * and finds the processes that hold a device node open. A USB port is split into bus and device
 * numbers, which either pick out the matching udev device or give the path of its node. A mounted
 * folder is looked up in the mount table and traced through its block device to the USB device
 * above it, if there is one. No state is kept between calls: each lookup makes and frees its own
 * udev context.
 */
#include "agent/camera/gphoto2/camera_identity.h"

#include <libmount/libmount.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

// An empty or unreadable file gives nullopt, while a blank first line gives an empty string.
std::optional<std::string> readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<unsigned> parseNumber(std::string_view text) {
  // At most six digits are taken, so the value stays below 1,000,000 and cannot overflow.
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The bus and device numbers of "usb:BBB,DDD".
std::optional<std::pair<unsigned, unsigned>> usbBusAndDevice(std::string_view port) {
  constexpr std::string_view prefix = "usb:";
  if (port.substr(0, prefix.size()) != prefix) return std::nullopt;
  port.remove_prefix(prefix.size());
  const auto comma = port.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // "usb:001,005" leaves "001" and "005" here, which become 1 and 5; leading zeros do not matter.
  const auto bus = parseNumber(port.substr(0, comma));
  const auto device = parseNumber(port.substr(comma + 1));
  if (!bus || !device) return std::nullopt;
  return std::pair{*bus, *device};
}

// The name space of this program's camera UUIDs.
const uuid_t cameraNamespace = {0x5c, 0x0e, 0x8a, 0x41, 0x97, 0x2d, 0x4f, 0x63,
                                0xb1, 0x58, 0x3e, 0x7a, 0x20, 0xd4, 0x69, 0xc2};

// Owned references to libudev's objects.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using Udev = std::unique_ptr<udev, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevDeleter>;

// A missing attribute becomes empty text, so an identity keeps its separators even when a device
// has no serial number.
std::string attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  std::string text = value != nullptr ? value : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "VID:PID:SERIAL@PORT" of a USB device; PORT is where it is plugged in ("1-1.2").
std::string usbDeviceIdentity(udev_device* usb) {
  const char* port = udev_device_get_sysname(usb);
  return attribute(usb, "idVendor") + ":" + attribute(usb, "idProduct") + ":" +
         attribute(usb, "serial") + "@" + (port != nullptr ? port : "");
}

// The identity of a block device: for one on USB, its USB device, logical unit and partition;
// for another (a loop device, an internal disk), its kernel name.
std::optional<std::string> blockDeviceIdentity(udev* context, dev_t number) {
  UdevDevice block(udev_device_new_from_devnum(context, 'b', number));
  if (!block) return std::nullopt;
  const char* name = udev_device_get_sysname(block.get());
  // The parent is borrowed from the block device and freed with it, so it must not be put in a
  // UdevDevice of its own.
  udev_device* usb =
      udev_device_get_parent_with_subsystem_devtype(block.get(), "usb", "usb_device");
  if (usb == nullptr) return std::string("block:") + (name != nullptr ? name : "");
  std::string identity = "usb:" + usbDeviceIdentity(usb);
  // The SCSI device of a card reader's slot is named HOST:CHANNEL:TARGET:LUN.
  if (udev_device* scsi =
          udev_device_get_parent_with_subsystem_devtype(block.get(), "scsi", "scsi_device")) {
    // For "6:0:0:2" the text after the last colon is "2", which adds "/lun2" and keeps the slots
    // of one reader apart.
    const std::string scsiName = udev_device_get_sysname(scsi);
    identity += "/lun" + scsiName.substr(scsiName.rfind(':') + 1);
  }
  // A whole disk has no partition attribute and gets "/part0"; its first partition gets "/part1".
  const std::string partition = attribute(block.get(), "partition");
  identity += "/part" + (partition.empty() ? std::string("0") : partition);
  return identity;
}

}  // namespace

// The bus and device numbers serve only to find the device and stay out of the result, because
// plugging a camera in again can change them.
std::optional<std::string> usbPortIdentity(std::string_view port) {
  const auto numbers = usbBusAndDevice(port);
  if (!numbers) return std::nullopt;
  Udev context(udev_new());
  if (!context) return std::nullopt;
  UdevEnumerate devices(udev_enumerate_new(context.get()));
  if (!devices) return std::nullopt;
  udev_enumerate_add_match_subsystem(devices.get(), "usb");
  // USB interfaces are in the same subsystem; this match keeps them out.
  udev_enumerate_add_match_property(devices.get(), "DEVTYPE", "usb_device");
  udev_enumerate_scan_devices(devices.get());
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(devices.get())) {
    UdevDevice device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // The device may have been unplugged since the scan.
    if (!device) continue;
    // Both sides are compared as numbers, so "001" in the port matches "1" in sysfs; a missing
    // attribute parses to nullopt and matches nothing.
    if (parseNumber(attribute(device.get(), "busnum")) == numbers->first &&
        parseNumber(attribute(device.get(), "devnum")) == numbers->second) {
      return "usb:" + usbDeviceIdentity(device.get());
    }
  }
  return std::nullopt;
}

std::optional<std::string> mountedFolderIdentity(const std::string& folder, const char* mountInfo) {
  std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table_from_file(mountInfo),
                                                               mnt_unref_table);
  if (!table) return std::nullopt;
  // The last mount on the folder is the one seen there.
  libmnt_fs* mount = nullptr;
  libmnt_iter* iterator = mnt_new_iter(MNT_ITER_BACKWARD);
  libmnt_fs* candidate = nullptr;
  while (iterator != nullptr && mnt_table_next_fs(table.get(), iterator, &candidate) == 0) {
    const char* target = mnt_fs_get_target(candidate);
    // The comparison is on exact text, so a trailing slash on the folder would keep it from
    // matching.
    if (target != nullptr && folder == target) {
      mount = candidate;
      break;
    }
  }
  // The mount found belongs to the table, not to the iterator, so it stays usable until the table
  // is freed.
  mnt_free_iter(iterator);
  if (mount == nullptr) return std::nullopt;
  const char* root = mnt_fs_get_root(mount);
  const char* source = mnt_fs_get_source(mount);
  // The mounted root tells apart two mounts of different folders of one device, such as ":/" and
  // ":/DCIM".
  const std::string within = std::string(":") + (root != nullptr ? root : "/");

  Udev context(udev_new());
  if (context) {
    if (auto identity = blockDeviceIdentity(context.get(), mnt_fs_get_devno(mount))) {
      return *identity + within;
    }
    // A file system without a device number of its own (a FUSE driver) names its device as the
    // source.
    struct stat status {};
    // The number wanted is st_rdev, the device that the node stands for; st_dev would be the file
    // system holding the node.
    if (source != nullptr && ::stat(source, &status) == 0 && S_ISBLK(status.st_mode)) {
      if (auto identity = blockDeviceIdentity(context.get(), status.st_rdev)) {
        return *identity + within;
      }
    }
  }
  // Last resort when no block device is found: number 0:52, source "cardfs" and root "/" give
  // "mount:0:52:cardfs:/".
  const dev_t number = mnt_fs_get_devno(mount);
  return "mount:" + std::to_string(major(number)) + ":" + std::to_string(minor(number)) + ":" +
         (source != nullptr ? source : "") + within;
}

// The UUID depends on the namespace and on each byte of the identity, so changing either the
// namespace or the format of the identities above gives known cameras new UUIDs.
std::string stableCameraUUID(std::string_view identity) {
  uuid_t uuid;
  // uuid_generate_sha1 takes the name as bytes; it does not write to them.
  uuid_generate_sha1(uuid, cameraNamespace, identity.data(), identity.size());
  char text[UUID_STR_LEN];
  uuid_unparse_upper(uuid, text);
  return text;
}

std::optional<fs::path> usbDeviceNode(std::string_view port) {
  const auto numbers = usbBusAndDevice(port);
  if (!numbers) return std::nullopt;
  char node[64];
  // With at most six digits for each number the path takes up to 26 characters, well within the
  // buffer.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", numbers->first, numbers->second);
  return fs::path(node);
}

std::vector<ProcessHolding> processesHolding(const fs::path& path, pid_t excluded,
                                             const fs::path& procRoot) {
  std::vector<ProcessHolding> holders;
  std::error_code error;
  // The links under /proc name resolved paths, so the path must have its own symbolic links
  // resolved before the two can be equal.
  const fs::path target = fs::weakly_canonical(path, error);
  for (const auto& process : fs::directory_iterator(procRoot, error)) {
    const auto pid = parseNumber(process.path().filename().string());
    // Entries of /proc that are not processes, such as "meminfo", fail to parse and are passed
    // over.
    if (!pid || static_cast<pid_t>(*pid) == excluded) continue;
    std::error_code fdError;
    // A process whose descriptors may not be read, or which has just ended, gives an empty
    // iteration here and is left out.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const fs::path opened = fs::read_symlink(fd.path(), linkError);
      if (linkError || opened != target) continue;
      std::string name = readLine(process.path() / "comm").value_or("unknown");
      holders.push_back({static_cast<pid_t>(*pid), std::move(name)});
      // One match is enough: a process with several descriptors on the device is listed once.
      break;
    }
  }
  return holders;
}

// For "Busy." and a holder "viewer" with pid 812 the text begins "Busy. The camera is in use by
// viewer (pid 812); a desktop volume monitor".
std::string busyCameraMessage(std::string_view message,
                              const std::vector<ProcessHolding>& holders) {
  std::string text(message.empty() ? "The camera is busy" : message);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (holders.empty()) {
    text += ". Another program is using the camera";
  } else {
    text += ". The camera is in use by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i > 0) text += ", ";
      text += holders[i].name + " (pid " + std::to_string(holders[i].pid) + ")";
    }
  }
  text +=
      "; a desktop volume monitor (such as gvfs-gphoto2-volume-monitor) may have claimed it. "
      "Close that program or unmount the camera in the file manager; the studio keeps trying.";
  return text;
}

}  // namespace korvane::camera
