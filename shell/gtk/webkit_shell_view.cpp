#include "shell/gtk/webkit_shell_view.h"

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::shell {
namespace {

// One file chooser request of the page, answered exactly once: with files, with nothing, or, if
// no answer was given by the time the last holder lets go, as cancelled. Main thread only.
class FileChooserAnswer {
 public:
  explicit FileChooserAnswer(WebKitFileChooserRequest* request)
      : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))) {}
  ~FileChooserAnswer() {
    answer(std::nullopt);
    g_object_unref(request_);
  }
  FileChooserAnswer(const FileChooserAnswer&) = delete;
  FileChooserAnswer& operator=(const FileChooserAnswer&) = delete;

  void answer(const std::optional<std::vector<std::string>>& files) {
    if (answered_) return;
    answered_ = true;
    if (!files) {
      webkit_file_chooser_request_cancel(request_);
      return;
    }
    std::vector<const gchar*> paths;
    paths.reserve(files->size() + 1);
    for (const auto& file : *files) paths.push_back(file.c_str());
    paths.push_back(nullptr);
    webkit_file_chooser_request_select_files(request_, paths.data());
  }

 private:
  WebKitFileChooserRequest* request_;
  bool answered_ = false;
};

// Owned by the app delegate, on the main thread; the GTK widget lives inside its window.
class WebKitShellView final : public WebView {
 public:
  WebKitShellView(GtkShellWindow& window, const WebViewSettings& settings,
                  WebViewDelegate& delegate)
      : delegate_(delegate) {
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_),
                                                settings.developerExtrasEnabled);
    if (!settings.drawsBackground) {
      const GdkRGBA transparent = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &transparent);
    }
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    if (GtkWindow* gtkWindow = window.gtkWindow()) {
      gtk_window_set_child(gtkWindow, GTK_WIDGET(view_));
    }
  }

  ~WebKitShellView() override {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }

  WebKitShellView(const WebKitShellView&) = delete;
  WebKitShellView& operator=(const WebKitShellView&) = delete;

  void loadRequest(const std::string& url) override {
    webkit_web_view_load_uri(view_, url.c_str());
  }

 private:
  static ProvisionalFailure classify(const GError* error) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      return ProvisionalFailure::cancelled;
    }
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return ProvisionalFailure::interruptedByPolicyChange;
    }
    return ProvisionalFailure::other;
  }

  // Returning TRUE keeps WebKit's own error page out: the shell shows nothing of its own, and
  // the window's colour shows until the page loads.
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, const gchar*, GError* error,
                               gpointer self) {
    const bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    if (provisional) {
      static_cast<WebKitShellView*>(self)->delegate_.didFailProvisionalNavigation(classify(error));
    }
    return TRUE;
  }

  static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                   gpointer self) {
    auto answer = std::make_shared<FileChooserAnswer>(request);
    OpenPanelParameters parameters;
    parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    static_cast<WebKitShellView*>(self)->delegate_.runOpenPanel(
        parameters,
        [answer](std::optional<std::vector<std::string>> files) { answer->answer(files); });
    return TRUE;
  }

  WebViewDelegate& delegate_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<WebView> makeWebKitShellView(GtkShellWindow& window,
                                             const WebViewSettings& settings,
                                             WebViewDelegate& delegate) {
  return std::make_unique<WebKitShellView>(window, settings, delegate);
}

}  // namespace korvane::shell
