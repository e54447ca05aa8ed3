#include "shell/gtk/gtk_toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>

#include "shell/gtk/gtk_shell_window.h"
#include "shell/gtk/webkit_shell_view.h"

namespace korvane::shell {
namespace {

// The GTK application: builds windows and web views and runs the default main loop. The
// application ends when its last window closes or when the process is asked to terminate
// (SIGTERM, SIGINT, SIGHUP), each time through the delegate. Main thread only.
class GtkApplicationToolkit final : public GtkToolkit {
 public:
  GtkApplicationToolkit() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkApplicationToolkit() override { g_main_loop_unref(loop_); }
  GtkApplicationToolkit(const GtkApplicationToolkit&) = delete;
  GtkApplicationToolkit& operator=(const GtkApplicationToolkit&) = delete;

  std::unique_ptr<Window> createWindow(const WindowSettings& settings) override {
    ++openWindows_;
    return std::make_unique<GtkShellWindow>(settings, [this] { windowClosed(); });
  }

  std::unique_ptr<WebView> createWebView(Window& window, const WebViewSettings& settings,
                                         WebViewDelegate& delegate) override {
    return makeWebKitShellView(static_cast<GtkShellWindow&>(window), settings, delegate);
  }

  int run(ApplicationDelegate& delegate) override {
    delegate_ = &delegate;
    g_idle_add(&GtkApplicationToolkit::finishLaunching, this);
    const guint signalSources[] = {
        g_unix_signal_add(SIGTERM, &GtkApplicationToolkit::terminate, this),
        g_unix_signal_add(SIGINT, &GtkApplicationToolkit::terminate, this),
        g_unix_signal_add(SIGHUP, &GtkApplicationToolkit::terminate, this),
    };
    g_main_loop_run(loop_);
    for (guint source : signalSources) g_source_remove(source);
    delegate.applicationWillTerminate();
    delegate_ = nullptr;
    return 0;
  }

 private:
  static gboolean finishLaunching(gpointer self) {
    static_cast<GtkApplicationToolkit*>(self)->delegate_->applicationDidFinishLaunching();
    return G_SOURCE_REMOVE;
  }

  static gboolean terminate(gpointer self) {
    g_main_loop_quit(static_cast<GtkApplicationToolkit*>(self)->loop_);
    return G_SOURCE_CONTINUE;
  }

  void windowClosed() {
    if (--openWindows_ > 0 || delegate_ == nullptr) return;
    if (delegate_->applicationShouldTerminateAfterLastWindowClosed()) g_main_loop_quit(loop_);
  }

  GMainLoop* loop_;
  ApplicationDelegate* delegate_ = nullptr;
  int openWindows_ = 0;
};

}  // namespace

std::unique_ptr<GtkToolkit> makeGtkToolkit() {
  g_set_prgname("studio-shell");
  g_set_application_name("Korvane Studio");
  if (!gtk_init_check()) return nullptr;
  return std::make_unique<GtkApplicationToolkit>();
}

}  // namespace korvane::shell
