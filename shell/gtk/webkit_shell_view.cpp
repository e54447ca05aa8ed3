#include "shell/gtk/webkit_shell_view.h"

#include <webkit/webkit.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// The page's alert() and confirm() as a dialog of the studio's own, titled with its name and
// modal to the studio's window (WebKit's stock dialog is titled "JavaScript - <page address>").
// Answered exactly once: OK, Cancel, Escape or closing it (the last three answer "no").
// Main thread only; it deletes itself when its window goes.
class ScriptDialog {
 public:
  static constexpr const char* title = "Korvane Studio";

  static void show(GtkWindow* parent, WebKitScriptDialog* request) {
    new ScriptDialog(parent, request);
  }

 private:
  ScriptDialog(GtkWindow* parent, WebKitScriptDialog* request)
      : request_(webkit_script_dialog_ref(request)),
        confirm_(webkit_script_dialog_get_dialog_type(request) != WEBKIT_SCRIPT_DIALOG_ALERT) {
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window_, title);
    gtk_window_set_modal(window_, TRUE);
    gtk_window_set_resizable(window_, FALSE);
    if (parent != nullptr) {
      gtk_window_set_transient_for(window_, parent);
      gtk_window_set_destroy_with_parent(window_, TRUE);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 16);
    GtkWidget* message = gtk_label_new(webkit_script_dialog_get_message(request));
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_box_append(GTK_BOX(box), message);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    if (confirm_) {
      GtkWidget* cancel = gtk_button_new_with_mnemonic("_Cancel");
      g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(onCancel), this);
      gtk_box_append(GTK_BOX(buttons), cancel);
    }
    GtkWidget* ok = gtk_button_new_with_mnemonic("_OK");
    gtk_widget_add_css_class(ok, "suggested-action");
    g_signal_connect_swapped(ok, "clicked", G_CALLBACK(onOk), this);
    gtk_box_append(GTK_BOX(buttons), ok);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(window_, box);
    gtk_window_set_default_widget(window_, ok);

    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_callback_action_new(onEscape, this, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(window_), keys);
    g_signal_connect_swapped(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(onDestroy), this);
    gtk_window_present(window_);
    gtk_widget_grab_focus(ok);
  }

  ~ScriptDialog() {
    answer(false);
    webkit_script_dialog_unref(request_);
  }

  void answer(bool yes) {
    if (answered_) return;
    answered_ = true;
    if (confirm_) webkit_script_dialog_confirm_set_confirmed(request_, yes);
    webkit_script_dialog_close(request_);
  }

  void finish(bool yes) {
    answer(yes);
    gtk_window_destroy(window_);
  }

  static void onOk(ScriptDialog* self) { self->finish(true); }
  static void onCancel(ScriptDialog* self) { self->finish(false); }
  static gboolean onEscape(GtkWidget*, GVariant*, gpointer self) {
    static_cast<ScriptDialog*>(self)->finish(false);
    return TRUE;
  }
  static gboolean onCloseRequest(ScriptDialog* self) {
    self->answer(false);
    return FALSE;  // the window closes, and is destroyed
  }
  static void onDestroy(ScriptDialog* self) { delete self; }

  WebKitScriptDialog* request_;
  GtkWindow* window_ = nullptr;
  bool confirm_;
  bool answered_ = false;
};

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
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    // Files dragged from the desktop: WebKit hands a page no access to them, so the view takes
    // such drops before WebKit's own drop handling does (other drops, text or links, stay
    // WebKit's).
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    g_signal_connect(drop, "drop", G_CALLBACK(onDropFiles), this);
    gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(drop));
    window_ = window.gtkWindow();
    if (window_ != nullptr) gtk_window_set_child(window_, GTK_WIDGET(view_));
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

  void runUserScript(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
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

  static gboolean onDropFiles(GtkDropTarget*, const GValue* value, double, double, gpointer self) {
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    std::vector<std::string> paths;
    if (list != nullptr) {
      GSList* files = gdk_file_list_get_files(list);
      for (GSList* item = files; item != nullptr; item = item->next) {
        // Only files of this machine: a remote location has no path to read.
        char* path = g_file_get_path(G_FILE(item->data));
        if (path != nullptr) paths.emplace_back(path);
        g_free(path);
      }
      g_slist_free(files);
    }
    if (paths.empty()) return FALSE;
    static_cast<WebKitShellView*>(self)->delegate_.didDropFiles(std::move(paths));
    return TRUE;
  }

  // alert() and confirm() (and the question before leaving a page) in the studio's own
  // dialog; prompt() keeps WebKit's, which has its entry field.
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;
    ScriptDialog::show(static_cast<WebKitShellView*>(self)->window_, dialog);
    return TRUE;
  }

  WebViewDelegate& delegate_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

std::unique_ptr<WebView> makeWebKitShellView(GtkShellWindow& window,
                                             const WebViewSettings& settings,
                                             WebViewDelegate& delegate) {
  return std::make_unique<WebKitShellView>(window, settings, delegate);
}

}  // namespace korvane::shell
