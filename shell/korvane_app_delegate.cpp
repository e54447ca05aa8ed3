#include "shell/korvane_app_delegate.h"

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

void KorvaneAppDelegate::runOpenPanel(const OpenPanelParameters& parameters,
                                      FileChooserCompletion completion) {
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

void KorvaneAppDelegate::loadPage() { webView_->loadRequest(pageAddress(server_.port())); }

}  // namespace korvane::shell
