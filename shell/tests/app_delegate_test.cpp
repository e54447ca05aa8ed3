/*
 * Drives KorvaneAppDelegate through hand-written fakes, so no real window, server process or clock
 * takes part. The server, toolkit, window and web view fakes append to one shared Log, which lets
 * a test compare the order of calls across all of them. The open panel and timer fakes instead
 * hold the callbacks they are given until the test runs them, so a test decides when a sheet ends
 * or a delay passes. Tests of later behaviour launch the delegate first and clear the log, leaving
 * only what the step under test caused. The dropped-file tests also put real files in a temporary
 * folder, because the delegate walks it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/korvane_app_delegate.h"

namespace korvane::shell {
namespace {

using Log = std::vector<std::string>;

class FakeServer final : public ServerControl {
 public:
  explicit FakeServer(Log& log) : log_(log) {}
  void launchServerIfNeeded() override { log_.push_back("launchServerIfNeeded"); }
  void stopServers() override { log_.push_back("stopServers"); }
  std::uint16_t port() const override { return port_; }

  // Public so that a test can change it before launch and see whether the delegate reads the port
  // then or kept an earlier value.
  std::uint16_t port_ = 8778;

 private:
  Log& log_;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  void makeKeyAndOrderFront() override { log_.push_back("makeKeyAndOrderFront"); }

 private:
  Log& log_;
};

class FakeWebView final : public WebView {
 public:
  explicit FakeWebView(Log& log) : log_(log) {}
  void loadRequest(const std::string& url) override { log_.push_back("loadRequest " + url); }
  void runUserScript(const std::string& script) override { log_.push_back("script " + script); }

 private:
  Log& log_;
};

// Hands ownership of what it creates to the caller and keeps only copies of the settings and plain
// pointers for later comparison.
class FakeToolkit final : public Toolkit {
 public:
  explicit FakeToolkit(Log& log) : log_(log) {}

  std::unique_ptr<Window> createWindow(const WindowSettings& settings) override {
    log_.push_back("createWindow");
    windowSettings = settings;
    auto window = std::make_unique<FakeWindow>(log_);
    // Taken before the return gives the window away. It stays valid only while the caller keeps
    // the window alive.
    createdWindow = window.get();
    return window;
  }

  std::unique_ptr<WebView> createWebView(Window& window, const WebViewSettings& settings,
                                         WebViewDelegate& delegate) override {
    log_.push_back("createWebView");
    // The web view must be built for the window just created. Before createWindow the pointer is
    // null, so the wrong order fails here too.
    EXPECT_EQ(&window, createdWindow);
    webViewSettings = settings;
    webViewDelegate = &delegate;
    return std::make_unique<FakeWebView>(log_);
  }

  // Empty until createWindow runs, so a test can tell a call that never came from one made with
  // default settings.
  std::optional<WindowSettings> windowSettings;
  std::optional<WebViewSettings> webViewSettings;
  Window* createdWindow = nullptr;
  WebViewDelegate* webViewDelegate = nullptr;

 private:
  Log& log_;
};

// Records each sheet and never ends one by itself; a test ends it by calling the stored
// completion.
class FakeOpenPanel final : public OpenPanel {
 public:
  struct Sheet {
    Window* window;
    OpenPanelOptions options;
    Completion completion;
  };

  void beginSheetModalForWindow(Window& window, const OpenPanelOptions& options,
                                Completion completion) override {
    sheets.push_back({&window, options, std::move(completion)});
  }

  std::vector<Sheet> sheets;
};

// Ignores the length of the delay and only records it. Tasks run when a test calls fire or takes
// one out by hand.
class FakeTimer final : public MainLoopTimer {
 public:
  void runAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    pending.push_back({delay, std::move(task)});
  }

  // Runs what is due now, as the main loop would once the delay has passed.
  void fire() {
    // The tasks are moved out before they run, since a task may call runAfter again and growing
    // the list during the loop would invalidate its iterators. Anything added meanwhile waits for
    // the next fire.
    auto due = std::move(pending);
    pending.clear();
    for (auto& [delay, task] : due) task();
  }

  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
};

// The order of the members matters: log comes first because the fakes hold references to it, and
// delegate comes last so that it is destroyed while the fakes still exist. GoogleTest builds a new
// fixture for each test, so no log or pending task carries over.
class AppDelegateTest : public ::testing::Test {
 protected:
  Log log;
  FakeServer server{log};
  FakeToolkit toolkit{log};
  FakeOpenPanel openPanel;
  FakeTimer timer;
  KorvaneAppDelegate delegate{server, toolkit, openPanel, timer};
};

TEST_F(AppDelegateTest, EnsuresTheServerBeforeAnyWindowThenShowsAndLoads) {
  EXPECT_EQ(delegate.window(), nullptr);
  EXPECT_EQ(delegate.webView(), nullptr);

  delegate.applicationDidFinishLaunching();

  // Comparing the whole log catches a missing, extra or misplaced call. The server has to come
  // first because the page load at the end depends on it.
  EXPECT_EQ(log, (Log{"launchServerIfNeeded", "createWindow", "createWebView",
                      "makeKeyAndOrderFront", "loadRequest http://127.0.0.1:8778"}));
  EXPECT_EQ(delegate.window(), toolkit.createdWindow);
  EXPECT_NE(delegate.webView(), nullptr);
  EXPECT_EQ(toolkit.webViewDelegate, &delegate);
  EXPECT_TRUE(timer.pending.empty());
}

TEST_F(AppDelegateTest, BuildsTheWindowAndWebViewAsDesigned) {
  delegate.applicationDidFinishLaunching();

  // ASSERT rather than EXPECT, because dereferencing an empty optional on the next line would be
  // undefined.
  ASSERT_TRUE(toolkit.windowSettings);
  const WindowSettings& window = *toolkit.windowSettings;
  EXPECT_EQ(window.title, "Korvane Studio \xE2\x80\x94 Camera FTP Receiver & Auto Uploader");
  EXPECT_EQ(window.contentSize, (Size{1400, 880}));
  EXPECT_EQ(window.minimumSize, (Size{1120, 680}));
  EXPECT_EQ(window.style, 15u);
  EXPECT_EQ(window.placement, WindowPlacement::centredOnScreen);
  EXPECT_EQ(window.background, (Color{0.067, 0.067, 0.075, 1.0}));

  ASSERT_TRUE(toolkit.webViewSettings);
  // Both settings default to true, so false here shows that the delegate set them itself.
  EXPECT_FALSE(toolkit.webViewSettings->developerExtrasEnabled);
  EXPECT_FALSE(toolkit.webViewSettings->drawsBackground);
}

TEST_F(AppDelegateTest, PageAddressFollowsTheServerPort) {
  // Set after the fixture has built the delegate with port 8778, so an address formed in the
  // constructor would fail this test.
  server.port_ = 18778;
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(log.back(), "loadRequest http://127.0.0.1:18778");
  EXPECT_EQ(KorvaneAppDelegate::pageAddress(8778), "http://127.0.0.1:8778");
}

TEST_F(AppDelegateTest, ProvisionalFailureRetriesAfterThreeTenthsOfASecond) {
  delegate.applicationDidFinishLaunching();
  log.clear();

  delegate.didFailProvisionalNavigation(ProvisionalFailure::other);
  ASSERT_EQ(timer.pending.size(), 1u);
  EXPECT_EQ(timer.pending[0].first, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.empty()) << "nothing happens before the delay has passed";

  timer.fire();
  // The retry goes through the server check again before it loads, so a server that has ended
  // since launch gets started anew.
  EXPECT_EQ(log, (Log{"launchServerIfNeeded", "loadRequest http://127.0.0.1:8778"}));
}

TEST_F(AppDelegateTest, RetriesWithoutLimitOneTaskPerFailure) {
  delegate.applicationDidFinishLaunching();
  log.clear();

  constexpr int failures = 25;
  for (int i = 0; i < failures; ++i) {
    delegate.didFailProvisionalNavigation(ProvisionalFailure::other);
    // Each fire empties the list, so a size of one in every round means one failure schedules
    // exactly one task. The 25 rounds therefore leave 50 log entries, in pairs.
    ASSERT_EQ(timer.pending.size(), 1u);
    timer.fire();
  }
  Log expected;
  for (int i = 0; i < failures; ++i) {
    expected.push_back("launchServerIfNeeded");
    expected.push_back("loadRequest http://127.0.0.1:8778");
  }
  EXPECT_EQ(log, expected);
}

TEST_F(AppDelegateTest, SupersededOrDivertedLoadsAreNotRetried) {
  delegate.applicationDidFinishLaunching();
  log.clear();

  for (auto failure :
       {ProvisionalFailure::cancelled, ProvisionalFailure::interruptedByPolicyChange}) {
    // Prints the enumerator's number on failure: 1 for cancelled, 2 for interruptedByPolicyChange.
    SCOPED_TRACE(static_cast<int>(failure));
    delegate.didFailProvisionalNavigation(failure);
    EXPECT_TRUE(timer.pending.empty());
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(AppDelegateTest, OpenPanelChoosesFilesOnlyModalToTheWindow) {
  delegate.applicationDidFinishLaunching();

  // Both values are tried so that a fixed setting in the delegate could not pass.
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple);
    openPanel.sheets.clear();
    delegate.runOpenPanel({.allowsMultipleSelection = multiple}, [](auto) {});
    ASSERT_EQ(openPanel.sheets.size(), 1u);
    const auto& sheet = openPanel.sheets[0];
    EXPECT_EQ(sheet.window, delegate.window());
    EXPECT_TRUE(sheet.options.canChooseFiles);
    EXPECT_FALSE(sheet.options.canChooseDirectories);
    EXPECT_EQ(sheet.options.allowsMultipleSelection, multiple);
  }
}

TEST_F(AppDelegateTest, OpenPanelAnswersThePageOnceWithItsResponse) {
  delegate.applicationDidFinishLaunching();
  struct Case {
    const char* name;
    ModalResponse response;
    std::vector<std::string> chosen;
    // nullopt stands for a cancelled chooser, which is different from an empty list of files.
    std::optional<std::vector<std::string>> answer;
  };
  const Case cases[] = {
      {"ok with one file",
       ModalResponse::ok,
       {"/tmp/a.jpg"},
       std::vector<std::string>{"/tmp/a.jpg"}},
      {"ok with several",
       ModalResponse::ok,
       {"/tmp/a.jpg", "/tmp/b c.jpg"},
       std::vector<std::string>{"/tmp/a.jpg", "/tmp/b c.jpg"}},
      {"cancel", ModalResponse::cancel, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openPanel.sheets.clear();
    std::vector<std::optional<std::vector<std::string>>> answers;
    delegate.runOpenPanel({.allowsMultipleSelection = true},
                          [&answers](auto files) { answers.push_back(std::move(files)); });
    ASSERT_EQ(openPanel.sheets.size(), 1u);
    EXPECT_TRUE(answers.empty()) << "the page waits until the panel ends";
    // Ends the sheet by hand. The answer has to arrive within this call, and a cancel must produce
    // one as well, since the page's completion is owed exactly one call.
    openPanel.sheets[0].completion(c.response, c.chosen);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.answer);
  }
}

// A folder as a file manager drags it: photos in it and in a subfolder.
class DroppedFolder {
 public:
  DroppedFolder() {
    char pattern[] = "/tmp/korvane-drop-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "card" / "100NIKON");
    for (const char* name : {"card/b.jpg", "card/100NIKON/a.nef", "loose.jpg"}) {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the next one is made. The folders must exist already, as ofstream does not create them.
      std::ofstream(root_ / name) << "photo";
    }
  }
  ~DroppedFolder() { std::filesystem::remove_all(root_); }
  std::string path(const char* name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

TEST_F(AppDelegateTest, DroppedFilesAnswerThePagesChooserWithEveryFileInsideFolders) {
  delegate.applicationDidFinishLaunching();
  log.clear();
  DroppedFolder folder;

  delegate.didDropFiles({folder.path("loose.jpg"), folder.path("card")});
  // The page is asked to open its import chooser; no dialog is shown for it.
  EXPECT_EQ(log, (Log{"script document.getElementById('import')?.click();"}));
  std::vector<std::optional<std::vector<std::string>>> answers;
  delegate.runOpenPanel({.allowsMultipleSelection = true},
                        [&answers](auto files) { answers.push_back(std::move(files)); });
  EXPECT_TRUE(openPanel.sheets.empty());
  ASSERT_EQ(answers.size(), 1u);
  // Drop order is kept, so loose.jpg comes before the contents of card. Within card the expected
  // order follows the paths: the 1 of 100NIKON sorts before the b of b.jpg, although b.jpg was
  // created first. Directory iteration promises no order, so the delegate has to impose this one.
  EXPECT_EQ(answers[0],
            (std::vector<std::string>{folder.path("loose.jpg"), folder.path("card/100NIKON/a.nef"),
                                      folder.path("card/b.jpg")}));

  // Taken once: the next chooser is the user's own and shows the dialog.
  delegate.runOpenPanel({.allowsMultipleSelection = true}, [](auto) {});
  EXPECT_EQ(openPanel.sheets.size(), 1u);
}

TEST_F(AppDelegateTest, DroppedFilesNotAskedForExpireAndEmptyDropsAskNothing) {
  delegate.applicationDidFinishLaunching();
  log.clear();
  DroppedFolder folder;

  // An empty folder, or one no longer there: nothing to import, the page is not bothered.
  std::filesystem::create_directories(folder.path("empty"));
  delegate.didDropFiles({folder.path("empty")});
  EXPECT_TRUE(log.empty());
  // A drop without files must not start an expiry task either.
  EXPECT_TRUE(timer.pending.empty());

  delegate.didDropFiles({folder.path("loose.jpg")});
  ASSERT_EQ(timer.pending.size(), 1u);
  EXPECT_EQ(timer.pending[0].first, KorvaneAppDelegate::droppedFilesWait);
  timer.fire();
  // The page never asked (it was not loaded): a chooser opened later is the user's own.
  delegate.runOpenPanel({.allowsMultipleSelection = true}, [](auto) {});
  EXPECT_EQ(openPanel.sheets.size(), 1u);

  // A second drop before the first expires: the first one's expiry leaves the second alone.
  delegate.didDropFiles({folder.path("loose.jpg")});
  delegate.didDropFiles({folder.path("card")});
  // Each drop schedules its own expiry, and the second drop does not remove the first one's task.
  ASSERT_EQ(timer.pending.size(), 2u);
  // Only the first task is taken out and run; fire would run both and expire the second drop as
  // well.
  auto first = std::move(timer.pending[0].second);
  first();
  std::vector<std::optional<std::vector<std::string>>> answers;
  delegate.runOpenPanel({.allowsMultipleSelection = true},
                        [&answers](auto files) { answers.push_back(std::move(files)); });
  ASSERT_EQ(answers.size(), 1u);
  // The folder card holds two files and the first drop had one. Two therefore means the second
  // drop replaced the first; adding to it would give three.
  EXPECT_EQ(answers[0]->size(), 2u);
}

TEST_F(AppDelegateTest, ClosingTheWindowTerminatesAndStopsTheServer) {
  delegate.applicationDidFinishLaunching();
  log.clear();
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  // Agreeing to terminate stops nothing yet; the server is stopped in applicationWillTerminate.
  EXPECT_TRUE(log.empty());
  delegate.applicationWillTerminate();
  EXPECT_EQ(log, (Log{"stopServers"}));
}

TEST_F(AppDelegateTest, ALaunchWhileRunningRaisesTheWindowAndStartsNothing) {
  delegate.applicationShouldHandleReopen();
  EXPECT_TRUE(log.empty()) << "nothing to raise before the window exists";

  delegate.applicationDidFinishLaunching();
  log.clear();
  delegate.applicationShouldHandleReopen();
  EXPECT_EQ(log, (Log{"makeKeyAndOrderFront"}));
  EXPECT_TRUE(timer.pending.empty());
}

TEST_F(AppDelegateTest, TheStudioPageStaysAndOtherSitesGoToTheBrowser) {
  // Differs from the default 8778, so the table can show that the studio's origin follows the
  // server's port and is not fixed.
  server.port_ = 18778;
  delegate.applicationDidFinishLaunching();
  using enum NavigationKind;
  using enum NavigationPolicy;
  struct Case {
    const char* name;
    NavigationKind kind;
    UrlOrigin target;
    NavigationPolicy policy;
  };
  // The rows pair kinds with targets because neither decides alone: https on example.org opens in
  // the browser for a link or a new window but is ignored for other. An origin counts as the
  // studio only when scheme, host and port all match, and even then a new window goes to the
  // browser.
  const Case cases[] = {
      {"the studio page", other, {"http", "127.0.0.1", 18778}, allow},
      {"a link within the studio", linkActivated, {"http", "127.0.0.1", 18778}, allow},
      {"the default port's studio", other, {"http", "127.0.0.1", 8778}, ignore},
      {"localhost is another origin", linkActivated, {"http", "localhost", 18778}, openInBrowser},
      {"https on the studio's port", linkActivated, {"https", "127.0.0.1", 18778}, openInBrowser},
      {"a link to another site", linkActivated, {"https", "example.org", 443}, openInBrowser},
      {"a mail address", linkActivated, {"mailto", "", -1}, openInBrowser},
      {"a dropped file", other, {"file", "", -1}, ignore},
      {"a dropped link", other, {"https", "example.org", 443}, ignore},
      {"a script leaving the studio", other, {"http", "example.org", 80}, ignore},
      {"a link to a local file", linkActivated, {"file", "", -1}, ignore},
      {"a link to another program's scheme", linkActivated, {"steam", "run", -1}, ignore},
      {"an empty page", other, {"about", "", -1}, ignore},
      {"a new window elsewhere", newWindow, {"https", "example.org", 443}, openInBrowser},
      {"a new window on the studio", newWindow, {"http", "127.0.0.1", 18778}, openInBrowser},
      {"a new empty window", newWindow, {"about", "", -1}, ignore},
      {"a new window on a file", newWindow, {"file", "", -1}, ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delegate.decidePolicyForNavigation({c.kind, c.target}), c.policy);
  }
  EXPECT_TRUE(timer.pending.empty());
}

}  // namespace
}  // namespace korvane::shell
