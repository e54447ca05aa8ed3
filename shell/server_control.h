#pragma once

#include <cstdint>

namespace korvane::shell {

// What the app delegate needs of the local web server: make sure it runs before a page is
// loaded, and stop what was started when the application terminates. Called on the main thread
// only; launchServerIfNeeded may block it while the server starts.
class ServerControl {
 public:
  virtual ~ServerControl() = default;

  // Returns at once when the server's port answers; otherwise starts the server and waits a
  // bounded time for it. The caller learns neither outcome: the page load that follows tells.
  virtual void launchServerIfNeeded() = 0;

  virtual void stopServers() = 0;

  // The loopback port the server answers on; the page address is formed from it.
  virtual std::uint16_t port() const = 0;
};

}  // namespace korvane::shell
