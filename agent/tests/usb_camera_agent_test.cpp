/*
 * Drives USBCameraAgent with simulated cameras and checks the events it emits, the downloads it
 * asks for and the files that land. The fixture starts the agent on a platform whose device
 * browser, clock and event sink belong to the test. A test plugs in cameras, moves them or the
 * clock on, and runs the loop until it is idle, so that the agent has handled what was queued
 * before anything is checked. Events are kept as parsed JSON in the order they came, and the day
 * folder follows from the fixed clock and time zone.
 */
#include "agent/usb_camera_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/agent_startup.h"
#include "agent/camera/simulated_camera.h"
#include "agent/run_loop.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using camera::CameraError;
using camera::CameraItemRef;
using camera::Date;
using camera::makeFile;
using camera::makeFolder;
using camera::SimulatedCamera;
using camera::SimulatedDevice;
using camera::SimulatedDeviceBrowser;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Local time zone for the day folder: a fixed offset that needs no time zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new value; the destructor does the same after restoring the
    // old one.
    tzset();
  }
  ~ScopedTimeZone() {
    // Unset and empty are different states of TZ, so a variable that was not there is removed
    // again.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// 2026-12-16 10:00:00 UTC.
const Date noon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10);

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inbox lies one level below the test's own folder. It does not exist until the agent
    // makes it, and tests can put things beside it that are cleaned up as well.
    inbox_ = fs::temp_directory_path() /
             ("agent-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
             "Inbox";
    fs::remove_all(inbox_.parent_path());
  }
  void TearDown() override {
    // The agent goes first, so it is no longer at work when its folder is removed.
    agent_.reset();
    fs::remove_all(inbox_.parent_path());
  }

  // An empty outputDir stands for the fixture's inbox. On return the loop is idle, so what
  // start-up queued has been handled.
  void start(bool includeRaw = false, std::string outputDir = {}) {
    AgentPlatform platform;
    platform.makeDeviceBrowser = [this] {
      auto browser = std::make_unique<SimulatedDeviceBrowser>(loop_);
      // The browser is given away with the return value; the plain pointer is kept so that tests
      // can attach and detach devices.
      browser_ = browser.get();
      return browser;
    };
    platform.now = [this] { return now_; };
    platform.emit = [this](const EventRecord& record) {
      // The record is serialized and parsed back, so tests compare the line a reader would get and
      // not the record. The hook below runs while the agent is still inside its handler, which
      // lets a test look at the state at that very moment.
      const auto line = serializeEvent(record);
      ASSERT_TRUE(line.has_value());
      events_.push_back(json::parse(*line));
      if (onEmit_) onEmit_(events_.back());
    };
    CommandLine commandLine;
    commandLine.outputDir = outputDir.empty() ? inbox_.string() : outputDir;
    commandLine.includeRaw = includeRaw;
    agent_ = startAgent(commandLine, std::move(platform));
    loop_.runUntilIdle();
  }

  // Leaves the camera connected but not ready: the session is neither opened nor refused here.
  std::shared_ptr<SimulatedCamera> plug(std::optional<std::string> name,
                                        std::optional<std::string> uuid) {
    auto camera = std::make_shared<SimulatedCamera>(loop_, std::move(name), std::move(uuid));
    browser_->attach(camera);
    loop_.runUntilIdle();
    return camera;
  }

  // Goes on to open the session and complete the catalog, after which the agent counts the camera
  // as ready. The media passed here are what the card held before; they are counted, not
  // downloaded.
  std::shared_ptr<SimulatedCamera> plugReady(std::optional<std::string> name,
                                             std::optional<std::string> uuid,
                                             std::vector<CameraItemRef> media = {}) {
    auto camera = plug(std::move(name), std::move(uuid));
    camera->openSession();
    camera->completeCatalog(std::move(media));
    loop_.runUntilIdle();
    return camera;
  }

  void add(SimulatedCamera& camera, std::vector<CameraItemRef> items) {
    camera.addItems(std::move(items));
    loop_.runUntilIdle();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& event : events_) result.push_back(event["event"]);
    return result;
  }

  std::vector<json> eventsNamed(const std::string& name) const {
    std::vector<json> result;
    for (const auto& event : events_) {
      if (event["event"] == name) result.push_back(event);
    }
    return result;
  }

  fs::path dayFolder() const { return inbox_ / "2026-12-16"; }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Declared first, so the time zone is set before the other members exist and restored after they
  // are gone.
  ScopedTimeZone utc_{"UTC0"};
  RunLoop loop_;
  // Null until start() has run the platform's factory, and of use no longer than the browser it
  // points to.
  SimulatedDeviceBrowser* browser_ = nullptr;
  Date now_ = noon;
  fs::path inbox_;
  std::vector<json> events_;
  std::function<void(const json&)> onEmit_;
  // Declared last and so destroyed first, as the platform's functions reach into the members
  // above.
  std::unique_ptr<USBCameraAgent> agent_;
};

TEST_F(AgentTest, StartMakesTheInboxBrowsesLocalCamerasAndSaysReadyFirst) {
  const fs::path deep = inbox_ / "a" / "b";
  start(false, deep.string());
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(browser_->started());
  EXPECT_EQ(browser_->browsedDeviceTypeMask(), 257u);
  // One event in all: starting emits nothing besides "ready".
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], json({{"event", "ready"}, {"output_dir", deep.string()}}));
}

TEST_F(AgentTest, AnInboxThatCannotBeMadeStillGivesReady) {
  fs::create_directories(inbox_.parent_path());
  // A plain file where a parent folder would have to be makes the inbox impossible to create,
  // whatever the permissions.
  std::ofstream(inbox_.parent_path() / "file") << "in the way";
  const std::string blocked = (inbox_.parent_path() / "file" / "Inbox").string();
  start(false, blocked);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["output_dir"], blocked);
}

TEST_F(AgentTest, FollowsACameraThroughItsLife) {
  start();
  // Not made with plug(): the hook needs the camera before it is attached.
  auto camera = std::make_shared<SimulatedCamera>(loop_, "Nikon Z 6", "UUID-1");
  // -1 tells a hook that never ran from one that saw no request.
  int requestsWhenConnectedWasWritten = -1;
  onEmit_ = [&](const json& event) {
    if (event["event"] == "camera_connected") {
      requestsWhenConnectedWasWritten = camera->sessionRequests();
    }
  };
  browser_->attach(camera);
  loop_.runUntilIdle();
  EXPECT_EQ(requestsWhenConnectedWasWritten, 0) << "the line precedes the session request";
  EXPECT_EQ(camera->sessionRequests(), 1);
  EXPECT_EQ(camera->delegate(), agent_.get());
  EXPECT_EQ(agent_->cameras().size(), 1u);

  camera->openSession();
  // The clock has moved on since the agent started, so noon + 5 s shows that the start date is not
  // taken at start-up.
  now_ = noon + seconds(5);
  camera->completeCatalog(
      std::vector<CameraItemRef>{makeFile("a.jpg"), makeFile("b.mov"), makeFile("c.nef")});
  loop_.runUntilIdle();
  EXPECT_EQ(agent_->readyCameras(), std::set<std::string>{"UUID-1"});
  EXPECT_EQ(agent_->sessionStartDate(), noon + seconds(5));

  // Closing the session takes the camera out of the ready set but leaves it in the list.
  camera->closeSession(CameraError{"cable pulled"});
  loop_.runUntilIdle();
  EXPECT_TRUE(agent_->readyCameras().empty());
  camera->removeSelf();
  loop_.runUntilIdle();
  EXPECT_EQ(agent_->cameras().size(), 1u) << "only the browser's notice forgets the device";
  browser_->detach(camera);
  loop_.runUntilIdle();
  EXPECT_TRUE(agent_->cameras().empty());

  // Two disconnects are right here: one comes from the camera's own removal, the other from the
  // browser's notice. The count of 3 covers the whole catalog, including the .mov and the .nef
  // that this agent would not download.
  const std::vector<json> expected = {
      {{"event", "ready"}, {"output_dir", inbox_.string()}},
      {{"event", "camera_connected"}, {"name", "Nikon Z 6"}},
      {{"event", "session_opened"}, {"name", "Nikon Z 6"}},
      {{"event", "camera_ready"}, {"name", "Nikon Z 6"}, {"existing_count", 3}},
      {{"event", "session_closed"}, {"name", "Nikon Z 6"}},
      {{"event", "camera_disconnected"}, {"name", "Nikon Z 6"}},
      {{"event", "camera_disconnected"}, {"name", "Nikon Z 6"}},
  };
  EXPECT_EQ(events_, expected);
  // The JSON library treats signed and unsigned 3 as equal, so the comparison above does not
  // settle the type.
  EXPECT_TRUE(events_[3]["existing_count"].is_number_unsigned());
}

TEST_F(AgentTest, MissingValuesGetTheirFallbacks) {
  start();
  auto nameless = plug(std::nullopt, std::nullopt);
  // An error without a text gets the fixed message; one with a text passes it on unchanged.
  nameless->openSession(CameraError{std::nullopt});
  nameless->openSession(CameraError{"Could not claim the USB device"});
  // A catalog without a list still makes the camera ready, with a count of 0.
  nameless->completeCatalog(std::nullopt);
  loop_.runUntilIdle();
  // With neither UUID nor name the key is "cam", while events show "USB Camera".
  EXPECT_EQ(agent_->readyCameras(), std::set<std::string>{"cam"});
  // The file without a name has no extension to match, so three items give two downloads.
  add(*nameless, {makeFile(std::nullopt), makeFile("x.jpg"), makeFile("y.jpg")});
  ASSERT_EQ(nameless->pendingDownloads().size(), 2u);
  // The later one fails first, so index 0 means x.jpg whether or not a finished download leaves
  // the list.
  nameless->failDownload(1, CameraError{std::nullopt});
  nameless->failDownload(0, CameraError{"Camera busy"});
  loop_.runUntilIdle();

  const std::vector<json> expected = {
      {{"event", "ready"}, {"output_dir", inbox_.string()}},
      {{"event", "camera_connected"}, {"name", "USB Camera"}},
      {{"event", "error"}, {"name", "USB Camera"}, {"message", "Failed to open session"}},
      {{"event", "error"}, {"name", "USB Camera"}, {"message", "Could not claim the USB device"}},
      {{"event", "camera_ready"}, {"name", "USB Camera"}, {"existing_count", 0}},
      {{"event", "downloading"}, {"camera", "USB Camera"}, {"filename", "x.jpg"}},
      {{"event", "downloading"}, {"camera", "USB Camera"}, {"filename", "y.jpg"}},
      {{"event", "download_error"},
       {"camera", "USB Camera"},
       {"filename", "y.jpg"},
       {"message", "Download failed"}},
      {{"event", "download_error"},
       {"camera", "USB Camera"},
       {"filename", "x.jpg"},
       {"message", "Camera busy"}},
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(AgentTest, CompletionFallsBackToTheCameraFileNameAndDirectory) {
  start();
  struct Case {
    const char* label;
    std::optional<std::string> fileName;
    std::optional<std::string> savedName;
    std::optional<fs::path> directory;
    std::string filename;
    std::string path;
  };
  // The saved name goes before the camera's. A path needs both a directory and a name; with either
  // missing it is empty, not half a path.
  const Case cases[] = {
      {"saved name wins", "IMG_1.JPG", "IMG_1-1.JPG", fs::path("/in/d"), "IMG_1-1.JPG",
       "/in/d/IMG_1-1.JPG"},
      {"no saved name", "IMG_1.JPG", std::nullopt, fs::path("/in/d"), "IMG_1.JPG",
       "/in/d/IMG_1.JPG"},
      {"no directory", "IMG_1.JPG", std::nullopt, std::nullopt, "IMG_1.JPG", ""},
      {"no name at all", std::nullopt, std::nullopt, fs::path("/in/d"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the "ready" of start() and the event of the previous case.
    events_.clear();
    camera::DownloadOptions options;
    options.downloadsDirectoryURL = c.directory;
    options.savedFilename = c.savedName;
    // Handed to the agent directly, without a request before it, so the missing values can be
    // combined freely. The file was made on its own, which is why the camera gets the fallback
    // name.
    agent_->didDownloadFile(makeFile(c.fileName), std::nullopt, options, std::nullopt);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], json({{"event", "downloaded"},
                                {"camera", "USB Camera"},
                                {"filename", c.filename},
                                {"path", c.path}}));
  }
}

TEST_F(AgentTest, DevicesOfOtherKindsLeaveNoTrace) {
  start();
  // A plain SimulatedDevice and not a camera: neither its arrival nor its removal may cause an
  // event.
  auto scanner = std::make_shared<SimulatedDevice>("Scanner");
  browser_->attach(scanner);
  loop_.runUntilIdle();
  browser_->detach(scanner);
  loop_.runUntilIdle();
  EXPECT_EQ(names(), std::vector<std::string>{"ready"});
  EXPECT_TRUE(agent_->cameras().empty());
}

TEST_F(AgentTest, ADeviceReportedTwiceIsListedTwiceAndForgottenAtOnce) {
  start();
  auto camera = plug("Canon", "U");
  // The second notice is handled like the first, with another list entry, event and session
  // request. One removal then drops both entries but is reported once.
  browser_->attach(camera);
  loop_.runUntilIdle();
  EXPECT_EQ(agent_->cameras().size(), 2u);
  EXPECT_EQ(camera->sessionRequests(), 2);
  browser_->detach(camera);
  loop_.runUntilIdle();
  EXPECT_TRUE(agent_->cameras().empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"ready", "camera_connected", "camera_connected",
                                               "camera_disconnected"}));
}

TEST_F(AgentTest, OnlyReportsOfReadyCamerasAreFetched) {
  start();
  auto camera = plug("Canon", "U-1");
  camera->openSession();
  // The session is open but the catalog is not complete, so this report is ignored for good;
  // becoming ready later does not bring it back.
  add(*camera, {makeFile("early.jpg")});
  camera->completeCatalog(std::vector<CameraItemRef>{});
  loop_.runUntilIdle();
  EXPECT_TRUE(camera->pendingDownloads().empty()) << "nothing goes back to earlier reports";
  EXPECT_FALSE(fs::exists(dayFolder())) << "an ignored report makes no folder";

  add(*camera, {makeFile("ready.jpg")});
  EXPECT_EQ(camera->pendingDownloads().size(), 1u);

  camera->closeSession();
  loop_.runUntilIdle();
  add(*camera, {makeFile("closed.jpg")});
  // Still the one from ready.jpg; closed.jpg added nothing.
  EXPECT_EQ(camera->pendingDownloads().size(), 1u);

  // A completed catalog alone makes the camera ready again, with no new session in between.
  camera->completeCatalog(std::vector<CameraItemRef>{});
  loop_.runUntilIdle();
  add(*camera, {makeFile("again.jpg")});
  EXPECT_EQ(camera->pendingDownloads().size(), 2u);
}

TEST_F(AgentTest, CamerasWithoutUuidAreKeyedByNameAndLeaveByIt) {
  start();
  // The key is the UUID, then the name, then "cam".
  auto named = plugReady("Fuji", std::nullopt);
  EXPECT_EQ(agent_->readyCameras(), std::set<std::string>{"Fuji"});
  named->removeSelf();
  loop_.runUntilIdle();
  EXPECT_TRUE(agent_->readyCameras().empty());

  // Two nameless cameras without UUID share "cam": one being ready lets both through.
  auto first = plugReady(std::nullopt, std::nullopt);
  // Connected but never made ready itself; its report passes because "cam" is already in the ready
  // set.
  auto second = plug(std::nullopt, std::nullopt);
  add(*second, {makeFile("b.jpg")});
  EXPECT_EQ(second->pendingDownloads().size(), 1u);
  // Removing the first takes the shared key away, so the second is refused from now on although it
  // is still connected. The count stays at 1.
  browser_->detach(first);
  loop_.runUntilIdle();
  add(*second, {makeFile("c.jpg")});
  EXPECT_EQ(second->pendingDownloads().size(), 1u);
}

TEST_F(AgentTest, FiltersByLowerCasedExtension) {
  // What follows the last dot decides, in lower case: a.jpg.NEF is RAW and a.jpg.txt is nothing. A
  // name that is all extension, like .jpg, counts; a trailing space is not trimmed, so "jpg "
  // matches nothing.
  struct Case {
    std::optional<std::string> name;
    bool withoutRaw;
    bool withRaw;
  };
  // By the shape of the name; which extensions are taken, the shared table of photo types says
  // (photo_types_test.cpp).
  const Case cases[] = {
      {"IMG_0001.JPG", true, true}, {"photo.Jpeg", true, true}, {"a.Arw", false, true},
      {"a.jpg.NEF", false, true},   {".jpg", true, true},       {"IMG_0001", false, false},
      {"a.jpg.txt", false, false},  {"a.", false, false},       {"a.jpg ", false, false},
      {std::nullopt, false, false},
  };
  for (const bool includeRaw : {false, true}) {
    // Never started and without a platform, as the filter depends on the name and the RAW setting.
    USBCameraAgent agent(inbox_.string(), includeRaw, AgentPlatform{});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name.value_or("(none)") + (includeRaw ? " with RAW" : ""));
      EXPECT_EQ(agent.shouldDownloadFile(*makeFile(c.name)), includeRaw ? c.withRaw : c.withoutRaw);
    }
  }
}

TEST_F(AgentTest, SkipsFilesDatedBeforeTheCutoff) {
  start();
  now_ = noon;
  auto camera = plugReady("Sony", "S");
  // The agent takes files from 120 s before the session start onwards. The limit itself is
  // included: exact.jpg passes, and one millisecond earlier does not. The creation date decides
  // when there is one, so created-wins.jpg passes despite its old modification date. A file
  // without dates is taken, and so is one dated after the clock.
  const Date cutoff = noon - seconds(120);
  add(*camera, {
                   makeFile("exact.jpg", cutoff),
                   makeFile("early.jpg", cutoff - milliseconds(1)),
                   makeFolder("DCIM"),
                   makeFile("modified.jpg", std::nullopt, cutoff - milliseconds(1)),
                   makeFile("created-wins.jpg", cutoff, cutoff - seconds(3600)),
                   makeFile("undated.jpg"),
                   makeFile("late.jpg", noon + seconds(1)),
               });
  std::vector<std::string> requested;
  for (const auto& download : camera->pendingDownloads()) requested.push_back(*download.file->name);
  EXPECT_EQ(requested,
            (std::vector<std::string>{"exact.jpg", "created-wins.jpg", "undated.jpg", "late.jpg"}));
}

TEST_F(AgentTest, AnotherCameraBecomingReadyMovesTheCutoffForAll) {
  start();
  now_ = noon;
  auto a = plugReady("A", "A");
  // B becomes ready 600 s later and moves the shared start date, so the cutoff is now noon + 480 s
  // for A as well. The file at + 400 s is dropped, though A alone would have taken it; the one at
  // + 480 s lies exactly on the limit and passes.
  now_ = noon + seconds(600);
  auto b = plugReady("B", "B");
  EXPECT_EQ(agent_->sessionStartDate(), noon + seconds(600));
  add(*a,
      {makeFile("before-b.jpg", noon + seconds(400)), makeFile("after.jpg", noon + seconds(480))});
  ASSERT_EQ(a->pendingDownloads().size(), 1u);
  EXPECT_EQ(a->pendingDownloads()[0].file->name, "after.jpg");
  EXPECT_EQ(agent_->readyCameras(), (std::set<std::string>{"A", "B"}));
}

TEST_F(AgentTest, EveryReportOfAReadyCameraMakesTodaysFolder) {
  start();
  auto camera = plugReady("Sony", "S");
  // Even a report without items makes the folder.
  add(*camera, {});
  EXPECT_TRUE(fs::is_directory(dayFolder()));
  // fs::remove throws on a folder that is not empty, so this also shows that nothing was put
  // there.
  fs::remove(dayFolder());
  add(*camera, {makeFile("clip.mov"), makeFolder("100MSDCF")});
  EXPECT_TRUE(fs::is_directory(dayFolder()));
  EXPECT_EQ(names().back(), "camera_ready") << "nothing qualified, nothing said";
}

TEST_F(AgentTest, TheDayFolderIsTheLocalDateOfTheReport) {
  // UTC+5: 18:59:59 UTC is 23:59:59 local, a second later is the next local day.
  ScopedTimeZone plusFive("XYZ-5");
  start();
  const Date beforeMidnight = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                              std::chrono::hours(18) + std::chrono::minutes(59) + seconds(59);
  // The camera becomes ready half a minute early, which puts the cutoff well before both photos.
  now_ = beforeMidnight - seconds(30);
  auto camera = plugReady("Sony", "S");
  now_ = beforeMidnight;
  add(*camera, {makeFile("late.jpg", beforeMidnight - seconds(5))});
  // Now 00:00:01 local time on the 17th, while the photo is dated 23:59:58 on the 16th. It goes to
  // the 17th: the time of the report counts, not that of the photo.
  now_ = beforeMidnight + seconds(2);
  add(*camera, {makeFile("taken-yesterday.jpg", beforeMidnight - seconds(1))});
  ASSERT_EQ(camera->pendingDownloads().size(), 2u);
  EXPECT_EQ(camera->pendingDownloads()[0].options.downloadsDirectoryURL, inbox_ / "2026-12-16");
  EXPECT_EQ(camera->pendingDownloads()[1].options.downloadsDirectoryURL, inbox_ / "2026-12-17");
  EXPECT_TRUE(fs::is_directory(inbox_ / "2026-12-17"));
}

TEST_F(AgentTest, ARelativeInboxIsReportedVerbatimAndDownloadedToAnAbsoluteFolder) {
  fs::create_directories(inbox_.parent_path());
  const fs::path previous = fs::current_path();
  // The agent starts and handles the report inside this directory, and it is left before the
  // checks. The download folder must therefore have been made absolute by then, while "ready"
  // repeats the path as it was given.
  fs::current_path(inbox_.parent_path());
  start(false, "rel/in");
  auto camera = plugReady("Sony", "S");
  add(*camera, {makeFile("a.jpg")});
  fs::current_path(previous);
  EXPECT_EQ(events_[0]["output_dir"], "rel/in");
  ASSERT_EQ(camera->pendingDownloads().size(), 1u);
  EXPECT_EQ(camera->pendingDownloads()[0].options.downloadsDirectoryURL,
            inbox_.parent_path() / "rel/in/2026-12-16");
  // Files on disk are not to be replaced, and the camera keeps its own copies.
  EXPECT_FALSE(camera->pendingDownloads()[0].options.overwrite);
  EXPECT_FALSE(camera->pendingDownloads()[0].options.deleteAfterSuccessfulDownload);
}

TEST_F(AgentTest, DownloadsLandWholeAndNeverReplaceAFile) {
  start();
  auto a = plugReady("Cam A", "A");
  // Has a UUID but no name, so it is keyed by "B" and shown as "USB Camera".
  auto b = plugReady(std::nullopt, "B");
  fs::create_directories(dayFolder());
  // Takes the plain name before either camera delivers, so both copies of IMG_0001.JPG need a
  // number.
  std::ofstream(dayFolder() / "IMG_0001.JPG") << "already there";
  add(*a, {makeFile("IMG_0001.JPG"), makeFile("IMG_0002.JPG")});
  add(*b, {makeFile("IMG_0001.JPG")});
  // Completions in another order than the requests.
  b->finishDownload(0, "from b");
  // Numbers are given on completion, not on request: A asked for IMG_0001.JPG first, but B
  // finished first and got -1, which leaves -2 for A.
  a->finishDownload(1, "a two");
  a->finishDownload(0, "a one");
  loop_.runUntilIdle();

  EXPECT_EQ(read(dayFolder() / "IMG_0001.JPG"), "already there");
  EXPECT_EQ(read(dayFolder() / "IMG_0001-1.JPG"), "from b");
  EXPECT_EQ(read(dayFolder() / "IMG_0002.JPG"), "a two");
  EXPECT_EQ(read(dayFolder() / "IMG_0001-2.JPG"), "a one");

  const auto done = eventsNamed("downloaded");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], json({{"event", "downloaded"},
                           {"camera", "USB Camera"},
                           {"filename", "IMG_0001-1.JPG"},
                           {"path", (dayFolder() / "IMG_0001-1.JPG").string()}}));
  // Events follow the order of completion, so A's IMG_0001 comes last.
  EXPECT_EQ(done[2]["filename"], "IMG_0001-2.JPG");
  EXPECT_EQ(done[2]["camera"], "Cam A");

  // Every "downloading" comes before the outcome of the same file.
  std::vector<std::string> seen;
  for (const auto& event : events_) {
    if (event["event"] == "downloading") seen.push_back(event["camera"].get<std::string>());
    if (event["event"] == "downloaded") {
      EXPECT_NE(std::find(seen.begin(), seen.end(), event["camera"].get<std::string>()),
                seen.end());
    }
  }
}

TEST_F(AgentTest, ADownloadThatCannotLandIsAnError) {
  start();
  auto camera = plugReady("Sony", "S");
  add(*camera, {makeFile("a.jpg")});
  fs::remove_all(dayFolder());  // the folder went away under the download
  // The camera delivers its bytes without an error; it is the saving that fails, and the system's
  // reason ends up in the message.
  camera->finishDownload(0, "bytes");
  loop_.runUntilIdle();
  const auto errors = eventsNamed("download_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["filename"], "a.jpg");
  EXPECT_NE(errors[0]["message"].get<std::string>().find("No such file"), std::string::npos);
}

#ifndef NDEBUG
// The agent's handlers belong to the main thread, which never waits for a camera; a camera layer
// that called one from its worker would race with every other handler. Debug builds stop there.
TEST(AgentThreadDeathTest, AHandlerCalledOffTheMainThreadStopsADebugBuild) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto offTheMainThread = [] {
    USBCameraAgent agent("inbox", false, AgentPlatform{});
    camera::SimulatedDevice device("Scanner");
    // Joined at once, so the two threads do not overlap. What stops the program is the identity of
    // the calling thread, not an actual race.
    std::thread([&] { agent.didRemoveDevice(device); }).join();
  };
  EXPECT_DEATH(offTheMainThread(), "off the thread that owns this object");
  // On its own thread the same call goes through.
  AgentPlatform quiet;
  // The sink discards events; what matters here is that the call returns.
  quiet.emit = [](const EventRecord&) {};
  USBCameraAgent agent("inbox", false, quiet);
  camera::SimulatedDevice device("Scanner");
  agent.didRemoveDevice(device);
}
#endif

}  // namespace
}  // namespace korvane
