/*
 * Checks how cameras are told apart and how a busy one is explained: identities from USB ports and
 * mount tables, the UUID derived from an identity, and the processes that hold a device node open.
 * Mount cases run on a written table instead of the system's own, so they need no real mounts. The
 * holder case starts a real child process and feeds what is found into the message for the user.
 */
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
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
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
  fs::path root_;
};

TEST(UsbPortIdentity, IsNoneForAPortThatIsNotAUsbDeviceAttachedNow) {
  // "usb:999,999" is well formed, but USB device addresses end at 127, so nothing can be attached
  // there; the others are not a USB bus and device number at all.
  for (const char* port :
       {"usb:", "usb:a,b", "usb:999,999", "disk:/media/card", "ptpip:10.0.0.2"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(usbPortIdentity(port), std::nullopt);
  }
}

// Device numbers of no block device on any machine (the last minor of the extended range), so
// that only the mount table itself tells the mounts apart.
constexpr const char* noDevice = "259:1048575";

TEST_F(CameraIdentity, TellsApartMountsOfOneFileSystemAndFollowsTheLatestMount) {
  // Two folders of one card bound to two places, a card mounted twice on one folder, and a FUSE
  // mount without a block device of its own.
  write(root_ / "mountinfo",
        std::string("20 1 254:0 / / rw - ext4 /dev/vda rw\n") + "30 20 " + noDevice +
            " /cards/a /media/a rw - ext4 /dev/nothing rw\n" + "31 20 " + noDevice +
            " /cards/b /media/b rw - ext4 /dev/nothing rw\n" + "32 20 " + noDevice +
            " / /media/card rw - vfat /dev/nothing1 rw\n" + "33 32 " + noDevice +
            " / /media/card rw - vfat /dev/nothing2 rw\n" +
            "34 20 0:77 / /media/card\\040two rw - fuseblk /dev/nothing3 rw");
  const std::string table = (root_ / "mountinfo").string();
  const auto a = mountedFolderIdentity("/media/a", table.c_str());
  const auto b = mountedFolderIdentity("/media/b", table.c_str());
  ASSERT_TRUE(a && b);
  // Device number and source are equal for both; only the roots /cards/a and /cards/b differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(mountedFolderIdentity("/media/a", table.c_str()), a) << "stays the same";
  EXPECT_EQ(mountedFolderIdentity("/media/card", table.c_str()),
            std::string("mount:259:1048575:/dev/nothing2:/"));
  // The table writes a space as \040, so the path has to be decoded before it is compared.
  EXPECT_EQ(mountedFolderIdentity("/media/card two", table.c_str()),
            std::string("mount:0:77:/dev/nothing3:/"));
  EXPECT_EQ(mountedFolderIdentity("/media/none", table.c_str()), std::nullopt);
  // A parent folder of mount points is not itself one: the match must be on the whole path.
  EXPECT_EQ(mountedFolderIdentity("/media", table.c_str()), std::nullopt);
}

TEST(CameraUUID, IsANameBasedUUIDOfTheIdentity) {
  // Reference values from Python's uuid.uuid5 with the same name space.
  EXPECT_EQ(stableCameraUUID("04b0:0437:3012345"), "A342556D-0214-50F4-A168-C5D12E9B204A");
  EXPECT_EQ(stableCameraUUID(""), "6D4B604A-741A-5E2E-B906-970EDD6CF383");
  // 100 characters exceed one 64-byte SHA-1 block, so this covers hashing over several blocks.
  EXPECT_EQ(stableCameraUUID(std::string(100, 'x')), "E65A7925-4832-500A-809A-01CE197A63E8");
}

TEST(UsbDeviceNode, MapsAUsbPortToItsDeviceNode) {
  EXPECT_EQ(usbDeviceNode("usb:001,005"), fs::path("/dev/bus/usb/001/005"));
  // Bus and device are padded to three digits each: 12,3 becomes 012/003.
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
    // Descriptor 3 stays open across the second exec, and sleep takes over the shell's pid, so the
    // child remains the one and only holder.
    const std::string command = "exec 3<'" + node.string() + "'; exec sleep 30";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<ProcessHolding> holders;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The shell holds the node briefly before it becomes sleep, so finding a holder is not enough;
  // the loop waits for the final name.
  while (std::chrono::steady_clock::now() < deadline) {
    holders = processesHolding(node, ::getpid());
    if (!holders.empty() && holders.front().name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asserted only after the child is killed and reaped, since a failed ASSERT returns from the
  // test at once.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, child);
  EXPECT_EQ(holders[0].name, "sleep");

  const std::string message = busyCameraMessage("Could not claim the USB device.", holders);
  EXPECT_NE(message.find("Could not claim the USB device"), std::string::npos);
  EXPECT_NE(message.find("sleep (pid " + std::to_string(child) + ")"), std::string::npos);
  EXPECT_NE(message.find("volume monitor"), std::string::npos);
  // With neither an error text nor a known holder, the message must still give the hint.
  EXPECT_NE(busyCameraMessage("", {}).find("volume monitor"), std::string::npos);
}

}  // namespace
}  // namespace korvane::camera
