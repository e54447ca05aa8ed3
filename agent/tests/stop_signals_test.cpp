/*
 * Raises real signals in the test process and checks that StopSignals turns them into one callback
 * and a descriptor that stays readable.
 */
#include "agent/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace korvane {
namespace {

TEST(StopSignals, SigtermBecomesOneStopAndLeavesTheStoppedFdReadable) {
  std::promise<void> stopped;
  int calls = 0;
  {
    StopSignals signals([&] {
      ++calls;
      stopped.set_value();
    });
    ASSERT_GE(signals.stoppedFd(), 0);
    pollfd before{signals.stoppedFd(), POLLIN, 0};
    EXPECT_EQ(poll(&before, 1, 0), 0) << "stopped before any signal";
    auto future = stopped.get_future();
    ASSERT_EQ(raise(SIGTERM), 0);  // with the handler in place this does not end the test
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A second callback would also call set_value again, which throws.
    ASSERT_EQ(raise(SIGINT), 0);  // a second stop changes nothing
    pollfd after{signals.stoppedFd(), POLLIN, 0};
    EXPECT_EQ(poll(&after, 1, 1000), 1);
    // Nothing has read from the descriptor, so a poll without waiting must find it readable again.
    EXPECT_EQ(poll(&after, 1, 0), 1) << "the stop must stay visible";
  }
  EXPECT_EQ(calls, 1);
  // The destructor has run by now and must have put the default handling back.
  struct sigaction restored {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &restored), 0);
  EXPECT_EQ(restored.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace korvane
