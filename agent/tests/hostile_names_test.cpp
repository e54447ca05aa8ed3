// Names a camera may report are outside input: whatever they hold, each file lands whole inside
// the day folder under the name its "downloaded" line reports, and every line stays one line of
// well-formed JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent/agent_startup.h"
#include "agent/camera/simulated_camera.h"
#include "agent/run_loop.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Plays a whole session with a simulated camera: attach, open, an empty catalog, then all the
// names at once. The reported lines are afterwards compared with what is on disk. The camera's own
// name is hostile too, with a line feed and an invalid byte.
TEST(HostileNames, LandWholeInsideTheDayFolderUnderTheReportedName) {
  // The first three collide exactly or by case. The name of 245 "L" is 245 + 6 + 4 = 255 bytes
  // long and has two-byte characters near its end, where a cut could split one; the next has 404
  // bytes. The name with a NUL gives its length of 12, as the string would otherwise end at "nul".
  const std::vector<std::string> names = {
      "IMG_0001.JPG",
      "img_0001.jpg",  // differs only in case
      "IMG_0001.JPG",  // the same name again, as from another folder
      "bad\xff\xfe\xc3.jpg",
      "line\nfeed.jpg",
      "carriage\rreturn\x1b[31m.jpg",
      std::string(245, 'L') + "\xc3\xa9\xc3\xa9\xc3\xa9.jpg",
      std::string(400, 'x') + ".jpg",
      ".hidden.jpg",
      "-rf.jpg",
      "--help.jpg",
      "..jpg",
      "a/../../../escape.jpg",
      "/etc/cron.d/evil.jpg",
      "quote\"and\\backslash.jpg",
      std::string("nul\0byte.jpg", 12),
      "\xe2\x80\xae"
      "gpj.exe.jpg",  // right-to-left override
  };

  // The process id keeps runs at the same time apart, and clearing the folder first removes what
  // an earlier run with that id left.
  const fs::path inbox = fs::temp_directory_path() / ("hostile-" + std::to_string(::getpid()));
  fs::remove_all(inbox);
  setenv("TZ", "UTC0", 1);
  tzset();
  RunLoop loop;
  // Only borrowed: the factory below hands ownership over, so the pointer must not be used once
  // the agent is gone.
  camera::SimulatedDeviceBrowser* browser = nullptr;
  std::vector<std::string> lines;
  AgentPlatform platform;
  platform.makeDeviceBrowser = [&] {
    auto made = std::make_unique<camera::SimulatedDeviceBrowser>(loop);
    browser = made.get();
    return made;
  };
  platform.emit = [&](const EventRecord& record) {
    auto line = serializeEvent(record);
    // Inside a lambda this leaves only the lambda, so a failed line is recorded as a failure and
    // the session goes on.
    ASSERT_TRUE(line);
    lines.push_back(*line);
  };
  CommandLine commandLine;
  commandLine.outputDir = inbox.string();
  auto agent = startAgent(commandLine, std::move(platform));
  auto camera =
      std::make_shared<camera::SimulatedCamera>(loop, "Evil\nCam\xff", std::string("uuid"));
  browser->attach(camera);
  camera->openSession();
  camera->completeCatalog(std::vector<camera::CameraItemRef>{});
  loop.runUntilIdle();

  std::vector<camera::CameraItemRef> items;
  for (const auto& name : names) items.push_back(camera::makeFile(name));
  camera->addItems(items);
  loop.runUntilIdle();
  ASSERT_EQ(camera->pendingDownloads().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Index 0 each time, as finished downloads leave the front of the pending list. The numbered
    // content tells the files apart even where their names were equal.
    camera->finishDownload(0, "content " + std::to_string(i));
  }
  loop.runUntilIdle();

  fs::path dayFolder;
  std::set<std::string> reportedPaths;
  std::set<std::string> contents;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const auto event = nlohmann::json::parse(line);
    if (event["event"] != "downloaded") continue;
    const fs::path path = event["path"].get<std::string>();
    const std::string filename = event["filename"];
    EXPECT_EQ(path.filename().string(), filename);
    // The first "downloaded" line sets the folder that all later ones must share.
    if (dayFolder.empty()) dayFolder = path.parent_path();
    EXPECT_EQ(path.parent_path(), dayFolder);
    EXPECT_TRUE(fs::is_regular_file(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    contents.insert(content.str());
    reportedPaths.insert(path.string());
  }
  // Also fails when no file was reported, since the folder is then still empty.
  EXPECT_EQ(dayFolder.parent_path(), inbox);
  EXPECT_EQ(reportedPaths.size(), names.size()) << "every file under a name of its own";
  // The sets drop duplicates, so a shared path makes the first count too small and an overwritten
  // file the second.
  EXPECT_EQ(contents.size(), names.size()) << "nothing replaced";
  std::size_t filesInInbox = 0;
  for (const auto& entry : fs::recursive_directory_iterator(inbox)) {
    if (entry.is_regular_file()) ++filesInInbox;
  }
  EXPECT_EQ(filesInInbox, names.size()) << "nothing landed anywhere else, no temporary left";
  // The agent goes first, while the loop and the lines its callbacks use still exist and before
  // its folder is deleted.
  agent.reset();
  fs::remove_all(inbox);
}

}  // namespace
}  // namespace korvane
