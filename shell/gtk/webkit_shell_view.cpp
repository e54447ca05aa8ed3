#include "shell/gtk/webkit_shell_view.h"

#include <webkit/webkit.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gtk_toolkit.h"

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

std::string lowerCase(const char* text) {
  if (text == nullptr) return {};
  char* lowered = g_ascii_strdown(text, -1);
  std::string result(lowered);
  g_free(lowered);
  return result;
}

// Scheme, host and port of `uri` as GLib's RFC 3986 parser reads it; an unparsable URI has an
// empty scheme, which no policy lets through.
UrlOrigin originOf(const char* uri) {
  UrlOrigin origin;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return origin;
  origin.scheme = lowerCase(g_uri_get_scheme(parsed));
  origin.host = lowerCase(g_uri_get_host(parsed));
  origin.port = g_uri_get_port(parsed);
  if (origin.port == -1 && origin.scheme == "http") origin.port = 80;
  if (origin.port == -1 && origin.scheme == "https") origin.port = 443;
  g_uri_unref(parsed);
  return origin;
}

// Hands `uri` to the desktop's handler for its scheme (the default browser for web addresses)
// through GIO, which goes through the desktop portal inside a sandbox.
void openInDefaultBrowser(GtkWidget* widget, const char* uri) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
  g_app_info_launch_default_for_uri_async(
      uri, G_APP_LAUNCH_CONTEXT(context), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        char* launched = static_cast<char*>(data);
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          std::fprintf(stderr, "studio-shell: could not open %s in the browser: %s\n", launched,
                       error->message);
          g_error_free(error);
        }
        g_free(launched);
      },
      g_strdup(uri));
  g_object_unref(context);
}

// Owned by the app delegate, on the main thread; the GTK widget lives inside its window.
class WebKitShellView final : public WebView {
 public:
  WebKitShellView(GtkShellWindow& window, const WebViewSettings& settings,
                  WebViewDelegate& delegate)
      : delegate_(delegate) {
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    WebKitSettings* webSettings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(webSettings, settings.developerExtrasEnabled);
    // Without a GPU, compositing would run on a software GL in the web process: drawing the page
    // directly takes less memory and scrolls as smoothly.
    if (!machineHasGpu()) {
      webkit_settings_set_hardware_acceleration_policy(webSettings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!settings.drawsBackground) {
      const GdkRGBA transparent = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &transparent);
    }
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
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

  // Returns true when the navigation may go ahead in this view; otherwise it is handed to the
  // browser or dropped, as the delegate says. Only the user's own click or key press counts as
  // following a link or asking for a window: a script's a.click() or window.open() on its own
  // opens nothing outside.
  bool allowNavigation(WebKitNavigationAction* action, NavigationKind kind) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) return false;
    if (!webkit_navigation_action_is_user_gesture(action)) {
      if (kind == NavigationKind::newWindow) return false;
      kind = NavigationKind::other;
    }
    switch (delegate_.decidePolicyForNavigation({kind, originOf(uri)})) {
      case NavigationPolicy::allow:
        return true;
      case NavigationPolicy::openInBrowser:
        openInDefaultBrowser(GTK_WIDGET(view_), uri);
        return false;
      case NavigationPolicy::ignore:
        return false;
    }
    return false;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    // Responses (shown or downloaded) follow WebKit's own choice.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationKind kind = NavigationKind::other;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      kind = NavigationKind::newWindow;
    } else if (webkit_navigation_action_get_navigation_type(action) ==
               WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      kind = NavigationKind::linkActivated;
    }
    if (static_cast<WebKitShellView*>(self)->allowNavigation(action, kind)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // window.open() and the like: the view never makes a second web view, so the page keeps one
  // window; where the delegate allows, the address goes to the browser instead.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<WebKitShellView*>(self)->allowNavigation(action, NavigationKind::newWindow);
    return nullptr;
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
