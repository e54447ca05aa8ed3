#pragma once

#include <memory>

#include "shell/web_view.h"
#include "shell/window.h"

namespace korvane::shell {

// Builds the windowing objects the app delegate shows. Main thread only.
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual std::unique_ptr<Window> createWindow(const WindowSettings& settings) = 0;

  // The view fills `window`'s content area; `delegate` must outlive it.
  virtual std::unique_ptr<WebView> createWebView(Window& window, const WebViewSettings& settings,
                                                 WebViewDelegate& delegate) = 0;
};

}  // namespace korvane::shell
