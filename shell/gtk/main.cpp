// studio-shell: the Korvane Studio window on the local server's web interface.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shell/gtk/gtk_toolkit.h"
#include "shell/korvane_app_delegate.h"
#include "shell/server_supervisor.h"

#ifdef KORVANE_SHELL_TEST_BUILD
#include <charconv>
#include <cstring>
#endif

namespace {

using korvane::shell::ServerSupervisor;

// The supervisor as the app delegate sees it. Main thread only.
class SupervisedServer final : public korvane::shell::ServerControl {
 public:
  explicit SupervisedServer(ServerSupervisor& supervisor) : supervisor_(supervisor) {}
  void launchServerIfNeeded() override { supervisor_.launchServerIfNeeded(); }
  void stopServers() override { supervisor_.stopServers(); }
  std::uint16_t port() const override { return supervisor_.port(); }

 private:
  ServerSupervisor& supervisor_;
};

ServerSupervisor::Settings supervisorSettings() {
  ServerSupervisor::Settings settings;
#ifdef KORVANE_SHELL_TEST_BUILD
  // The test build only (studio-shell-test, never installed): tests run several shells side by
  // side, each with its own fixture server, so they name the port. The shipped program reads no
  // variable and always uses 8778.
  if (const char* text = std::getenv("KORVANE_SHELL_TEST_PORT")) {
    std::uint16_t port = 0;
    const char* end = text + std::strlen(text);
    auto [last, error] = std::from_chars(text, end, port);
    if (error == std::errc() && last == end && port != 0) settings.port = port;
  }
#endif
  return settings;
}

}  // namespace

int main() {
  using korvane::shell::KorvaneAppDelegate;
  auto toolkit = korvane::shell::makeGtkToolkit(KorvaneAppDelegate::applicationId);
  if (!toolkit) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "studio-shell: cannot open a display (DISPLAY=%s, WAYLAND_DISPLAY=%s)\n",
                 x11 != nullptr ? x11 : "unset", wayland != nullptr ? wayland : "unset");
    return 1;
  }
  ServerSupervisor supervisor(supervisorSettings());
  // Each server child is watched from its start: its exit is collected as soon as it ends, also
  // while the supervisor's wait blocks the main loop (a server that crashes, a second server that
  // finds the port taken), instead of it staying a zombie until the quit.
  auto childExits = korvane::shell::makeGLibChildExitWatch();
  supervisor.setChildStarted([&supervisor, &childExits](pid_t child) {
    childExits->watch(child, [&supervisor](pid_t ended) { supervisor.childCollected(ended); });
  });
  SupervisedServer server(supervisor);
  auto openPanel = korvane::shell::makeGtkOpenPanel();
  auto timer = korvane::shell::makeGLibMainLoopTimer();
  KorvaneAppDelegate delegate(server, *toolkit, *openPanel, *timer);
  return toolkit->run(delegate);
}
