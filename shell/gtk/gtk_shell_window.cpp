#include "shell/gtk/gtk_shell_window.h"

#include <gdk/x11/gdkx.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace korvane::shell {
namespace {

// CSS numbers are written without the locale's decimal comma.
std::string cssNumber(double value) {
  std::array<char, 32> text{};
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? std::string(text.data(), end) : std::string("0");
}

void paintBackground(GtkWindow* window, const Color& color) {
  const std::string rule = "window { background-color: rgba(" + cssNumber(color.red * 100) + "%, " +
                           cssNumber(color.green * 100) + "%, " + cssNumber(color.blue * 100) +
                           "%, " + cssNumber(color.alpha) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, rule.c_str(), static_cast<gssize>(rule.size()));
  // On this window only, above the theme, so the web view and dialogs keep their own look.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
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

GtkShellWindow::GtkShellWindow(const WindowSettings& settings, std::function<void()> closed)
    : contentSize_(settings.contentSize),
      centre_(settings.placement == WindowPlacement::centredOnScreen),
      closed_(std::move(closed)) {
  window_ = GTK_WINDOW(gtk_window_new());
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
  auto* window = static_cast<GtkShellWindow*>(self);
  window->window_ = nullptr;
  if (auto closed = std::exchange(window->closed_, nullptr)) closed();
}

void GtkShellWindow::onMap(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  if (std::exchange(window->centre_, false)) window->centreOnScreen();
}

// GTK 4 leaves placement to the window system and offers no centring call. On X11 the window is
// moved once it maps; elsewhere (Wayland) the compositor places it.
void GtkShellWindow::centreOnScreen() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (surface == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_surface_get_scale_factor(surface);
  const int x = area.x + (area.width - contentSize_.width) / 2;
  const int y = area.y + (area.height - contentSize_.height) / 2;
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
              (x > area.x ? x : area.x) * scale, (y > area.y ? y : area.y) * scale);
}

}  // namespace korvane::shell
