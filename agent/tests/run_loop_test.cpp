#include "agent/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace korvane {
namespace {

// A stop that comes before the loop runs (a reader gone right after "ready", a SIGTERM during
// start-up) must still end it.
TEST(RunLoop, AQuitBeforeRunEndsRunAtOnce) {
  RunLoop loop;
  bool ran = false;
  loop.post([&] { ran = true; });
  loop.quit();
  auto running = std::async(std::launch::async, [&] { loop.run(); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the quit before run was lost";
  EXPECT_FALSE(ran) << "a stopped loop ran a task";
}

TEST(RunLoop, AQuitFromAnotherThreadEndsRunAfterTheTasksBefore) {
  RunLoop loop;
  int ran = 0;
  std::thread quitter;
  loop.post([&] { ++ran; });
  loop.post([&] {
    ++ran;
    quitter = std::thread([&loop] { loop.quit(); });
  });
  auto running = std::async(std::launch::async, [&] { loop.run(); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  quitter.join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace korvane
