#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "shell/window.h"

namespace korvane::shell {

// A GtkWindow built from WindowSettings: the window's own background colour, centred on the
// screen when it maps, and GTK's inspector shortcuts swallowed. Main thread only.
class GtkShellWindow final : public Window {
 public:
  // `closed` runs once when the user closes the window (or anything else destroys it).
  GtkShellWindow(const WindowSettings& settings, std::function<void()> closed);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  void makeKeyAndOrderFront() override;

  // Null once the window is gone.
  GtkWindow* gtkWindow() const { return window_; }

 private:
  static void onDestroy(GtkWidget* widget, gpointer self);
  static void onMap(GtkWidget* widget, gpointer self);
  void centreOnScreen();

  GtkWindow* window_ = nullptr;
  Size contentSize_;
  bool centre_ = false;
  std::function<void()> closed_;
};

}  // namespace korvane::shell
