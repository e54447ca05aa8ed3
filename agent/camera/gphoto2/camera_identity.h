#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::camera {

// Where a camera's identity and its users are found on this machine: libudev's view of sysfs for
// the devices, libmount's of the mount table, and /proc for the programs that hold a device open.
// Plain functions, safe on any thread.

// The identity of the USB device behind a libgphoto2 port "usb:BBB,DDD": vendor, product, serial
// number (empty when it has none) and the physical port it is plugged into, so that two devices
// attached at once never share it. None when the port is of another kind or the device is gone.
std::optional<std::string> usbPortIdentity(std::string_view port);

// The identity of what is mounted on `folder` (a card in a reader, a camera in mass-storage mode):
// the block device (for a USB one: its USB device as above, its logical unit and partition) or,
// without one, the mount's source, and the folder of that file system that is mounted there. None
// when nothing is mounted on `folder`.
std::optional<std::string> mountedFolderIdentity(const std::string& folder,
                                                 const char* mountInfo = "/proc/self/mountinfo");

// A name-based UUID (version 5, SHA-1) of `identity`, in upper-case hex: the same device always
// gets the same text.
std::string stableCameraUUID(std::string_view identity);

// The device node of a libgphoto2 USB port ("usb:001,005" -> "/dev/bus/usb/001/005"), or none.
std::optional<std::filesystem::path> usbDeviceNode(std::string_view port);

struct ProcessHolding {
  pid_t pid;
  std::string name;
};

// The processes other than `excluded` that have `path` open, as far as /proc lets us see them.
std::vector<ProcessHolding> processesHolding(const std::filesystem::path& path, pid_t excluded,
                                             const std::filesystem::path& procRoot = "/proc");

// The text for a camera that another program holds: libgphoto2's own `message`, who holds it
// where known, and the usual culprit on a desktop.
std::string busyCameraMessage(std::string_view message, const std::vector<ProcessHolding>& holders);

}  // namespace korvane::camera
