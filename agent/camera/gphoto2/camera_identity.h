#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::camera {

// Where a camera's identity and its users are found on this machine: the kernel's sysfs for
// serial numbers and /proc for the programs that hold a device open. Plain functions, safe on any
// thread.

// "VID:PID:SERIAL" of the USB device behind a libgphoto2 port "usb:BBB,DDD", or none when the port
// is of another kind, the device is not found or it has no serial number.
std::optional<std::string> usbSerialForPort(std::string_view port,
                                            const std::filesystem::path& sysfsRoot = "/sys");

// "VID:PID:SERIAL" of the USB device (a card reader or a camera in mass-storage mode) that holds
// the block device `deviceNode` ("/dev/sdb1"), or none.
std::optional<std::string> usbSerialForBlockDevice(std::string_view deviceNode,
                                                   const std::filesystem::path& sysfsRoot = "/sys");

// The device mounted on `mountDirectory` as the mount table names it ("/dev/sdb1"), or none.
std::optional<std::string> mountSource(const std::string& mountDirectory,
                                       const char* mountTable = "/proc/self/mounts");

// A name-based UUID (version 5, SHA-1) of `identity`, in upper-case hex: the same camera body
// always gets the same text, whatever port it is plugged into.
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
