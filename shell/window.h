#pragma once

#include <string>

namespace korvane::shell {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Components between 0 and 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

// Which frame controls the window offers; values combine as flags.
enum WindowStyle : unsigned {
  titled = 1,
  closable = 2,
  miniaturizable = 4,
  resizable = 8,
};

enum class WindowPlacement { centredOnScreen, leftToWindowSystem };

struct WindowSettings {
  std::string title;
  // The area inside the frame, where the web view lives.
  Size contentSize;
  Size minimumSize;
  unsigned style = 0;
  WindowPlacement placement = WindowPlacement::leftToWindowSystem;
  // Shows wherever the content paints nothing.
  Color background;
};

// A top-level window built from WindowSettings. Closing the last one ends the application.
// Lives on the main thread.
class Window {
 public:
  virtual ~Window() = default;

  // Shows the window, raises it above the others and gives it the keyboard, even while another
  // application is active.
  virtual void makeKeyAndOrderFront() = 0;
};

}  // namespace korvane::shell
