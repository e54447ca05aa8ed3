#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane::shell {

// Starts the local web server script under python3 unless its port already answers, waits for
// it a bounded time, and stops the children it started when the shell quits. Plain POSIX.
// Owned by the main thread, which it blocks while it waits; it must also be the thread that
// lives as long as the process, because a child is told to end when the thread that started it
// ends. It never waits for a child: its owner hears of each one it starts (setChildStarted),
// collects its exit and says so (childCollected), since the toolkit's own helper processes are
// children of this process too and only their owner may collect them.
class ServerSupervisor {
 public:
  struct Settings {
    std::uint16_t port = 8778;
    // Tried in order; all but the last by exact path, the last looked up along PATH. The
    // distribution's own interpreter comes first: the studio's Python libraries are installed
    // for it by the package, not for one a user put first on PATH.
    std::vector<std::string> interpreters = {
        "/usr/bin/python3", "/Library/Frameworks/Python.framework/Versions/3.14/bin/python3",
        "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "python3"};
    // Empty: the running executable's own path (/proc/self/exe).
    std::string executablePath;
    int probes = 50;
    std::chrono::microseconds pauseAfterFailedProbe{100000};
  };

  ServerSupervisor();
  explicit ServerSupervisor(Settings settings);
  ~ServerSupervisor();
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;

  // Returns at once when the port answers; otherwise starts one more server child and waits up
  // to `probes` probes for the port to answer.
  void launchServerIfNeeded();

  // True when a TCP connection to 127.0.0.1 on the port can be completed.
  bool isServerListening() const;

  // At termination: SIGTERM to every child started here that still runs.
  void stopServers();

  std::uint16_t port() const;

  // The owner has collected this child's exit, so its id is no longer the supervisor's to signal.
  void childCollected(pid_t pid);

  // Runs right after each child is started, before the wait for the port: the owner starts
  // watching it there, so that one ending during the wait is collected at once.
  void setChildStarted(std::function<void(pid_t)> childStarted);

 private:
  Settings settings_;
  std::function<void(pid_t)> childStarted_;
  // Started here and not reported collected, oldest first.
  std::vector<pid_t> children_;
};

}  // namespace korvane::shell
