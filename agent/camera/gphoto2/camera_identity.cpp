#include "agent/camera/gphoto2/camera_identity.h"

#include <mntent.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// "VID:PID:SERIAL" of a sysfs USB device folder, when it has a serial number.
std::optional<std::string> usbIdentity(const fs::path& device) {
  const auto serial = readLine(device / "serial");
  if (!serial || serial->empty()) return std::nullopt;
  return readLine(device / "idVendor").value_or("") + ":" +
         readLine(device / "idProduct").value_or("") + ":" + *serial;
}

std::optional<unsigned> parseNumber(std::string_view text) {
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
  const auto bus = parseNumber(port.substr(0, comma));
  const auto device = parseNumber(port.substr(comma + 1));
  if (!bus || !device) return std::nullopt;
  return std::pair{*bus, *device};
}

class Sha1 {
 public:
  void update(std::string_view data) {
    for (char c : data) {
      block_[blockSize_++] = static_cast<std::uint8_t>(c);
      length_ += 8;
      if (blockSize_ == 64) compress();
    }
  }

  std::array<std::uint8_t, 20> finish() {
    const std::uint64_t length = length_;
    std::string padding(1, '\x80');
    update(padding);
    while (blockSize_ != 56) update(std::string_view("\0", 1));
    for (int i = 7; i >= 0; --i) {
      block_[blockSize_++] = static_cast<std::uint8_t>(length >> (i * 8));
    }
    compress();
    std::array<std::uint8_t, 20> digest{};
    for (int i = 0; i < 20; ++i) {
      digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (24 - (i % 4) * 8));
    }
    return digest;
  }

 private:
  static std::uint32_t rotate(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
  }

  void compress() {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
             (std::uint32_t{block_[i * 4 + 2]} << 8) | std::uint32_t{block_[i * 4 + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t next = rotate(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotate(b, 30);
      b = a;
      a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    blockSize_ = 0;
  }

  std::uint32_t state_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint8_t block_[64] = {};
  std::size_t blockSize_ = 0;
  std::uint64_t length_ = 0;
};

// The name space of this program's camera UUIDs.
constexpr std::array<std::uint8_t, 16> cameraNamespace = {
    0x5c, 0x0e, 0x8a, 0x41, 0x97, 0x2d, 0x4f, 0x63, 0xb1, 0x58, 0x3e, 0x7a, 0x20, 0xd4, 0x69, 0xc2};

}  // namespace

std::optional<std::string> usbSerialForPort(std::string_view port, const fs::path& sysfsRoot) {
  const auto numbers = usbBusAndDevice(port);
  if (!numbers) return std::nullopt;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(sysfsRoot / "bus/usb/devices", error)) {
    const auto bus = readLine(entry.path() / "busnum");
    const auto device = readLine(entry.path() / "devnum");
    if (!bus || !device) continue;
    if (parseNumber(*bus) == numbers->first && parseNumber(*device) == numbers->second) {
      return usbIdentity(entry.path());
    }
  }
  return std::nullopt;
}

std::optional<std::string> usbSerialForBlockDevice(std::string_view deviceNode,
                                                   const fs::path& sysfsRoot) {
  constexpr std::string_view devPrefix = "/dev/";
  if (deviceNode.substr(0, devPrefix.size()) != devPrefix) return std::nullopt;
  const std::string name(deviceNode.substr(devPrefix.size()));
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::error_code error;
  fs::path device = fs::canonical(sysfsRoot / "class/block" / name, error);
  if (error) return std::nullopt;
  const fs::path root = fs::canonical(sysfsRoot, error);
  // Walk up from the partition to the USB device that carries it.
  for (; !device.empty() && device != root && device != device.root_path();
       device = device.parent_path()) {
    if (fs::exists(device / "idVendor", error) && fs::exists(device / "busnum", error)) {
      return usbIdentity(device);
    }
  }
  return std::nullopt;
}

std::optional<std::string> mountSource(const std::string& mountDirectory, const char* mountTable) {
  FILE* table = ::setmntent(mountTable, "r");
  if (table == nullptr) return std::nullopt;
  std::optional<std::string> source;
  struct mntent entry {};
  char buffer[4096];
  // The last entry wins: a later mount on the same folder hides the earlier ones.
  while (::getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    if (mountDirectory == entry.mnt_dir) source = entry.mnt_fsname;
  }
  ::endmntent(table);
  return source;
}

std::string stableCameraUUID(std::string_view identity) {
  Sha1 sha;
  sha.update(std::string_view(reinterpret_cast<const char*>(cameraNamespace.data()),
                              cameraNamespace.size()));
  sha.update(identity);
  auto digest = sha.finish();
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(digits, sizeof digits, "%02X", digest[i]);
    text += digits;
  }
  return text;
}

std::optional<fs::path> usbDeviceNode(std::string_view port) {
  const auto numbers = usbBusAndDevice(port);
  if (!numbers) return std::nullopt;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", numbers->first, numbers->second);
  return fs::path(node);
}

std::vector<ProcessHolding> processesHolding(const fs::path& path, pid_t excluded,
                                             const fs::path& procRoot) {
  std::vector<ProcessHolding> holders;
  std::error_code error;
  const fs::path target = fs::weakly_canonical(path, error);
  for (const auto& process : fs::directory_iterator(procRoot, error)) {
    const auto pid = parseNumber(process.path().filename().string());
    if (!pid || static_cast<pid_t>(*pid) == excluded) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const fs::path opened = fs::read_symlink(fd.path(), linkError);
      if (linkError || opened != target) continue;
      std::string name = readLine(process.path() / "comm").value_or("unknown");
      holders.push_back({static_cast<pid_t>(*pid), std::move(name)});
      break;
    }
  }
  return holders;
}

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
      "Close that program or unmount the camera in the file manager, then plug it in again.";
  return text;
}

}  // namespace korvane::camera
