// studio-shell: the Korvane Studio window on the local server's web interface.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/gtk/gtk_toolkit.h"
#include "shell/korvane_app_delegate.h"
#include "shell/server_supervisor.h"

namespace {

using korvane::shell::ServerSupervisor;

// The supervisor as the app delegate sees it. Each child it starts is watched from the main
// loop: one that ends while no start is waiting (a second server that finds the port taken
// once the page shows) is collected at once instead of staying a zombie until the quit. Main
// thread only.
class SupervisedServer final : public korvane::shell::ServerControl {
 public:
  SupervisedServer(ServerSupervisor& supervisor, korvane::shell::ChildExitWatch& childExits)
      : supervisor_(supervisor), childExits_(childExits) {}
  void launchServerIfNeeded() override {
    supervisor_.launchServerIfNeeded();
    const pid_t newest = supervisor_.serverPid();
    if (newest == watched_) return;
    watched_ = newest;
    childExits_.watch(newest, [this] { supervisor_.reapEndedChildren(); });
  }
  void stopServers() override { supervisor_.stopServers(); }
  std::uint16_t port() const override { return supervisor_.port(); }

 private:
  ServerSupervisor& supervisor_;
  korvane::shell::ChildExitWatch& childExits_;
  pid_t watched_ = 0;
};

// Tests run several shells side by side, each with its own fixture server, so they name the
// port here. Nothing else reads this variable; without it the shell uses 8778.
ServerSupervisor::Settings supervisorSettings() {
  ServerSupervisor::Settings settings;
  if (const char* text = std::getenv("KORVANE_SHELL_TEST_PORT")) {
    std::uint16_t port = 0;
    const char* end = text + std::strlen(text);
    auto [last, error] = std::from_chars(text, end, port);
    if (error == std::errc() && last == end && port != 0) settings.port = port;
  }
  return settings;
}

}  // namespace

int main() {
  auto toolkit = korvane::shell::makeGtkToolkit();
  if (!toolkit) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "studio-shell: cannot open a display (DISPLAY=%s, WAYLAND_DISPLAY=%s)\n",
                 x11 != nullptr ? x11 : "unset", wayland != nullptr ? wayland : "unset");
    return 1;
  }
  ServerSupervisor supervisor(supervisorSettings());
  auto childExits = korvane::shell::makeGLibChildExitWatch();
  SupervisedServer server(supervisor, *childExits);
  auto openPanel = korvane::shell::makeGtkOpenPanel();
  auto timer = korvane::shell::makeGLibMainLoopTimer();
  korvane::shell::KorvaneAppDelegate delegate(server, *toolkit, *openPanel, *timer);
  return toolkit->run(delegate);
}
