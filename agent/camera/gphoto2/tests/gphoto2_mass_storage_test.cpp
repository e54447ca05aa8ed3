// The camera layer against a mass-storage camera that the real libgphoto2 finds: a folder with a
// DCIM tree, bind-mounted in a private mount namespace where its disk port lists it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/camera/gphoto2/tests/agent_on_gphoto2.h"

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Moves this process, still single-threaded, into a mount namespace of its own.
bool enterPrivateMountNamespace(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to mount cameras";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    why = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return false;
  }
  return true;
}

TEST(Gphoto2MassStorage, AFullDiskIsADownloadErrorAndLeavesNoFile) {
  std::string why;
  if (!enterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  const fs::path root = makeTempDir("full-disk");
  const fs::path card = root / "card";
  const fs::path mountPoint = root / "mnt";
  const fs::path inbox = root / "inbox";
  writeFile(card / "DCIM/100TEST/OLD.JPG", "old");
  fs::create_directories(mountPoint);
  fs::create_directories(inbox);
  ASSERT_EQ(::mount("tmpfs", inbox.c_str(), "tmpfs", 0, "size=512k"), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(card.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);

  {
    AgentOnGphoto2 agent(inbox, {});
    ASSERT_EQ(agent.waitFor("camera_ready").size(), 1u) << agent.transcript();

    const std::string big = pattern(2 * 1024 * 1024, 'b');
    const std::string small = pattern(20 * 1024, 's');
    writeFile(root / "BIG.JPG", big);
    writeFile(root / "SMALL.JPG", small);
    fs::rename(root / "BIG.JPG", card / "DCIM/100TEST/BIG.JPG");
    const auto errors = agent.waitFor("download_error");
    ASSERT_EQ(errors.size(), 1u) << agent.transcript();
    EXPECT_EQ(valueOf(errors[0], "filename"), "BIG.JPG");
    EXPECT_EQ(agent.linesOf("downloaded").size(), 0u) << agent.transcript();
    // Nothing of it stays behind, not even a hidden temporary file.
    EXPECT_TRUE(fs::is_empty(inbox / today()));

    // The disk has room again for what fits.
    fs::rename(root / "SMALL.JPG", card / "DCIM/100TEST/SMALL.JPG");
    const auto downloaded = agent.waitFor("downloaded");
    ASSERT_EQ(downloaded.size(), 1u) << agent.transcript();
    EXPECT_EQ(readFile(inbox / today() / "SMALL.JPG"), small);
  }
  ::umount(mountPoint.c_str());
  ::umount(inbox.c_str());
  fs::remove_all(root);
}

// Where the kernel cannot tell of new files, the card is listed again from time to time. A photo
// that leaves its folder's modification time as it was (as on FAT, whose clock moves in 2-second
// steps) is found all the same: the listing never trusts a folder's time to tell a change.
TEST(Gphoto2MassStorage, ListingFindsAPhotoThatLeavesItsFolderTimeUnchanged) {
  std::string why;
  if (!enterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  const fs::path root = makeTempDir("listing");
  const fs::path card = root / "card";
  const fs::path mountPoint = root / "mnt";
  const fs::path inbox = root / "inbox";
  writeFile(card / "DCIM/100TEST/OLD.JPG", "old");
  fs::create_directories(mountPoint);
  ASSERT_EQ(::mount(card.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);

  {
    Gphoto2BrowserOptions options;
    options.kernelNotices = false;
    AgentOnGphoto2 agent(inbox, options);
    ASSERT_EQ(agent.waitFor("camera_ready").size(), 1u) << agent.transcript();
    // Listed at least once since it became ready.
    agent.waitFor("never", 1, std::chrono::seconds(2));

    const fs::path folder = card / "DCIM/100TEST";
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    const std::string photo = pattern(40 * 1024, 't');
    writeFile(root / "TICK.JPG", photo);
    fs::rename(root / "TICK.JPG", folder / "TICK.JPG");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);

    const auto downloaded = agent.waitFor("downloaded", 1, std::chrono::seconds(15));
    ASSERT_EQ(downloaded.size(), 1u) << agent.transcript();
    EXPECT_EQ(readFile(inbox / today() / "TICK.JPG"), photo);
  }
  ::umount(mountPoint.c_str());
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::camera
