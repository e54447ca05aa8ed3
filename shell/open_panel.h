#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace korvane::shell {

struct OpenPanelOptions {
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
};

enum class ModalResponse { ok, cancel };

// The system's dialog for choosing files to open, shown modal to a window. Each sheet keeps
// itself alive until it ends. Main thread only.
class OpenPanel {
 public:
  // The chosen files' paths; empty unless the response is ok.
  using Completion = std::function<void(ModalResponse, std::vector<std::string> chosenFiles)>;

  virtual ~OpenPanel() = default;

  // Returns at once; `completion` runs once on the main thread when the sheet ends.
  virtual void beginSheetModalForWindow(Window& window, const OpenPanelOptions& options,
                                        Completion completion) = 0;
};

}  // namespace korvane::shell
