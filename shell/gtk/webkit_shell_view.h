#pragma once

#include <memory>

#include "shell/gtk/gtk_shell_window.h"
#include "shell/web_view.h"

namespace korvane::shell {

// A WebKitWebView that fills `window`, reporting to `delegate`.
std::unique_ptr<WebView> makeWebKitShellView(GtkShellWindow& window,
                                             const WebViewSettings& settings,
                                             WebViewDelegate& delegate);

}  // namespace korvane::shell
