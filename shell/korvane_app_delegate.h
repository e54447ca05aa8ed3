#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/application_delegate.h"
#include "shell/main_loop_timer.h"
#include "shell/open_panel.h"
#include "shell/server_control.h"
#include "shell/toolkit.h"
#include "shell/web_view.h"
#include "shell/window.h"

namespace korvane::shell {

// studio-shell's application: makes sure the local server runs, shows its web interface in one
// window, reloads while the server cannot be reached, keeps the studio page in its window (other
// sites go to the desktop's browser), answers the page's file choosers and stops the server when
// the window closes. Owned by main; everything runs on the main thread.
class KorvaneAppDelegate final : public ApplicationDelegate, public WebViewDelegate {
 public:
  static constexpr std::chrono::milliseconds loadRetryDelay{300};
  // Reverse-DNS name of the application, shared by the desktop entry, the icon and the window's
  // application id; one instance per user session runs under it.
  static constexpr char applicationId[] = "invalid.korvane.Studio";

  KorvaneAppDelegate(ServerControl& server, Toolkit& toolkit, OpenPanel& openPanel,
                     MainLoopTimer& timer);

  static WindowSettings windowSettings();
  static WebViewSettings webViewSettings();
  // "http://127.0.0.1:<port>": no path, query or fragment.
  static std::string pageAddress(std::uint16_t port);

  void applicationDidFinishLaunching() override;
  void applicationShouldHandleReopen() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override;
  void applicationWillTerminate() override;

  void didFailProvisionalNavigation(ProvisionalFailure failure) override;
  NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) override;
  void runOpenPanel(const OpenPanelParameters& parameters,
                    FileChooserCompletion completion) override;
  // Dropped files are imported as if chosen with the page's "Import photos…": the page is asked
  // to open its chooser, which is answered with them (every file inside a dropped folder).
  void didDropFiles(std::vector<std::string> paths) override;

  // How long dropped files wait for the page to ask for them.
  static constexpr std::chrono::milliseconds droppedFilesWait{5000};

  // Null until launching has finished.
  Window* window() const { return window_.get(); }
  WebView* webView() const { return webView_.get(); }

 private:
  void loadPage();
  void forgetDroppedFiles(std::uint64_t drop);

  ServerControl& server_;
  Toolkit& toolkit_;
  OpenPanel& openPanel_;
  MainLoopTimer& timer_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<WebView> webView_;
  // The last drop's files, until the page's chooser takes them or they expire.
  std::vector<std::string> droppedFiles_;
  std::uint64_t dropCount_ = 0;
};

}  // namespace korvane::shell
