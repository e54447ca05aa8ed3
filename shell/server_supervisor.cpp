#include "shell/server_supervisor.h"

#include <arpa/inet.h>
#include <libgen.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace korvane::shell {
namespace {

constexpr std::size_t kPathBufferBytes = 2048;
constexpr char kPortVariable[] = "KORVANE_HTTP_PORT=";
// What execlp searches when PATH is unset.
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";

// Everything the child needs, built before fork: between fork and exec only async-signal-safe
// calls may run, since another thread of the shell may hold the allocator's lock at fork.
struct ChildPlan {
  std::string argumentZero = "python3";
  std::string scriptPath;
  std::string workingDirectory;
  // Tried in order, each by exact path; the search along PATH is done here, not in the child.
  std::vector<std::string> programs;
  std::vector<std::string> environment;
};

// The running executable's path as the system reports it; nullopt when it cannot be had or does
// not fit the buffer, in which case there is nothing to find the script by.
std::optional<std::string> reportedExecutablePath(const std::string& configured) {
  char reported[kPathBufferBytes] = {};
  if (!configured.empty()) {
    if (configured.size() >= sizeof reported) return std::nullopt;
    std::memcpy(reported, configured.data(), configured.size());
  } else {
    const ssize_t length = readlink("/proc/self/exe", reported, sizeof reported);
    // A full buffer means the path may have been cut: treat it as not fitting.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof reported) return std::nullopt;
  }
  return std::string(reported);
}

std::string directoryPart(const std::string& path) {
  char copy[kPathBufferBytes] = {};
  std::snprintf(copy, sizeof copy, "%s", path.c_str());
  return dirname(copy);
}

std::string locateScript(const std::string& reported) {
  char resolved[kPathBufferBytes] = {};
  // realpath with a caller's buffer may write PATH_MAX bytes, more than ours holds.
  if (char* real = realpath(reported.c_str(), nullptr)) {
    std::snprintf(resolved, sizeof resolved, "%s", real);
    std::free(real);
  } else {
    std::snprintf(resolved, sizeof resolved, "%s", reported.c_str());
  }
  const std::string executableDirectory = directoryPart(resolved);

  char script[kPathBufferBytes] = {};
  std::snprintf(script, sizeof script, "%s/../Resources/server.py", executableDirectory.c_str());
  if (access(script, F_OK) != 0) {
    std::snprintf(script, sizeof script, "%s/../../Korvane/server.py", executableDirectory.c_str());
  }
  return script;
}

std::vector<std::string> searchAlongPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string directories = path != nullptr ? path : kDefaultSearchPath;
  std::vector<std::string> programs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = directories.find(':', start);
    const std::string directory = directories.substr(start, end - start);
    // An empty entry names the working directory, which in the child is the script's.
    programs.push_back(directory.empty() ? name : directory + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return programs;
}

std::optional<ChildPlan> planChild(const ServerSupervisor::Settings& settings) {
  const std::optional<std::string> reported = reportedExecutablePath(settings.executablePath);
  if (!reported) return std::nullopt;

  ChildPlan plan;
  plan.scriptPath = locateScript(*reported);
  plan.workingDirectory = directoryPart(plan.scriptPath);
  for (std::size_t i = 0; i < settings.interpreters.size(); ++i) {
    if (i + 1 < settings.interpreters.size()) {
      plan.programs.push_back(settings.interpreters[i]);
    } else {
      for (std::string& program : searchAlongPath(settings.interpreters[i])) {
        plan.programs.push_back(std::move(program));
      }
    }
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kPortVariable, sizeof kPortVariable - 1) != 0) {
      plan.environment.emplace_back(*entry);
    }
  }
  plan.environment.push_back(kPortVariable + std::to_string(settings.port));
  return plan;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeServer(pid_t parent, const char* workingDirectory,
                               const std::vector<const char*>& programs, char* const argv[],
                               char* const envp[]) {
  // The shell's handlers must not run here, and ignored signals would stay ignored across exec.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);

  // The server must not outlive the shell, even one that is killed or crashes.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  [[maybe_unused]] const int ignored = chdir(workingDirectory);
  for (const char* program : programs) execve(program, argv, envp);
  // Not exit(): the shell's unflushed stdio buffers were copied into this process.
  _exit(1);
}

pid_t startChild(ChildPlan& plan) {
  char* const argv[] = {plan.argumentZero.data(), plan.scriptPath.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : plan.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<const char*> programs;
  for (const std::string& program : plan.programs) programs.push_back(program.c_str());

  const pid_t parent = getpid();
  // Blocked across fork so that no handler of the shell runs in the child before it resets them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    becomeServer(parent, plan.workingDirectory.c_str(), programs, argv, envp.data());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

}  // namespace

ServerSupervisor::ServerSupervisor() : ServerSupervisor(Settings{}) {}

ServerSupervisor::ServerSupervisor(Settings settings) : settings_(std::move(settings)) {}

ServerSupervisor::~ServerSupervisor() = default;

void ServerSupervisor::launchServerIfNeeded() {
  if (isServerListening()) return;

  if (std::optional<ChildPlan> plan = planChild(settings_)) {
    const pid_t pid = startChild(*plan);
    if (pid > 0) {
      children_.push_back(pid);
      if (childStarted_) childStarted_(pid);
    }
  }

  for (int probe = 0; probe < settings_.probes; ++probe) {
    if (isServerListening()) return;
    std::this_thread::sleep_for(settings_.pauseAfterFailedProbe);
  }
}

bool ServerSupervisor::isServerListening() const {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

  const timeval timeout{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

void ServerSupervisor::stopServers() {
  // Every child still running: when starts overlapped, an older one may hold the port.
  for (const pid_t pid : children_) kill(pid, SIGTERM);
}

std::uint16_t ServerSupervisor::port() const { return settings_.port; }

void ServerSupervisor::childCollected(pid_t pid) { std::erase(children_, pid); }

void ServerSupervisor::setChildStarted(std::function<void(pid_t)> childStarted) {
  childStarted_ = std::move(childStarted);
}

}  // namespace korvane::shell
