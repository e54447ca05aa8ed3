#include "agent/output_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

OutputWatcher::OutputWatcher(int fd, std::function<void()> onReaderGone)
    : fd_(fd), onReaderGone_(std::move(onReaderGone)) {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  thread_ = std::thread([this] { watch(); });
}

OutputWatcher::~OutputWatcher() {
  if (wakeFds_[1] >= 0) {
    const char byte = 0;
    while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  thread_.join();
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool OutputWatcher::canWatch(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

void OutputWatcher::watch() {
  if (wakeFds_[0] < 0) return;
  // Asking for no event at all still reports POLLERR/POLLHUP: the write end of a pipe gets
  // POLLERR once its last reader has closed.
  pollfd fds[2] = {{fd_, 0, 0}, {wakeFds_[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      onReaderGone_();
      return;
    }
  }
}

}  // namespace korvane
