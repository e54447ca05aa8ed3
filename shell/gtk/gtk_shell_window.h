#pragma once

#include <gtk/gtk.h>

#include "shell/window.h"

namespace korvane::shell {

// A GtkWindow of `application` built from WindowSettings: the window's own background colour,
// centred on the screen where the application may place it, and GTK's inspector shortcuts
// swallowed. Closing it removes it from the application, which decides whether to end. Main
// thread only.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkApplication* application, const WindowSettings& settings);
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
};

}  // namespace korvane::shell
