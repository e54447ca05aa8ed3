#pragma once

#include <functional>
#include <thread>

namespace korvane {

// Turns SIGTERM and SIGINT (how the studio server and a terminal stop the agent) into one call
// of `onStop` on a thread of its own, so that the stop becomes an event of the run loop rather
// than the end of the process in the middle of a transfer. The handler only writes one byte to a
// pipe. After the stop, `stoppedFd` stays readable, so that a wait elsewhere (a full standard
// output) can give up. Created and destroyed by the main thread; one instance per process.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a stop signal has come; -1 if the pipes could not be made.
  int stoppedFd() const { return stoppedFds_[0]; }

 private:
  void watch();

  std::function<void()> onStop_;
  int signalFds_[2] = {-1, -1};   // written by the handler (and by the destructor)
  int stoppedFds_[2] = {-1, -1};  // written once by the watching thread, never read
  std::thread thread_;
};

}  // namespace korvane
