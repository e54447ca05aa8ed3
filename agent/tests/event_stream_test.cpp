/*
 * Checks the event lines first as text and then as output on real pipes. The serializing tests
 * compare whole lines or parse them back, while the emitting tests redirect `emitEvent` to a pipe
 * and play its reader: prompt, slow, idle or gone. The output descriptor, stop descriptor and
 * reader-gone handler are state shared by the whole process, so each test puts back what it
 * changed before its descriptors are closed.
 */
#include "agent/event_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace korvane {
namespace {

TEST(SerializeEvent, WritesCompactJsonWithEscapedSolidusAndRawUtf8) {
  struct Case {
    const char* label;
    EventRecord record;
    std::string expected;
  };
  // Keys come out in alphabetical order, not record order: "existing_count" precedes "name"
  // although the record lists it last. The largest count is 2^64 - 1, which a signed integer could
  // not hold and a double would round.
  const Case cases[] = {
      {"path separators escaped",
       {{"event", "ready"}, {"output_dir", "/home/ana/Pictures/Korvane_Inbox"}},
       R"({"event":"ready","output_dir":"\/home\/ana\/Pictures\/Korvane_Inbox"})"},
      {"count as bare digits",
       {{"event", "camera_ready"}, {"name", "USB Camera"}, {"existing_count", std::uint64_t{0}}},
       R"({"event":"camera_ready","existing_count":0,"name":"USB Camera"})"},
      {"largest count",
       {{"event", "camera_ready"}, {"existing_count", std::uint64_t{18446744073709551615u}}},
       R"({"event":"camera_ready","existing_count":18446744073709551615})"},
      {"non-ASCII as UTF-8 bytes",
       {{"event", "camera_connected"},
        {"name", "Kamera \xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7"}},
       "{\"event\":\"camera_connected\",\"name\":\"Kamera \xc3\xa9t\xc3\xa9 \xe2\x80\x94 "
       "\xf0\x9f\x93\xb7\"}"},
      {"quotes, backslashes and control characters escaped",
       {{"event", "downloading"}, {"filename", "a\"b\\c\nd\te\x01"}},
       R"({"event":"downloading","filename":"a\"b\\c\nd\te\u0001"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(serializeEvent(c.record), c.expected);
  }
}

TEST(SerializeEvent, ReplacesInvalidUtf8SoTheLineIsNeverLost) {
  // Three kinds of damage: bytes that never occur in UTF-8, a lead byte without its continuation,
  // and an encoded surrogate (U+D800). Each of the two stray bytes in "camera" gets its own
  // U+FFFD, and the "(" after the broken lead byte survives. For "path" only the successful parse
  // is checked.
  const EventRecord record = {{"event", "downloaded"},
                              {"camera", "Cam\xff\xfe"},
                              {"filename", "IMG_\xc3(.JPG"},
                              {"path", "/in/\xed\xa0\x80.jpg"}};
  const auto line = serializeEvent(record);
  ASSERT_TRUE(line.has_value());
  const auto parsed = nlohmann::json::parse(*line);  // throws on invalid UTF-8
  EXPECT_EQ(parsed["camera"], "Cam\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(parsed["filename"], "IMG_\xef\xbf\xbd(.JPG");
  EXPECT_EQ(parsed["event"], "downloaded");
  EXPECT_EQ(line->find('\n'), std::string::npos);
}

// Each line must reach a reader on a pipe the moment it is written, not when more output follows.
TEST(EmitEvent, ReaderOnAPipeGetsEachLineAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setEventOutput(fds[1]);
  const std::string expected[] = {R"({"event":"ready","output_dir":"\/tmp\/in"})",
                                  R"({"event":"camera_connected","name":"USB Camera"})"};
  emitEvent({{"event", "ready"}, {"output_dir", "/tmp/in"}});
  std::string received;
  for (int line = 0; line < 2; ++line) {
    pollfd reader{fds[0], POLLIN, 0};
    // The second line is emitted only after the first was read, so a line held back until more
    // output follows runs into this timeout.
    ASSERT_EQ(poll(&reader, 1, 2000), 1) << "line " << line << " was held back";
    char buffer[256];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    // Replaces the earlier text, so each read must bring exactly one line and its line feed.
    received.assign(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(received, expected[line] + "\n");
    if (line == 0) emitEvent({{"event", "camera_connected"}, {"name", "USB Camera"}});
  }
  setEventOutput(STDOUT_FILENO);
  close(fds[0]);
  close(fds[1]);
}

// A full pipe that its reader left non-blocking: each line waits for room and arrives whole,
// however long it is and however slowly the reader reads.
TEST(EmitEvent, AFullNonBlockingOutputWaitsForTheReaderAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The call returns the size really set, which the kernel may round up but not below what was
  // asked.
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  setEventOutput(fds[1]);
  // The names alone add up to 300 * (1 + ... + 40) = 246000 bytes, far more than the small pipe
  // holds, so the writer has to wait many times.
  constexpr int lines = 40;
  // Lines of 300 bytes to 12 kB: longer than the pipe holds, so some are written in pieces.
  auto nameOf = [](int line) { return std::string(300 * (line + 1), 'a' + line % 26); };
  // Needs its own thread, since `emitEvent` blocks until the loop below makes room.
  std::thread writer([&] {
    for (int line = 0; line < lines; ++line) {
      emitEvent({{"event", "downloading"}, {"camera", "C"}, {"filename", nameOf(line)}});
    }
  });
  std::string received;
  char buffer[1000];
  int complete = 0;
  while (complete < lines) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow reader
    pollfd reader{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&reader, 1, 5000), 1) << "the writer stopped after " << complete << " lines";
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<std::size_t>(got));
    // Counting line feeds counts finished lines, because a line feed inside a value would be
    // escaped.
    complete = static_cast<int>(std::count(received.begin(), received.end(), '\n'));
  }
  // The writer must be done before the output is redirected under it.
  writer.join();
  setEventOutput(STDOUT_FILENO);
  std::istringstream stream(received);
  std::string line;
  for (int number = 0; number < lines; ++number) {
    ASSERT_TRUE(std::getline(stream, line));
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["filename"], nameOf(number)) << "line " << number;
  }
  EXPECT_FALSE(std::getline(stream, line)) << "more than was written";
  close(fds[0]);
  close(fds[1]);
}

// Waiting for a reader that does not read ends when the agent is to stop, before a line starts.
TEST(EmitEvent, AStopEndsTheWaitForAReaderThatDoesNotRead) {
  int fds[2];
  int stop[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  // Being non-blocking, the write fails instead of waiting once the pipe is full, which ends the
  // loop with no room left for a line.
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  setEventOutput(fds[1]);
  setEventOutputStop(stop[0]);
  auto done = std::async(std::launch::async, [] {
    emitEvent({{"event", "camera_connected"}, {"name", "USB Camera"}});
  });
  // A timeout is the result wanted here: with the pipe full and no stop yet, the call must still
  // be waiting.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "gave up although the reader is there";
  // Nothing reads this byte; that the descriptor has become readable is the whole message.
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  setEventOutputStop(-1);
  setEventOutput(STDOUT_FILENO);
  for (int fd : {fds[0], fds[1], stop[0], stop[1]}) close(fd);
}

// A reader that goes away ends the writing, once, without the signal that would end the process.
TEST(EmitEvent, AReaderThatHasGoneIsReportedOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, a write fails with EPIPE and raises SIGPIPE, which by default
  // would end the test process.
  close(fds[0]);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  setEventOutput(fds[1]);
  int calls = 0;
  setEventReaderGoneHandler([&] { ++calls; });
  emitEvent({{"event", "ready"}, {"output_dir", "/in"}});
  // The second event meets the same dead output and must not call the handler again.
  emitEvent({{"event", "ready"}, {"output_dir", "/in"}});
  EXPECT_EQ(calls, 1);
  // The handler refers to the local `calls`, so it must not outlive this test.
  setEventReaderGoneHandler({});
  setEventOutput(STDOUT_FILENO);
  sigaction(SIGPIPE, &previous, nullptr);
  close(fds[1]);
}

}  // namespace
}  // namespace korvane
