// The camera layer against a mass-storage camera that the real libgphoto2 finds: a folder with a
// DCIM tree, bind-mounted in a private mount namespace where its disk port lists it.
#include <fcntl.h>
#include <gphoto2/gphoto2-abilities-list.h>
#include <gphoto2/gphoto2-port-info-list.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/camera/gphoto2/camera_transfer.h"
#include "agent/camera/gphoto2/gphoto2_library.h"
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

// A camera on the disk port of `mountPoint`, opened the way the camera layer opens it.
class DirectoryCamera {
 public:
  explicit DirectoryCamera(const fs::path& mountPoint) {
    std::lock_guard load(gphoto2LoadMutex());
    CameraAbilitiesList* list = nullptr;
    gp_abilities_list_new(&list);
    gp_abilities_list_load(list, context_.get());
    CameraAbilities abilities{};
    const int model = gp_abilities_list_lookup_model(list, "Directory Browse");
    if (model >= GP_OK) gp_abilities_list_get_abilities(list, model, &abilities);
    gp_abilities_list_free(list);
    gp_port_info_list_new(&ports_);
    gp_port_info_list_load(ports_);
    GPPortInfo info = nullptr;
    const int port = gp_port_info_list_lookup_path(ports_, ("disk:" + mountPoint.string()).c_str());
    if (model < GP_OK || port < GP_OK || gp_port_info_list_get_info(ports_, port, &info) < GP_OK ||
        gp_camera_new(&camera_) < GP_OK || gp_camera_set_abilities(camera_, abilities) < GP_OK ||
        gp_camera_set_port_info(camera_, info) < GP_OK ||
        gp_camera_init(camera_, context_.get()) < GP_OK) {
      if (camera_ != nullptr) gp_camera_unref(camera_);
      camera_ = nullptr;
    }
  }
  ~DirectoryCamera() {
    std::lock_guard load(gphoto2LoadMutex());
    if (camera_ != nullptr) {
      gp_camera_exit(camera_, context_.get());
      gp_camera_unref(camera_);
    }
    gp_port_info_list_free(ports_);
  }

  ::Camera* get() const { return camera_; }
  Gphoto2Context& context() { return context_; }

 private:
  Gphoto2Context context_;
  GPPortInfoList* ports_ = nullptr;
  ::Camera* camera_ = nullptr;
};

// A file that changed on the card after it was listed is copied as it is now, never as listed;
// one that keeps changing while it is copied is an error, never a short file passed on as whole.
TEST(Gphoto2MassStorage, ACopyIsCheckedAgainstTheCardAndTakenAgainWhenTheFileChanged) {
  std::string why;
  if (!enterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  const fs::path root = makeTempDir("transfer");
  const fs::path card = root / "card";
  const fs::path mountPoint = root / "mnt";
  const fs::path inbox = root / "inbox";
  writeFile(card / "DCIM/100TEST/GROWN.JPG", pattern(2000, 'g'));
  writeFile(card / "DCIM/100TEST/GROWING.JPG", pattern(1000, 'w'));
  fs::create_directories(mountPoint);
  fs::create_directories(inbox);
  ASSERT_EQ(::mount(card.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0);
  {
    DirectoryCamera camera(mountPoint);
    ASSERT_NE(camera.get(), nullptr);
    const std::atomic<bool> cancel{false};
    const auto item = [](const char* name, std::uint64_t listedSize) {
      auto listed = std::make_shared<CameraItem>();
      listed->name = name;
      listed->folder = "/DCIM/100TEST";
      listed->size = listedSize;
      return listed;
    };

    // Listed at 1000 bytes; 2000 by the time it is copied.
    FinishedTransfer grown =
        transferFile(camera.get(), camera.context(), {1, item("GROWN.JPG", 1000), inbox},
                     mountPoint / "DCIM/100TEST/GROWN.JPG", cancel);
    ASSERT_TRUE(grown.writer) << grown.error->localizedDescription.value_or("");
    std::string problem;
    const auto saved = grown.writer->linkIntoPlace("GROWN.JPG", problem);
    ASSERT_TRUE(saved) << problem;
    EXPECT_EQ(readFile(inbox / *saved), pattern(2000, 'g'));

    // Grew since it was listed, and grows all the while it is copied.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      while (writing) {
        std::ofstream(card / "DCIM/100TEST/GROWING.JPG", std::ios::app) << pattern(4096, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    while (fs::file_size(card / "DCIM/100TEST/GROWING.JPG") == 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FinishedTransfer growing =
        transferFile(camera.get(), camera.context(), {2, item("GROWING.JPG", 1000), inbox},
                     mountPoint / "DCIM/100TEST/GROWING.JPG", cancel);
    writing = false;
    writer.join();
    EXPECT_FALSE(growing.writer);
    ASSERT_TRUE(growing.error);
    EXPECT_TRUE(growing.changedOnCard);
    EXPECT_NE(growing.error->localizedDescription.value_or("").find("kept changing"),
              std::string::npos);
  }
  ::umount(mountPoint.c_str());
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::camera
