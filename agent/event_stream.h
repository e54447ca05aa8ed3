#pragma once

#include <cstdint>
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
// redirected) in one write, so that a reader on a pipe has it at once. Failures are not reported.
// Main thread only.
void emitEvent(const EventRecord& record);

// Redirects `emitEvent` to another descriptor; for tests.
void setEventOutput(int fd);

}  // namespace korvane
