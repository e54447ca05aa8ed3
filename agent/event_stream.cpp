#include "agent/event_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

// How long a line that is partly out may still wait for its reader once a stop was asked for:
// a reader that reads gets the line whole, one that does not cannot hold the stop.
constexpr std::chrono::milliseconds lineEndAfterStop{1000};

int eventOutputFd = STDOUT_FILENO;
int eventOutputStopFd = -1;
bool readerGone = false;

std::function<void()>& onReaderGoneHandler() {
  static std::function<void()> handler;
  return handler;
}

// Waits until the output has room again, or has an error for the next write to find. False when
// a stop was asked for and `graceAfterStop` has passed without room.
bool waitForRoom(std::chrono::milliseconds graceAfterStop) {
  pollfd fds[2] = {{eventOutputFd, POLLOUT, 0}, {eventOutputStopFd, POLLIN, 0}};
  const nfds_t count = eventOutputStopFd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (count == 2 && fds[1].revents != 0) break;
  }
  // Stopping: only the rest of a line that is partly out is still worth a short wait.
  if (graceAfterStop.count() <= 0) return false;
  pollfd output = {eventOutputFd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + graceAfterStop;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&output, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> serializeEvent(const EventRecord& record) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : record) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        object[key] = *text;
      } else {
        object[key] = std::get<std::uint64_t>(value);
      }
    }
    const std::string compact =
        object.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    // A solidus can only stand inside a string here (bytes of multi-byte UTF-8 sequences are all
    // 0x80 or above), so escaping every one of them keeps the JSON valid.
    std::string line;
    line.reserve(compact.size() + 8);
    for (char c : compact) {
      if (c == '/') line += '\\';
      line += c;
    }
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

void emitEvent(const EventRecord& record) {
  if (readerGone) return;
  std::optional<std::string> line = serializeEvent(record);
  if (!line) return;
  line->push_back('\n');
  const char* data = line->data();
  std::size_t left = line->size();
  while (left > 0) {
    const ssize_t written = ::write(eventOutputFd, data, left);
    if (written >= 0) {
      data += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const bool started = left < line->size();
      if (waitForRoom(started ? lineEndAfterStop : std::chrono::milliseconds(0))) continue;
      return;
    }
    if (errno == EPIPE) {
      readerGone = true;
      if (onReaderGoneHandler()) onReaderGoneHandler()();
    }
    return;
  }
}

void setEventOutput(int fd) {
  eventOutputFd = fd;
  readerGone = false;
}

void setEventOutputStop(int stopFd) { eventOutputStopFd = stopFd; }

void setEventReaderGoneHandler(std::function<void()> onReaderGone) {
  onReaderGoneHandler() = std::move(onReaderGone);
}

}  // namespace korvane
