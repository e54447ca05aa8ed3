// The camera layer against libgphoto2's own virtual PTP camera (the vusb port driver, built by
// tests/fixtures/camera_build_vusb.sh): its events go through the real ptp2 driver.
#include <gphoto2/gphoto2-camera.h>
#include <gphoto2/gphoto2-widget.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/camera/gphoto2/tests/agent_on_gphoto2.h"

#include "agent/camera/gphoto2/gphoto2_camera.h"

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Where the build keeps the virtual camera, when it could be built.
std::optional<fs::path> vusbCache() {
  const fs::path dir = KORVANE_VUSB_DIR;
  if (!fs::exists(dir / "iolibs/vusb.so")) return std::nullopt;
  return dir;
}

TEST(Gphoto2VirtualPtpCamera, DownloadsTheFileThatAnObjectAddedEventAnnounces) {
  const auto cache = vusbCache();
  if (!cache) GTEST_SKIP() << "the virtual camera was not built (see camera_build_vusb.sh)";
  const fs::path root = makeTempDir("vusb");
  const fs::path inbox = root / "inbox";

  // The virtual camera serves this folder; its file must be new enough to pass the agent's
  // download cutoff, since a file it adds copies the first one's dates.
  std::string servedText = readFile(*cache / "vcamera-dir");
  const fs::path served = servedText.substr(0, servedText.find('\n'));
  fs::remove_all(served);
  const std::string photo = pattern(300 * 1024, 'p');
  writeFile(served / "DCIM/100NIKON/DSC_0001.JPG", photo);

  // The vusb driver answers on "usb:>/dev/null" (it records the protocol to /dev/null) when the
  // working directory holds ">/dev/null" with the USB ids of the camera it plays, a Nikon D750.
  writeFile(root / ">/dev/null", std::string("\xb0\x04\x37\x04", 4));
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ::setenv("IOLIBS", (*cache / "iolibs").c_str(), 1);

  {
    AgentOnGphoto2 agent(inbox, {.extraPortPaths = {"usb:>/dev/null"}});
    const auto ready = agent.waitFor("camera_ready");
    ASSERT_EQ(ready.size(), 1u) << agent.transcript();
    EXPECT_EQ(valueOf(ready[0], "name"), "Nikon DSC D750");
    EXPECT_EQ(valueOf(ready[0], "existing_count"), "1");
    ASSERT_EQ(agent.agent().cameras().size(), 1u);
    auto* camera = dynamic_cast<Gphoto2Camera*>(agent.agent().cameras()[0].get());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->port(), "usb:>/dev/null");
    // No USB serial here; the key comes from the serial number in the PTP device information.
    ASSERT_TRUE(camera->UUIDString().has_value());
    EXPECT_EQ(camera->UUIDString()->size(), 36u);

    // PTP test operation 0x9999, type 0: the camera adds a photo and sends ObjectAdded.
    camera->runOnWorkerForTesting([](::Camera* handle, ::GPContext* context) {
      CameraWidget* widget = nullptr;
      ASSERT_GE(gp_camera_get_single_config(handle, "opcode", &widget, context), GP_OK);
      ASSERT_GE(gp_widget_set_value(widget, "0x9999,0x0,0x64"), GP_OK);
      EXPECT_GE(gp_camera_set_single_config(handle, "opcode", widget, context), GP_OK);
      gp_widget_free(widget);
    });
    const auto downloaded = agent.waitFor("downloaded");
    ASSERT_EQ(downloaded.size(), 1u) << agent.transcript();
    const std::string saved = valueOf(downloaded[0], "filename");
    EXPECT_EQ(saved.substr(0, 4), "GPH_");
    EXPECT_EQ(valueOf(downloaded[0], "path"), (inbox / today() / saved).string());
    EXPECT_EQ(readFile(inbox / today() / saved), photo);
    EXPECT_EQ(agent.linesOf("download_error").size(), 0u) << agent.transcript();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::camera
