#include "shell/gtk/gtk_shell_window.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

// Placing a window needs X11 calls, which GTK deprecates from 4.18 on.
#if defined(GDK_WINDOWING_X11) && !GTK_CHECK_VERSION(4, 18, 0)
#include <gdk/x11/gdkx.h>
#define KORVANE_PLACE_ON_X11 1
#endif

namespace korvane::shell {
namespace {

constexpr char kWindowClass[] = "korvane-studio";

// CSS numbers are written without the locale's decimal comma.
std::string cssNumber(double value) {
  std::array<char, 32> text{};
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? std::string(text.data(), end) : std::string("0");
}

void paintBackground(GtkWindow* window, const Color& color) {
  // On this window's class only, above the theme, so the web view and dialogs keep their look.
  gtk_widget_add_css_class(GTK_WIDGET(window), kWindowClass);
  const std::string rule = std::string("window.") + kWindowClass + " { background-color: rgba(" +
                           cssNumber(color.red * 100) + "%, " + cssNumber(color.green * 100) +
                           "%, " + cssNumber(color.blue * 100) + "%, " + cssNumber(color.alpha) +
                           "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
#if GTK_CHECK_VERSION(4, 12, 0)
  gtk_css_provider_load_from_string(provider, rule.c_str());
#else
  gtk_css_provider_load_from_data(provider, rule.c_str(), static_cast<gssize>(rule.size()));
#endif
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                             GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Ctrl+Shift+I and Ctrl+Shift+D reach GTK's inspector through this signal; stopping it before
// the class handler runs keeps the inspector closed whatever the desktop's settings say.
gboolean swallowDebugging(GtkWindow* window, gboolean, gpointer) {
  g_signal_stop_emission_by_name(window, "enable-debugging");
  return TRUE;
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkApplication* application, const WindowSettings& settings)
    : contentSize_(settings.contentSize),
      centre_(settings.placement == WindowPlacement::centredOnScreen) {
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_application(window_, application);
  gtk_window_set_title(window_, settings.title.c_str());
  gtk_window_set_default_size(window_, settings.contentSize.width, settings.contentSize.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), settings.minimumSize.width,
                              settings.minimumSize.height);
  gtk_window_set_decorated(window_, (settings.style & titled) != 0);
  gtk_window_set_deletable(window_, (settings.style & closable) != 0);
  gtk_window_set_resizable(window_, (settings.style & resizable) != 0);
  // Minimising is the window manager's to offer; GTK has no switch for it.
  paintBackground(window_, settings.background);
  g_signal_connect(window_, "enable-debugging", G_CALLBACK(swallowDebugging), nullptr);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "map", G_CALLBACK(onMap), this);
}

GtkShellWindow::~GtkShellWindow() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_window_destroy(std::exchange(window_, nullptr));
}

void GtkShellWindow::makeKeyAndOrderFront() {
  if (window_ != nullptr) gtk_window_present(window_);
}

void GtkShellWindow::onDestroy(GtkWidget*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->window_ = nullptr;
}

void GtkShellWindow::onMap(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  if (std::exchange(window->centre_, false)) window->centreOnScreen();
}

// GTK 4 has no call to place a window: placing is the window system's. A window manager places
// new windows by its own policy (a stacking one such as Openbox centres a window on an empty
// screen), and on Wayland the compositor does. Only on an X server without a window manager,
// where nobody would place it, the window is moved to the screen's centre itself, and only where
// GTK still offers the X11 calls without deprecating them.
void GtkShellWindow::centreOnScreen() {
#ifdef KORVANE_PLACE_ON_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (surface == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkX11Screen* screen = gdk_x11_display_get_screen(display);
  if (g_strcmp0(gdk_x11_screen_get_window_manager_name(screen), "unknown") != 0) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_surface_get_scale_factor(surface);
  const int x = area.x + (area.width - contentSize_.width) / 2;
  const int y = area.y + (area.height - contentSize_.height) / 2;
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
              (x > area.x ? x : area.x) * scale, (y > area.y ? y : area.y) * scale);
#endif
}

}  // namespace korvane::shell
