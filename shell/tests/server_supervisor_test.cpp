/*
 * Runs ServerSupervisor against real child processes on loopback ports. Fixture-based tests build
 * a temporary application tree, write the server script into it, launch, and then compare what the
 * child did with what was expected. The child is in nearly every case a fake interpreter that
 * leaves files named after its process id, so a test first needs that id from the child-started
 * callback, which has to be set before the launch. Stopping comes last: the supervisor signals,
 * the test itself collects the exit status, and only then is the signal record read as final.
 * Process states come from /proc, so the tests need Linux.
 */
#include "shell/server_supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kFakePython[] = SERVER_SUPERVISOR_FAKE_PYTHON;
constexpr char kFixtures[] = SERVER_SUPERVISOR_FIXTURES;

// A file that cannot be opened reads as an empty string, not as an error. Callers build on that: a
// process that is gone has no stat text, and a child that recorded no signal yields an empty list.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a child can be started to read it. An existing file is replaced, which lets a test change the
  // script between launches.
  std::ofstream(path) << text;
}

// A final newline adds no empty entry: "15\n" gives one line, "15", and empty text gives an empty
// vector. Comparisons with exact lists rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The predicate is tested before the deadline, so it runs at least once even with a zero limit. It
// is not called again after it has returned true, which matters because some predicates have
// effects, such as collecting a child with waitpid.
template <class Predicate>
bool waitUntil(Predicate done, Clock::duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A port nobody listens on, so tests running side by side never share one.
std::uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks an unused one, and getsockname below
  // reads back which it was. The socket never listens, so closing it leaves the number free for
  // the server under test.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct ProcessState {
  char state;
  pid_t parent;
};

std::optional<ProcessState> processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one. From "42 (a) b) Z 7 ..." the rest is " Z 7 ...", giving
  // state Z and parent 7. A process that no longer exists has no text and gives nullopt.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcessState result{};
  rest >> result.state >> result.parent;
  return result;
}

// Looks at a child that has ended without collecting it, unlike waitForExit. The parent check
// ensures that it is this process that still has to collect it.
bool isOurZombie(pid_t pid) {
  const std::optional<ProcessState> state = processState(pid);
  return state && state->state == 'Z' && state->parent == getpid();
}

// Collects a child's exit within the limit; nullopt when it is still running then.
std::optional<int> waitForExit(pid_t pid, Clock::duration limit = 10s) {
  int status = 0;
  // While the child runs waitpid returns 0, and for an id that is not an uncollected child it
  // returns -1. Both count as not done, so asking a second time for a child already collected uses
  // up the whole limit and gives nullopt.
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    return std::nullopt;
  }
  return status;
}

// A temporary tree with the shell's executable and room for the script at both locations, and a
// directory where the fake interpreter leaves its records. Used by the test's own thread.
class ServerSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "server_supervisor_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // string, and it holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(records());
    // Children inherit this variable and learn from it where to leave their records, so it must be
    // set before any launch.
    setenv("SERVER_FIXTURE_RECORD_DIR", records().c_str(), 1);
    executable_ = root_ / "app/Contents/MacOS/studio-shell";
    // An empty file is enough, since the tests only need a path that exists and can be resolved.
    writeFile(executable_, "");
  }

  void TearDown() override {
    // A failed test may leave fake servers running; they are ours to end.
    for (const auto& entry : fs::directory_iterator(records())) {
      if (entry.path().extension() != ".start") continue;
      const pid_t pid = std::stoi(entry.path().stem().string());
      const std::optional<ProcessState> state = processState(pid);
      // Records also remain from children already collected, whose ids may since have passed to
      // unrelated processes. Only a process whose parent is this one is killed. Waiting for it
      // afterwards keeps it from writing into the tree while that is being removed.
      if (state && state->parent == getpid()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    unsetenv("SERVER_FIXTURE_RECORD_DIR");
    fs::remove_all(root_);
  }

  fs::path records() const { return root_ / "records"; }
  fs::path firstLocation() const { return root_ / "app/Contents/Resources/server.py"; }
  fs::path secondLocation() const { return root_ / "app/Korvane/server.py"; }

  // The supervisor's children as its owner hears of them, newest last.
  void hearOfChildren(ServerSupervisor& supervisor) {
    // Call this before launching, or the child is missed and newestChild stays 0. The callback
    // holds the fixture's address, which is valid because the tests' supervisors are locals that
    // go before the fixture does.
    supervisor.setChildStarted([this](pid_t pid) { started_.push_back(pid); });
  }
  // Zero stands for no child. Tests check for an id above 0 before using it, because waitpid and
  // kill take 0 to mean a whole process group.
  pid_t newestChild() const { return started_.empty() ? 0 : started_.back(); }

  ServerSupervisor::Settings settings(std::uint16_t port) const {
    ServerSupervisor::Settings result;
    result.port = port;
    result.interpreters = {kFakePython};
    result.executablePath = executable_.string();
    // Fifty pauses of 20 ms bound the wait to about a second when no server answers. Tests that
    // measure the waiting set their own values.
    result.probes = 50;
    result.pauseAfterFailedProbe = 20ms;
    return result;
  }

  fs::path record(pid_t pid, const char* suffix) const {
    return records() / (std::to_string(pid) + suffix);
  }

  // How the fake interpreter with this id was started, once it has said so.
  std::map<std::string, std::string> startOf(pid_t pid) const {
    std::map<std::string, std::string> result;
    // On a timeout the map comes back empty. Callers index it with [], which then yields empty
    // strings, so their expectations fail with a readable message instead of crashing.
    if (!waitUntil([&] { return fs::exists(record(pid, ".start")); })) return result;
    for (const std::string& line : lines(readFile(record(pid, ".start")))) {
      // Splits at the first equals sign only, so a value may contain more of them: "argv1=/a=b"
      // becomes key "argv1" and value "/a=b".
      const std::size_t equals = line.find('=');
      result[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return result;
  }

  std::vector<std::string> signalsOf(pid_t pid) const {
    return lines(readFile(record(pid, ".signals")));
  }

  // Stops the supervisor's children and checks that this one got SIGTERM and ended by it.
  void expectStoppedBySigterm(ServerSupervisor& supervisor, pid_t pid) const {
    supervisor.stopServers();
    // The child is collected before its signals are read, so the record can no longer grow. A
    // failed ASSERT below leaves only this helper, not the test that called it.
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value()) << "child " << pid << " still runs";
    // The fake interpreter catches SIGTERM, notes its number 15 and exits with 0, so a normal exit
    // is expected here and not death by signal. The list must hold exactly one entry, which also
    // rules out a second signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(signalsOf(pid), std::vector<std::string>{"15"});
  }

  fs::path root_;
  fs::path executable_;
  std::vector<pid_t> started_;
};

TEST_F(ServerSupervisorTest, PortAlreadyAnsweringIsUsedAfterOneSilentProbe) {
  const std::uint16_t port = freePort();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // The script is there, so a missing script cannot be the reason that no child starts.
  writeFile(firstLocation(), "listen_after_ms=0\n");

  ServerSupervisor::Settings slow = settings(port);
  // One failed probe would cost a pause of 2 s and break the 1 s limit below, so the time taken
  // shows that the first probe succeeded.
  slow.pauseAfterFailedProbe = 2s;
  ServerSupervisor supervisor(slow);
  hearOfChildren(supervisor);
  EXPECT_EQ(supervisor.port(), port);
  const auto started = Clock::now();
  supervisor.launchServerIfNeeded();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(fs::is_empty(records()));

  // Exactly one connection, closed without a byte.
  fcntl(listener, F_SETFL, O_NONBLOCK);
  const int probe = accept(listener, nullptr, nullptr);
  ASSERT_GE(probe, 0);
  char byte = 0;
  // On Linux an accepted socket does not take over O_NONBLOCK, so this read waits for a byte or
  // for the close. A result of 0 means the other side closed without sending.
  EXPECT_EQ(read(probe, &byte, 1), 0);
  close(probe);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  close(listener);

  // With no child there is nobody to signal; a stray kill(0) would end this test process.
  supervisor.stopServers();
  EXPECT_TRUE(started_.empty());
}

TEST_F(ServerSupervisorTest, FindsTheScriptBesideTheExecutable) {
  enum class Executable { Direct, ThroughSymlink, Unresolvable };
  struct Case {
    const char* name;
    bool first;
    bool second;
    Executable executable;
    bool expectFirst;
  };
  const Case cases[] = {
      {"first location only", true, false, Executable::Direct, true},
      {"second location only", false, true, Executable::Direct, false},
      {"both: the first wins", true, true, Executable::Direct, true},
      {"neither: the second all the same", false, false, Executable::Direct, false},
      {"executable reached through a symlink", true, false, Executable::ThroughSymlink, true},
      {"unresolvable executable path", true, false, Executable::Unresolvable, true},
  };
  // The supervisor is expected to resolve symlinks in the executable's path, and the temporary
  // directory may itself lie behind one, so the expected directory is resolved as well.
  const std::string realDirectory = fs::canonical(executable_.parent_path()).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole directories go, not just the scripts, because the child's expected working directory
    // depends on whether the script's directory exists.
    fs::remove_all(firstLocation().parent_path());
    fs::remove_all(secondLocation().parent_path());
    if (c.first) writeFile(firstLocation(), "listen_after_ms=0\n");
    if (c.second) writeFile(secondLocation(), "listen_after_ms=0\n");

    ServerSupervisor::Settings s = settings(freePort());
    std::string directory = realDirectory;
    if (c.executable == Executable::ThroughSymlink) {
      fs::create_directories(root_ / "elsewhere");
      fs::remove(root_ / "elsewhere/studio-shell");
      fs::create_symlink(executable_, root_ / "elsewhere/studio-shell");
      s.executablePath = (root_ / "elsewhere/studio-shell").string();
    } else if (c.executable == Executable::Unresolvable) {
      // No file named "gone" exists, so the path cannot be resolved and must be used as given. The
      // redundant "MacOS/../MacOS" would vanish if anything normalised it, so finding it in argv1
      // proves the point.
      directory = root_.string() + "/app/Contents/MacOS/../MacOS";
      s.executablePath = directory + "/gone";
    }
    // The script path is the executable's directory plus an unresolved tail. From
    // app/Contents/MacOS one step up reaches Contents, and so Resources, while two steps up reach
    // app, and so Korvane.
    const std::string expected =
        directory + (c.expectFirst ? "/../Resources/server.py" : "/../../Korvane/server.py");

    ServerSupervisor supervisor(s);
    hearOfChildren(supervisor);
    supervisor.launchServerIfNeeded();
    const pid_t pid = newestChild();
    ASSERT_GT(pid, 0);
    std::map<std::string, std::string> start = startOf(pid);
    EXPECT_EQ(start["argc"], "2");
    EXPECT_EQ(start["argv0"], "python3");
    EXPECT_EQ(start["argv1"], expected);
    // The script's directory, or where the shell was when that directory does not exist.
    const fs::path scriptDirectory = fs::path(expected).parent_path();
    EXPECT_EQ(start["cwd"], fs::exists(scriptDirectory) ? fs::canonical(scriptDirectory).string()
                                                        : fs::current_path().string());
    EXPECT_EQ(start["port_env"], std::to_string(s.port));
    // With neither script present a child is still started but nothing listens, so that case goes
    // through all 50 probes before it gets here.
    EXPECT_EQ(supervisor.isServerListening(), c.first || c.second);
    expectStoppedBySigterm(supervisor, pid);
  }
}

TEST_F(ServerSupervisorTest, UsesTheRunningExecutablesOwnPathByDefault) {
  ServerSupervisor::Settings s = settings(freePort());
  s.executablePath.clear();
  // Only the way the child was started matters here, so a single probe keeps the wait short.
  s.probes = 1;
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  const pid_t pid = newestChild();
  ASSERT_GT(pid, 0);
  const std::string directory = fs::canonical("/proc/self/exe").parent_path().string();
  const std::string first = directory + "/../Resources/server.py";
  EXPECT_EQ(startOf(pid)["argv1"],
            fs::exists(first) ? first : directory + "/../../Korvane/server.py");
  expectStoppedBySigterm(supervisor, pid);
}

TEST_F(ServerSupervisorTest, KeepsPathsWithinTheirBuffers) {
  ServerSupervisor::Settings s = settings(freePort());
  s.probes = 5;
  s.pauseAfterFailedProbe = 100ms;
  // Names of 200 characters, so no file system resolves the path and it is used as given.
  std::string directory = "/nonexistent";
  while (directory.size() < 2047 - 201) directory += "/" + std::string(200, 'd');
  // The directory starts at 12 characters and grows by 201 a round until it has at least 1846: ten
  // rounds give 2022. The padding is then 2047 - 2022 - 1 = 24, and 2022 + 1 + 24 makes 2047. The
  // loop's bound keeps the directory at 2046 or less, so this subtraction cannot wrap below zero.
  const std::string padding(2047 - directory.size() - 1, 'e');

  SCOPED_TRACE("the longest executable path that fits");
  s.executablePath = directory + "/" + padding;
  ASSERT_EQ(s.executablePath.size(), 2047u);
  {
    ServerSupervisor supervisor(s);
    hearOfChildren(supervisor);
    supervisor.launchServerIfNeeded();
    ASSERT_GT(newestChild(), 0);
    // Cut to the script buffer's 2047 characters and the terminating NUL.
    const std::string expected = (directory + "/../../Korvane/server.py").substr(0, 2047);
    EXPECT_EQ(startOf(newestChild())["argv1"], expected);
    expectStoppedBySigterm(supervisor, newestChild());
  }

  SCOPED_TRACE("one character more: no script to find, no child, the full wait");
  s.executablePath += "e";
  // Forgets the first supervisor's child, so that the empty list at the end speaks for the second
  // supervisor alone.
  started_.clear();
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  const auto started = Clock::now();
  supervisor.launchServerIfNeeded();
  // Nothing listens on the port, so the five probes fail and their pauses add up to 5 x 100 ms =
  // 500 ms, even though no child was started.
  EXPECT_GE(Clock::now() - started, s.probes * s.pauseAfterFailedProbe);
  EXPECT_TRUE(started_.empty());
}

TEST_F(ServerSupervisorTest, TriesTheInterpretersInOrderWithArgumentZeroPython3) {
  const fs::path a = root_ / "a/python3", b = root_ / "b/python3", c = root_ / "c/python3",
                 onPath = root_ / "bin/python3", notExecutable = root_ / "plain/python3";
  // These links all lead to the same program, so only the path used to execute it tells them
  // apart. The child reports that path as execfn, while its argument zero stays "python3"
  // throughout.
  for (const fs::path& link : {a, b, c, onPath}) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(kFakePython, link);
  }
  writeFile(notExecutable, "not a program\n");
  // Without any execute bit the exec call is refused, even for root, and the next interpreter in
  // the list has its turn.
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The link's directory goes in front, so the bare name "python3" finds it before an installed
  // interpreter, while the rest of PATH stays usable.
  setenv("PATH", (onPath.parent_path().string() + ":" + savedPath).c_str(), 1);
  writeFile(firstLocation(), "listen_after_ms=0\n");

  struct Case {
    const char* name;
    std::vector<std::string> interpreters;
    fs::path expected;
  };
  const Case cases[] = {
      {"the first by exact path", {a, b, c, "python3"}, a},
      {"the second", {"/nonexistent/python3", b, c, "python3"}, b},
      {"the third", {"/nonexistent/python3", "/nonexistent/python3", c, "python3"}, c},
      {"a file that cannot be executed is passed over", {notExecutable, b, c, "python3"}, b},
      {"the last along PATH",
       {"/nonexistent/python3", "/nonexistent/python3", notExecutable, "python3"},
       onPath},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ServerSupervisor::Settings s = settings(freePort());
    s.interpreters = test.interpreters;
    ServerSupervisor supervisor(s);
    hearOfChildren(supervisor);
    supervisor.launchServerIfNeeded();
    const pid_t pid = newestChild();
    ASSERT_GT(pid, 0);
    std::map<std::string, std::string> start = startOf(pid);
    EXPECT_EQ(start["execfn"], test.expected.string());
    EXPECT_EQ(start["argv0"], "python3");
    expectStoppedBySigterm(supervisor, pid);
  }
  setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(ServerSupervisorTest, ChildExitsWithOneWithoutFlushingWhenNoInterpreterRuns) {
  writeFile(firstLocation(), "listen_after_ms=0\n");
  ServerSupervisor::Settings s = settings(freePort());
  s.interpreters = {"/nonexistent/1/python3", "/nonexistent/2/python3", "/nonexistent/3/python3",
                    "korvane-no-such-python3"};
  s.probes = 1;
  s.pauseAfterFailedProbe = 0ms;

  // Output the shell has buffered but not written must reach the file once, not once per copy.
  const fs::path buffered = root_ / "buffered.txt";
  FILE* file = std::fopen(buffered.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The stream keeps using this buffer until it is closed, so the buffer must live at least that
  // long.
  static char buffer[BUFSIZ];
  setvbuf(file, buffer, _IOFBF, sizeof buffer);
  // The text is still in memory when the child is forked, so the child holds a copy of it. A child
  // that left through exit() would flush that copy, and the file would show the line twice.
  std::fputs("written once\n", file);

  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  const pid_t pid = newestChild();
  ASSERT_GT(pid, 0);
  const std::optional<int> status = waitForExit(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // The shell's own copy is written only now, after the child has ended, so the file then holds
  // whatever both processes wrote.
  std::fclose(file);
  EXPECT_EQ(readFile(buffered), "written once\n");
  EXPECT_FALSE(fs::exists(record(pid, ".start")));
  // Its exit was collected here, as the owner does: the stop signals nobody.
  supervisor.childCollected(pid);
  supervisor.stopServers();
}

TEST_F(ServerSupervisorTest, ChildSeesThePortVariableReplacedAndTheShellKeepsItsOwn) {
  writeFile(firstLocation(), "listen_after_ms=0\n");
  setenv("KORVANE_HTTP_PORT", "1234", 1);
  setenv("SERVER_FIXTURE_MARK", "inherited", 1);
  ServerSupervisor::Settings s = settings(freePort());
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  std::map<std::string, std::string> start = startOf(newestChild());
  EXPECT_EQ(start["port_env"], std::to_string(s.port));
  // An environment can hold the same name twice, and a lookup shows just one of the entries. The
  // count proves that the inherited 1234 was replaced and not merely joined by a second value.
  EXPECT_EQ(start["port_env_entries"], "1");
  EXPECT_EQ(start["mark_env"], "inherited");
  EXPECT_STREQ(std::getenv("KORVANE_HTTP_PORT"), "1234");
  expectStoppedBySigterm(supervisor, newestChild());
  unsetenv("KORVANE_HTTP_PORT");
  unsetenv("SERVER_FIXTURE_MARK");
}

TEST_F(ServerSupervisorTest, ReturnsRightAfterTheFirstAnsweringProbe) {
  writeFile(firstLocation(), "listen_after_ms=300\n");
  ServerSupervisor::Settings s = settings(freePort());
  s.pauseAfterFailedProbe = 100ms;
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  const auto returned =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  const pid_t pid = newestChild();
  ASSERT_TRUE(fs::exists(record(pid, ".listening")));
  const std::chrono::nanoseconds listening{std::stoll(readFile(record(pid, ".listening")))};
  EXPECT_GT(returned, listening);
  // At most one pause passes between the server listening and the probe that finds it.
  EXPECT_LT(returned - listening, s.pauseAfterFailedProbe + 300ms);

  // One probe reached the server, and it sent nothing.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record(pid, ".connections")); }));
  // Gives a wrongly repeated probe time to show up in the record. Probes made before the server
  // listened were refused and never reached it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines(readFile(record(pid, ".connections"))), std::vector<std::string>{"bytes=0"});
  expectStoppedBySigterm(supervisor, pid);
}

TEST_F(ServerSupervisorTest, WaitsFiftyProbesForAServerThatNeverAnswers) {
  writeFile(firstLocation(), "stay=1\n");
  ServerSupervisor::Settings s = settings(freePort());
  // Takes the supervisor's own defaults instead of the fixture's shortened values, since the real
  // waiting time of at least 5 s is what this test checks.
  s.probes = ServerSupervisor::Settings{}.probes;
  s.pauseAfterFailedProbe = ServerSupervisor::Settings{}.pauseAfterFailedProbe;
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  const auto started = Clock::now();
  supervisor.launchServerIfNeeded();
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7500ms);
  EXPECT_FALSE(supervisor.isServerListening());
  expectStoppedBySigterm(supervisor, newestChild());
}

TEST_F(ServerSupervisorTest, OverlappingStartsAreAllStoppedAtTermination) {
  // The first child is still starting when the second start gives up waiting and starts
  // another; the first then takes the port and the second finds it taken.
  writeFile(firstLocation(), "listen_after_ms=800\n");
  ServerSupervisor::Settings s = settings(freePort());
  // Ten probes with pauses of 50 ms give up after about 500 ms, before the first child listens at
  // 800 ms. The second child starts at about 500 ms and tries the port at about 1300 ms, when the
  // first has long held it.
  s.probes = 10;
  s.pauseAfterFailedProbe = 50ms;
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  const pid_t older = newestChild();
  supervisor.launchServerIfNeeded();
  const pid_t newer = newestChild();
  ASSERT_GT(older, 0);
  ASSERT_GT(newer, 0);
  ASSERT_NE(older, newer);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record(older, ".listening")); }));
  // The second child stays alive after failing to take the port, so it too has to be stopped. A
  // supervisor that remembered only its newest child would leave the first one running.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record(newer, ".bind_failed")); }));

  supervisor.stopServers();
  for (const pid_t pid : {older, newer}) {
    SCOPED_TRACE(pid);
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(signalsOf(pid), std::vector<std::string>{"15"});
  }
  EXPECT_FALSE(supervisor.isServerListening());
}

TEST(ServerSupervisorSettings, TriesTheDistributionsPythonFirst) {
  // The package's Python libraries (Pillow, gexiv2, pyftpdlib) come from the distribution and
  // are installed for its interpreter, not for one a user put first on PATH.
  EXPECT_EQ(
      ServerSupervisor::Settings{}.interpreters,
      (std::vector<std::string>{"/usr/bin/python3",
                                "/Library/Frameworks/Python.framework/Versions/3.14/bin/python3",
                                "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "python3"}));
}

TEST_F(ServerSupervisorTest, LeavesChildrenToAnOwnerWhoCollectsThem) {
  // The owner collects: the supervisor never waits for a child (nor for any other child of the
  // process, as WebKit's helpers are), and one the owner reports as collected is never
  // signalled again, since its id may by then name another process.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  // _exit skips the exit handlers and buffered output copied from the test process. Status 7
  // identifies this child at the end of the test.
  if (other == 0) _exit(7);
  ASSERT_TRUE(waitUntil([&] { return isOurZombie(other); }));

  writeFile(firstLocation(), "exit_status=3\n");
  ServerSupervisor::Settings s = settings(freePort());
  s.probes = 3;
  s.pauseAfterFailedProbe = 20ms;
  ServerSupervisor supervisor(s);
  // The owner hears of each child it must collect.
  std::vector<pid_t> started;
  supervisor.setChildStarted([&](pid_t pid) { started.push_back(pid); });
  supervisor.launchServerIfNeeded();
  ASSERT_EQ(started.size(), 1u);
  const pid_t ended = started[0];
  ASSERT_GT(ended, 0);
  // The first child has ended but is not collected, and the port is free again, so the next launch
  // starts a second child.
  ASSERT_TRUE(waitUntil([&] { return isOurZombie(ended); }));
  supervisor.launchServerIfNeeded();
  supervisor.stopServers();
  EXPECT_TRUE(isOurZombie(ended)) << "the supervisor collected a child its owner collects";

  int status = 0;
  // Collecting comes first and the report to the supervisor second. Once waitpid has returned, the
  // system may give the id to another process, so no stop may come between the two.
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  supervisor.childCollected(ended);
  ASSERT_EQ(started.size(), 2u);
  // The second child may end by its own exit or by the stop signal, whichever comes first, so only
  // the fact that it ended is checked.
  ASSERT_TRUE(waitForExit(started[1]).has_value());
  supervisor.childCollected(started[1]);

  writeFile(firstLocation(), "listen_after_ms=0\n");
  supervisor.launchServerIfNeeded();
  ASSERT_EQ(started.size(), 3u);
  const pid_t running = started[2];
  // Records are named by process id, so a reused id would mix the records of two children and
  // spoil the checks below.
  ASSERT_NE(running, ended);
  supervisor.stopServers();
  const std::optional<int> exit = waitForExit(running);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(signalsOf(running), std::vector<std::string>{"15"});
  EXPECT_TRUE(signalsOf(ended).empty());
  // This child is still there to collect only if nothing else in the process waited for it. A
  // supervisor calling waitpid for any child would have taken it, and the result here would be -1.
  ASSERT_EQ(waitpid(other, &status, WNOHANG), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ServerSupervisorTest, ChildDoesNotInheritTheShellsBlockedOrIgnoredSignals) {
  writeFile(firstLocation(), "listen_after_ms=0\n");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals survive both fork and exec, so the child has to be given a clean
  // state explicitly. With SIGTERM still blocked, the supervisor's stop signal would stay pending
  // and the server would run on.
  sigprocmask(SIG_BLOCK, &term, nullptr);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);

  ServerSupervisor supervisor(settings(freePort()));
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();

  // What counts is the state at the moment of the launch, so this process can return to normal
  // before the child's report is read.
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  std::map<std::string, std::string> start = startOf(newestChild());
  EXPECT_EQ(start["blocked"], "");
  EXPECT_EQ(start["ignored"], "");
  expectStoppedBySigterm(supervisor, newestChild());
}

TEST_F(ServerSupervisorTest, ChildEndsWhenTheShellIsKilled) {
  // Orphans come to this process instead of init, so the server's end can be collected here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  writeFile(firstLocation(), "listen_after_ms=0\n");
  const ServerSupervisor::Settings s = settings(freePort());
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  // This forked process plays the shell and is the server's parent. Its memory is separate from
  // the test's, so it sends the server's id through the pipe and then sleeps until it is killed.
  if (shell == 0) {
    close(channel[0]);
    ServerSupervisor supervisor(s);
    pid_t server = 0;
    supervisor.setChildStarted([&server](pid_t pid) { server = pid; });
    supervisor.launchServerIfNeeded();
    [[maybe_unused]] const ssize_t written = write(channel[1], &server, sizeof server);
    while (true) pause();
  }
  // With this process's write end closed, a shell that dies early can show up as end of file, and
  // the poll limits the wait to 10 s in any case.
  close(channel[1]);
  pollfd ready{channel[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  pid_t server = 0;
  ASSERT_EQ(read(channel[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(channel[0]);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record(server, ".listening")); }));

  // SIGKILL cannot be caught, so the shell gets no chance to stop its server, and neither the
  // supervisor's destructor nor its stop runs.
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  const std::optional<int> status = waitForExit(server);
  // Reset before the assertion below, which would otherwise leave the setting on for later tests
  // when it fails.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(status.has_value()) << "the server outlived its shell";
  EXPECT_EQ(signalsOf(server), std::vector<std::string>{"15"});
}

TEST_F(ServerSupervisorTest, StartsARealPythonServerAlongPath) {
  fs::create_directories(firstLocation().parent_path());
  fs::copy_file(fs::path(kFixtures) / "server_http_fixture.py", firstLocation());
  // Apart from port and executable path the defaults apply, so a real interpreter from the default
  // list runs the script instead of the fake one.
  ServerSupervisor::Settings s;
  s.port = freePort();
  s.executablePath = executable_.string();
  ServerSupervisor supervisor(s);
  hearOfChildren(supervisor);
  supervisor.launchServerIfNeeded();
  ASSERT_TRUE(supervisor.isServerListening());

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[512];
  // Reads until the server closes the connection, as it does after an HTTP/1.0 response, so a
  // response arriving in pieces is put together whole.
  for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, got);
  close(fd);
  EXPECT_NE(response.find(" 200 "), std::string::npos) << response;
  EXPECT_NE(response.find("korvane fixture page"), std::string::npos) << response;

  supervisor.stopServers();
  const std::optional<int> status = waitForExit(newestChild());
  ASSERT_TRUE(status.has_value());
  // The real Python process is ended by SIGTERM itself, whereas the fake interpreter catches the
  // signal and exits with 0, so expectStoppedBySigterm does not fit here.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

}  // namespace
}  // namespace korvane::shell
