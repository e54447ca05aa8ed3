/*
 * Checks that OutputWatcher calls back once when a pipe's reader closes, and not when the watcher
 * is destroyed first. The tests watch the write end, fds[1], and hold the read end, fds[0],
 * themselves.
 */
#include "agent/output_watcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace korvane {
namespace {

TEST(OutputWatcher, SaysOnceWhenThePipesReaderGoesAway) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(OutputWatcher::canWatch(fds[1]));
  std::promise<void> gone;
  int calls = 0;
  {
    // The watcher is destroyed at the end of this block, before the plain counter its callback
    // writes is read.
    OutputWatcher watcher(fds[1], [&] {
      ++calls;
      gone.set_value();
    });
    auto future = gone.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a reader is still there";
    close(fds[0]);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  EXPECT_EQ(calls, 1);
  close(fds[1]);
}

TEST(OutputWatcher, StopsQuietlyWhileTheReaderStays) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool called = false;
  {
    OutputWatcher watcher(fds[1], [&] { called = true; });
  }
  EXPECT_FALSE(called);
  close(fds[0]);
  close(fds[1]);
}

TEST(OutputWatcher, WatchesOnlyPipesAndSockets) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/output-watcher-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(OutputWatcher::canWatch(file));
  close(file);
  unlink(path);
}

}  // namespace
}  // namespace korvane
