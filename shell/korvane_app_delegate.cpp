#include "shell/korvane_app_delegate.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace korvane::shell {

KorvaneAppDelegate::KorvaneAppDelegate(ServerControl& server, Toolkit& toolkit,
                                       OpenPanel& openPanel, MainLoopTimer& timer)
    : server_(server), toolkit_(toolkit), openPanel_(openPanel), timer_(timer) {}

WindowSettings KorvaneAppDelegate::windowSettings() {
  WindowSettings settings;
  settings.title = "Korvane Studio \u2014 Camera FTP Receiver & Auto Uploader";
  settings.contentSize = {1400, 880};
  settings.minimumSize = {1120, 680};
  settings.style = titled | closable | miniaturizable | resizable;
  settings.placement = WindowPlacement::centredOnScreen;
  settings.background = {0.067, 0.067, 0.075, 1.0};
  return settings;
}

WebViewSettings KorvaneAppDelegate::webViewSettings() {
  WebViewSettings settings;
  settings.developerExtrasEnabled = false;
  settings.drawsBackground = false;
  return settings;
}

std::string KorvaneAppDelegate::pageAddress(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

void KorvaneAppDelegate::applicationDidFinishLaunching() {
  // Nothing is shown until the server answers or its wait has run out.
  server_.launchServerIfNeeded();
  window_ = toolkit_.createWindow(windowSettings());
  webView_ = toolkit_.createWebView(*window_, webViewSettings(), *this);
  window_->makeKeyAndOrderFront();
  loadPage();
}

// The running studio comes to the front; a second window or server would only compete for the
// same port and cameras.
void KorvaneAppDelegate::applicationShouldHandleReopen() {
  if (window_) window_->makeKeyAndOrderFront();
}

bool KorvaneAppDelegate::applicationShouldTerminateAfterLastWindowClosed() { return true; }

void KorvaneAppDelegate::applicationWillTerminate() { server_.stopServers(); }

void KorvaneAppDelegate::didFailProvisionalNavigation(ProvisionalFailure failure) {
  // A cancelled load was superseded by the page's own navigation, and a policy change hands the
  // response to a download: the page the user went to is fine, and reloading the home page
  // would replace it.
  if (failure != ProvisionalFailure::other) return;
  timer_.runAfter(loadRetryDelay, [this] {
    server_.launchServerIfNeeded();
    loadPage();
  });
}

NavigationPolicy KorvaneAppDelegate::decidePolicyForNavigation(const NavigationRequest& request) {
  // Only what a browser shows or hands on to the mail program; never a local file or a scheme
  // some other program registered.
  const bool browsable = request.target.scheme == "http" || request.target.scheme == "https" ||
                         request.target.scheme == "mailto";
  if (request.kind == NavigationKind::newWindow) {
    return browsable ? NavigationPolicy::openInBrowser : NavigationPolicy::ignore;
  }
  const UrlOrigin studio{"http", "127.0.0.1", server_.port()};
  if (request.target == studio) return NavigationPolicy::allow;
  // Anything else would replace the studio page, which no load retry brings back. A link the
  // user followed goes to the browser; a drop, a script or a form going elsewhere goes nowhere.
  if (request.kind == NavigationKind::linkActivated && browsable) {
    return NavigationPolicy::openInBrowser;
  }
  return NavigationPolicy::ignore;
}

void KorvaneAppDelegate::runOpenPanel(const OpenPanelParameters& parameters,
                                      FileChooserCompletion completion) {
  if (!droppedFiles_.empty()) {
    auto files = std::move(droppedFiles_);
    droppedFiles_.clear();
    if (!parameters.allowsMultipleSelection) files.resize(1);
    completion(std::move(files));
    return;
  }
  OpenPanelOptions options;
  options.canChooseFiles = true;
  options.canChooseDirectories = false;
  options.allowsMultipleSelection = parameters.allowsMultipleSelection;
  openPanel_.beginSheetModalForWindow(
      *window_, options,
      [completion = std::move(completion)](ModalResponse response,
                                           std::vector<std::string> chosenFiles) {
        if (response == ModalResponse::ok) {
          completion(std::move(chosenFiles));
        } else {
          completion(std::nullopt);
        }
      });
}

namespace {

// `paths` with every folder replaced by the regular files inside it and its subfolders, in name
// order; what cannot be read is left out.
std::vector<std::string> filesWithin(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const auto& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> inside;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(path, options, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error)) inside.push_back(it->path().string());
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

}  // namespace

void KorvaneAppDelegate::didDropFiles(std::vector<std::string> paths) {
  if (!webView_) return;
  droppedFiles_ = filesWithin(paths);
  if (droppedFiles_.empty()) return;
  const std::uint64_t drop = ++dropCount_;
  // The page's own import control; the answer to the chooser it opens is the dropped files.
  webView_->runUserScript("document.getElementById('import')?.click();");
  timer_.runAfter(droppedFilesWait, [this, drop] { forgetDroppedFiles(drop); });
}

void KorvaneAppDelegate::forgetDroppedFiles(std::uint64_t drop) {
  // A chooser the user opens later must not be answered with files dropped long ago.
  if (drop == dropCount_) droppedFiles_.clear();
}

void KorvaneAppDelegate::loadPage() { webView_->loadRequest(pageAddress(server_.port())); }

}  // namespace korvane::shell
