#include "shell/gtk/gtk_toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <string>

#include "shell/gtk/gtk_shell_window.h"
#include "shell/gtk/webkit_shell_view.h"

namespace korvane::shell {
namespace {

// The GtkApplication: one instance per application id and session. The first launch becomes the
// primary instance and tells the delegate it has finished launching; a later launch only asks
// the primary to activate again, which the delegate answers by raising its window, and ends
// without starting anything. The application ends when its last window closes (when the delegate
// agrees) or when the process is asked to terminate (SIGTERM, SIGINT, SIGHUP), each time through
// the application's shutdown, where the delegate stops what it started. Main thread only.
class GtkApplicationToolkit final : public GtkToolkit {
 public:
  explicit GtkApplicationToolkit(const std::string& applicationId)
      : application_(gtk_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {}
  ~GtkApplicationToolkit() override { g_object_unref(application_); }
  GtkApplicationToolkit(const GtkApplicationToolkit&) = delete;
  GtkApplicationToolkit& operator=(const GtkApplicationToolkit&) = delete;

  std::unique_ptr<Window> createWindow(const WindowSettings& settings) override {
    return std::make_unique<GtkShellWindow>(application_, settings);
  }

  std::unique_ptr<WebView> createWebView(Window& window, const WebViewSettings& settings,
                                         WebViewDelegate& delegate) override {
    return makeWebKitShellView(static_cast<GtkShellWindow&>(window), settings, delegate);
  }

  int run(ApplicationDelegate& delegate) override {
    delegate_ = &delegate;
    GApplication* application = G_APPLICATION(application_);
    g_signal_connect(application, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(application, "window-removed", G_CALLBACK(onWindowRemoved), this);
    g_signal_connect(application, "shutdown", G_CALLBACK(onShutdown), this);
    const guint signalSources[] = {
        g_unix_signal_add(SIGTERM, &GtkApplicationToolkit::terminate, this),
        g_unix_signal_add(SIGINT, &GtkApplicationToolkit::terminate, this),
        g_unix_signal_add(SIGHUP, &GtkApplicationToolkit::terminate, this),
    };
    // The command line is the shell's own to ignore: no option or file reaches the application.
    const int status = g_application_run(application, 0, nullptr);
    for (guint source : signalSources) g_source_remove(source);
    g_signal_handlers_disconnect_by_data(application, this);
    delegate_ = nullptr;
    return status;
  }

 private:
  // Primary instance only. Held until the quit: the window comes only after the server has been
  // ensured, and whether its close ends the application is the delegate's to say.
  static void onStartup(GApplication* application, gpointer) { g_application_hold(application); }

  static void onActivate(GApplication*, gpointer self) {
    auto* toolkit = static_cast<GtkApplicationToolkit*>(self);
    if (!toolkit->launched_) {
      toolkit->launched_ = true;
      toolkit->delegate_->applicationDidFinishLaunching();
    } else {
      toolkit->delegate_->applicationShouldHandleReopen();
    }
  }

  static void onWindowRemoved(GtkApplication* application, GtkWindow*, gpointer self) {
    auto* toolkit = static_cast<GtkApplicationToolkit*>(self);
    if (gtk_application_get_windows(application) != nullptr) return;
    if (toolkit->delegate_->applicationShouldTerminateAfterLastWindowClosed()) {
      g_application_quit(G_APPLICATION(application));
    }
  }

  static void onShutdown(GApplication*, gpointer self) {
    auto* toolkit = static_cast<GtkApplicationToolkit*>(self);
    if (toolkit->launched_) toolkit->delegate_->applicationWillTerminate();
  }

  static gboolean terminate(gpointer self) {
    g_application_quit(G_APPLICATION(static_cast<GtkApplicationToolkit*>(self)->application_));
    return G_SOURCE_CONTINUE;
  }

  GtkApplication* application_;
  ApplicationDelegate* delegate_ = nullptr;
  bool launched_ = false;
};

}  // namespace

bool machineHasGpu() {
  GDir* devices = g_dir_open("/dev/dri", 0, nullptr);
  if (devices == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(devices)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(devices);
  return found;
}

std::unique_ptr<GtkToolkit> makeGtkToolkit(const std::string& applicationId) {
  // Without a GPU GTK's GL renderers run on a software GL that costs more memory and time than
  // its cairo renderer. GTK picks its renderer only from this variable; one the user set wins.
  if (!machineHasGpu()) g_setenv("GSK_RENDERER", "cairo", FALSE);
  // The X11 window class and the Wayland application id both name the desktop entry.
  g_set_prgname(applicationId.c_str());
  g_set_application_name("Korvane Studio");
  if (!gtk_init_check()) return nullptr;
  return std::make_unique<GtkApplicationToolkit>(applicationId);
}

}  // namespace korvane::shell
