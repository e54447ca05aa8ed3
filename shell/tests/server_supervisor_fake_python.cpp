// Stands in for python3 in the supervisor's tests. It records how it was started (argument vector,
// the path it was executed by, working directory, environment, signal state) into the directory
// named by SERVER_FIXTURE_RECORD_DIR, then follows the "script" it was given: lines of
// key=value, where listen_after_ms=N listens on KORVANE_HTTP_PORT after N ms and counts the
// connections it accepts, and exit_status=N ends at once with N. Without either it waits for a
// signal. SIGTERM, SIGINT and SIGHUP are recorded, then end it with status 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string recordDirectory;
// Global because a signal handler receives no context of its own; main opens it before installing
// the handlers.
int signalsFd = -1;

// The process id in the name keeps the records of several children in one directory apart.
std::string recordPath(const char* suffix) {
  return recordDirectory + "/" + std::to_string(getpid()) + suffix;
}

// Written under a temporary name and renamed, so a reader never sees half a record.
void writeRecord(const char* suffix, const std::string& text) {
  const std::string path = recordPath(suffix);
  {
    // The inner block closes the stream, and so flushes the text, before the rename.
    std::ofstream out(path + ".tmp");
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// Signal 15 is appended as "15\n". _exit ends the process from within the handler without running
// exit handlers or flushing stdio.
void onSignal(int signal) {
  char line[8];
  const int length = std::snprintf(line, sizeof line, "%d\n", signal);
  [[maybe_unused]] const ssize_t written = write(signalsFd, line, static_cast<size_t>(length));
  _exit(0);
}

// Gives the signals from 1 to 31 that satisfy the test, joined by commas: with 2 and 15 blocked,
// "2,15".
std::string signalList(bool (*applies)(int)) {
  std::string list;
  for (int signal = 1; signal < 32; ++signal) {
    if (applies(signal)) list += (list.empty() ? "" : ",") + std::to_string(signal);
  }
  return list;
}

bool isBlocked(int signal) {
  sigset_t mask;
  // With a null new set the call just reads the current mask.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Ignored signals survive exec while handled ones return to the default, so this shows whether the
// supervisor reset them before exec.
bool isIgnored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Splits at the first '='; lines without one are skipped and a repeated key keeps its last value.
// A file that cannot be opened gives an empty map.
std::map<std::string, std::string> readScript(const char* path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

// This clock is shared by all processes of the machine, so a test can compare the value with its
// own reading.
long long monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

[[noreturn]] void waitForSignals() {
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = std::getenv("SERVER_FIXTURE_RECORD_DIR");
  if (directory == nullptr) return 3;
  recordDirectory = directory;

  std::ostringstream start;
  start << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) start << "argv" << i << "=" << argv[i] << "\n";
  // The path handed to execve, which tells the interpreters apart; argv[0] cannot, as the
  // supervisor passes "python3" for each.
  start << "execfn=" << reinterpret_cast<const char*>(getauxval(AT_EXECFN)) << "\n";
  char cwd[4096] = {};
  start << "cwd=" << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
  start << "ppid=" << getppid() << "\n";
  int portEntries = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Entries are counted because getenv shows just one: an inherited entry left beside the
    // supervisor's own would give 2. The prefix is 18 characters long.
    if (std::strncmp(*entry, "KORVANE_HTTP_PORT=", 18) == 0) ++portEntries;
  }
  const char* port = std::getenv("KORVANE_HTTP_PORT");
  const char* mark = std::getenv("SERVER_FIXTURE_MARK");
  start << "port_env=" << (port != nullptr ? port : "unset") << "\n";
  start << "port_env_entries=" << portEntries << "\n";
  start << "mark_env=" << (mark != nullptr ? mark : "unset") << "\n";
  start << "blocked=" << signalList(isBlocked) << "\n";
  start << "ignored=" << signalList(isIgnored) << "\n";

  signalsFd = open(recordPath(".signals").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct sigaction handler {};
  handler.sa_handler = onSignal;
  sigemptyset(&handler.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &handler, nullptr);
  // Written after the handlers are in place, so whoever sees this record can send a signal and
  // expect it to be recorded.
  writeRecord(".start", start.str());

  const std::map<std::string, std::string> script = readScript(argc > 1 ? argv[1] : "/nonexistent");
  // Checked before listen_after_ms, so it wins when a script has both.
  if (const auto status = script.find("exit_status"); status != script.end()) {
    _exit(std::atoi(status->second.c_str()));
  }
  const auto listenAfter = script.find("listen_after_ms");
  if (listenAfter == script.end() || port == nullptr) waitForSignals();

  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(listenAfter->second.c_str())));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    // Happens when another process holds the port, for example. The process stays alive, so it
    // still has to be stopped by a signal.
    writeRecord(".bind_failed", std::strerror(errno));
    waitForSignals();
  }
  // Recorded after listen has succeeded, when connections can already complete.
  writeRecord(".listening", std::to_string(monotonicNanoseconds()));

  std::string connections;
  while (true) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    // A probe that connects and closes at once sends nothing and is recorded as "bytes=0".
    long long bytes = 0;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(connection, buffer, sizeof buffer)) > 0) bytes += got;
    close(connection);
    connections += "bytes=" + std::to_string(bytes) + "\n";
    // writeRecord replaces the file, so the whole list is written each time.
    writeRecord(".connections", connections);
  }
}
