#include "agent/event_stream.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

int eventOutputFd = STDOUT_FILENO;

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
  std::optional<std::string> line = serializeEvent(record);
  if (!line) return;
  line->push_back('\n');
  const char* data = line->data();
  std::size_t left = line->size();
  while (left > 0) {
    const ssize_t written = ::write(eventOutputFd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void setEventOutput(int fd) { eventOutputFd = fd; }

}  // namespace korvane
