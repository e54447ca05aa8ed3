#include "agent/camera/gphoto2/camera_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

class CameraIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("camera-identity-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // A USB device folder as sysfs shows it.
  void usbDevice(const fs::path& folder, int bus, int device, const char* serial) {
    write(folder / "busnum", std::to_string(bus));
    write(folder / "devnum", std::to_string(device));
    write(folder / "idVendor", "04b0");
    write(folder / "idProduct", "0437");
    if (serial != nullptr) write(folder / "serial", serial);
  }

  fs::path root_;
};

TEST_F(CameraIdentity, FindsTheSerialOfTheUsbDeviceBehindAPort) {
  usbDevice(root_ / "bus/usb/devices/1-1", 1, 4, "3012345");
  usbDevice(root_ / "bus/usb/devices/1-2", 1, 5, nullptr);
  usbDevice(root_ / "bus/usb/devices/2-1", 2, 4, "OTHER");
  struct Case {
    const char* port;
    std::optional<std::string> identity;
  };
  const Case cases[] = {
      {"usb:001,004", "04b0:0437:3012345"},
      {"usb:002,004", "04b0:0437:OTHER"},
      {"usb:001,005", std::nullopt},  // no serial number
      {"usb:003,001", std::nullopt},  // no such device
      {"usb:", std::nullopt},
      {"disk:/media/card", std::nullopt},
      {"ptpip:10.0.0.2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(usbSerialForPort(c.port, root_), c.identity);
  }
}

TEST_F(CameraIdentity, FindsTheUsbDeviceThatCarriesABlockDevice) {
  const fs::path reader = root_ / "devices/pci0000:00/usb1/1-3";
  usbDevice(reader, 1, 7, "CARDREADER9");
  fs::create_directories(reader / "1-3:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb1");
  fs::create_directories(root_ / "class/block");
  fs::create_directory_symlink(reader / "1-3:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb1",
                               root_ / "class/block/sdb1");
  fs::create_directories(root_ / "devices/virtual/block/loop0");
  fs::create_directory_symlink(root_ / "devices/virtual/block/loop0", root_ / "class/block/loop0");

  EXPECT_EQ(usbSerialForBlockDevice("/dev/sdb1", root_), "04b0:0437:CARDREADER9");
  EXPECT_EQ(usbSerialForBlockDevice("/dev/loop0", root_), std::nullopt);
  EXPECT_EQ(usbSerialForBlockDevice("/dev/../sdb1", root_), std::nullopt);
  EXPECT_EQ(usbSerialForBlockDevice("/tmp/card", root_), std::nullopt);
}

TEST_F(CameraIdentity, ReadsTheLatestMountOfAFolder) {
  write(root_ / "mounts",
        "/dev/vda / ext4 rw 0 0\n"
        "/dev/sdb1 /media/card vfat rw 0 0\n"
        "/dev/sdc1 /media/card vfat rw 0 0\n"
        "/dev/sdd1 /media/card\\040two vfat rw 0 0");
  const std::string table = (root_ / "mounts").string();
  EXPECT_EQ(mountSource("/media/card", table.c_str()), "/dev/sdc1");
  EXPECT_EQ(mountSource("/media/card two", table.c_str()), "/dev/sdd1");
  EXPECT_EQ(mountSource("/media/none", table.c_str()), std::nullopt);
}

TEST(CameraUUID, IsANameBasedUUIDOfTheIdentity) {
  // Reference values from Python's uuid.uuid5 with the same name space.
  EXPECT_EQ(stableCameraUUID("04b0:0437:3012345"), "A342556D-0214-50F4-A168-C5D12E9B204A");
  EXPECT_EQ(stableCameraUUID(""), "6D4B604A-741A-5E2E-B906-970EDD6CF383");
  EXPECT_EQ(stableCameraUUID(std::string(100, 'x')), "E65A7925-4832-500A-809A-01CE197A63E8");
}

TEST(UsbDeviceNode, MapsAUsbPortToItsDeviceNode) {
  EXPECT_EQ(usbDeviceNode("usb:001,005"), fs::path("/dev/bus/usb/001/005"));
  EXPECT_EQ(usbDeviceNode("usb:12,3"), fs::path("/dev/bus/usb/012/003"));
  EXPECT_EQ(usbDeviceNode("disk:/media/card"), std::nullopt);
  EXPECT_EQ(usbDeviceNode("usb:a,b"), std::nullopt);
}

TEST_F(CameraIdentity, NamesTheProcessThatHoldsADeviceOpen) {
  const fs::path node = root_ / "device";
  write(node, "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string command = "exec 3<'" + node.string() + "'; exec sleep 30";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<ProcessHolding> holders;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    holders = processesHolding(node, ::getpid());
    if (!holders.empty() && holders.front().name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, child);
  EXPECT_EQ(holders[0].name, "sleep");

  const std::string message = busyCameraMessage("Could not claim the USB device.", holders);
  EXPECT_NE(message.find("Could not claim the USB device"), std::string::npos);
  EXPECT_NE(message.find("sleep (pid " + std::to_string(child) + ")"), std::string::npos);
  EXPECT_NE(message.find("volume monitor"), std::string::npos);
  EXPECT_NE(busyCameraMessage("", {}).find("volume monitor"), std::string::npos);
}

}  // namespace
}  // namespace korvane::camera
