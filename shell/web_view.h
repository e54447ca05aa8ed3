#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::shell {

struct WebViewSettings {
  // The inspector and the other developer tools.
  bool developerExtrasEnabled = true;
  // When false the view paints nothing of its own and the window shows through where the page
  // paints nothing.
  bool drawsBackground = true;
};

// Why a load failed before its page was committed.
enum class ProvisionalFailure {
  // Anything else: nothing answered on the port, the connection broke, the server failed.
  other,
  // The load was given up for another one, as when the page navigates away on its own.
  cancelled,
  // The response is not shown but handled otherwise, as a download.
  interruptedByPolicyChange,
};

struct OpenPanelParameters {
  bool allowsMultipleSelection = false;
};

// Scheme, host and port of a URL as the web view's own URL parser reads them: scheme and host in
// lower case, the port filled in from the scheme where the URL names none (-1 when the scheme
// has no default port).
struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = -1;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

enum class NavigationKind {
  // The user activated a link in the page.
  linkActivated,
  // The page asks for a new window: a link with a target, window.open().
  newWindow,
  // Anything else: a script, a form, a reload, a file or link dropped on the view.
  other,
};

struct NavigationRequest {
  NavigationKind kind = NavigationKind::other;
  UrlOrigin target;
};

enum class NavigationPolicy {
  allow,
  // Not in this view: the desktop's default browser opens it.
  openInBrowser,
  ignore,
};

// The chosen files' paths, or nothing when the user cancelled.
using FileChooserCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

// Receives the web view's reports, on the main thread.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;

  // Failures after commit are not reported here.
  virtual void didFailProvisionalNavigation(ProvisionalFailure failure) = 0;

  // Asked before every navigation of the view and every new window the page asks for.
  virtual NavigationPolicy decidePolicyForNavigation(const NavigationRequest& request) = 0;

  // The page asks for files (a file input). `completion` must be called exactly once.
  virtual void runOpenPanel(const OpenPanelParameters& parameters,
                            FileChooserCompletion completion) = 0;

  // Files or folders dragged onto the view from the desktop, by their paths. The web engine
  // gives a page no access to dropped files, so the view takes such drops itself and hands them
  // here instead of to the page.
  virtual void didDropFiles(std::vector<std::string> paths) = 0;
};

// A web view that fills its window's content area and follows its size. Lives on the main
// thread, inside the window it was created for.
class WebView {
 public:
  virtual ~WebView() = default;

  virtual void loadRequest(const std::string& url) = 0;

  // Runs `script` in the page as if the user had acted (so that it may open the page's file
  // chooser). Nothing comes back.
  virtual void runUserScript(const std::string& script) = 0;
};

}  // namespace korvane::shell
