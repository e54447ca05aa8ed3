#include "agent/event_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace korvane {
namespace {

TEST(SerializeEvent, WritesCompactJsonWithEscapedSolidusAndRawUtf8) {
  struct Case {
    const char* label;
    EventRecord record;
    std::string expected;
  };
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
    ASSERT_EQ(poll(&reader, 1, 2000), 1) << "line " << line << " was held back";
    char buffer[256];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    received.assign(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(received, expected[line] + "\n");
    if (line == 0) emitEvent({{"event", "camera_connected"}, {"name", "USB Camera"}});
  }
  setEventOutput(STDOUT_FILENO);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace korvane
