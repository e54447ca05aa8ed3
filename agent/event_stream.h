#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

// One report of the agent: key/value pairs, values text or one unsigned count.
using EventValue = std::variant<std::string, std::uint64_t>;
using EventRecord = std::vector<std::pair<std::string, EventValue>>;

// The record as one compact JSON line without its line feed: every solidus escaped, non-ASCII
// written as UTF-8 bytes, and any byte sequence that is not valid UTF-8 replaced by U+FFFD so that
// a name from a device can never cost the line. None when the record cannot be written.
std::optional<std::string> serializeEvent(const EventRecord& record);

// Writes the record's line and a line feed to the event output (standard output unless
// redirected), so that a reader on a pipe has it at once. The line goes out whole: when the
// output is full (a slow reader, or a pipe its reader left non-blocking) it waits for room, for
// as long as the reader stays, and gives up only when a stop was asked for before any of the
// line was written (see `setEventOutputStop`). Once the reader has gone nothing more is written
// and the reader-gone handler is called, once. Failures are not reported. Main thread only.
void emitEvent(const EventRecord& record);

// Redirects `emitEvent` to another descriptor, as a fresh output whose reader is there; for
// tests.
void setEventOutput(int fd);

// A descriptor that becomes readable when the agent is to stop (-1: none): `emitEvent` then
// stops waiting for a reader that does not read.
void setEventOutputStop(int stopFd);

// Called once, on the main thread, when a write finds that the reader of the output has gone.
void setEventReaderGoneHandler(std::function<void()> onReaderGone);

}  // namespace korvane
