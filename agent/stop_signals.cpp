/*
 * Carries a stop signal out of the signal handler through a pipe to a watching thread, which makes
 * `stoppedFd` readable and then calls `onStop_`. The destructor ends that thread through the same
 * pipe with a different byte. The handler reaches the pipe through one global descriptor, so the
 * order in which it is set, the handlers are installed and the pipe is closed matters.
 */
#include "agent/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {
namespace {

constexpr int stopSignalNumbers[] = {SIGTERM, SIGINT};
constexpr char stopByte = 's';
constexpr char closeByte = 'c';

volatile sig_atomic_t signalWriteFd = -1;

extern "C" void onStopSignal(int) {
  // `write` may change `errno`, which the interrupted code may be about to read.
  const int savedErrno = errno;
  const int fd = signalWriteFd;
  if (fd >= 0) {
    // The pipe is non-blocking: when it is full a stop is already on its way.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &stopByte, 1);
  }
  errno = savedErrno;
}

void writeByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  if (::pipe2(signalFds_, O_CLOEXEC | O_NONBLOCK) != 0) signalFds_[0] = signalFds_[1] = -1;
  if (::pipe2(stoppedFds_, O_CLOEXEC) != 0) stoppedFds_[0] = stoppedFds_[1] = -1;
  if (signalFds_[0] < 0) return;
  // Set before the handlers are installed, so that the very first signal finds the pipe.
  signalWriteFd = signalFds_[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : stopSignalNumbers) ::sigaction(number, &action, nullptr);
  thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    writeByte(signalFds_[1], closeByte);
    thread_.join();
  }
  // From here on a stop signal ends the process at once, as it would without this object.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action comes back before the descriptors are closed; otherwise a late signal could
  // write into a closed or reused descriptor.
  for (int number : stopSignalNumbers) ::sigaction(number, &action, nullptr);
  signalWriteFd = -1;
  for (int fd : {signalFds_[0], signalFds_[1], stoppedFds_[0], stoppedFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void StopSignals::watch() {
  pollfd fds[1] = {{signalFds_[0], POLLIN, 0}};
  bool stopped = false;
  for (;;) {
    if (::poll(fds, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char bytes[16];
    const ssize_t count = ::read(signalFds_[0], bytes, sizeof bytes);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] == closeByte) return;
      if (bytes[i] == stopByte && !stopped) {
        stopped = true;
        // Goes before `onStop_`, so a wait on `stoppedFd` is already released when the callback
        // runs. Further stop bytes are drained without effect.
        if (stoppedFds_[1] >= 0) writeByte(stoppedFds_[1], stopByte);
        onStop_();
      }
    }
  }
}

}  // namespace korvane
