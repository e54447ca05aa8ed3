// Any bytes in any value give one well-formed JSON line that reads back to the same values,
// invalid UTF-8 sequences aside.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/event_stream.h"
#include "agent/tests/utf8_check.h"

namespace {

using korvane::test_support::isValidUtf8;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string keys[] = {"event", "name", "path"};
  korvane::EventRecord record;
  for (const auto& key : keys) record.emplace_back(key, input.ConsumeRandomLengthString(512));
  const std::uint64_t count = input.ConsumeIntegral<std::uint64_t>();
  record.emplace_back("existing_count", count);

  const auto line = korvane::serializeEvent(record);
  check(line.has_value());
  check(line->find('\n') == std::string::npos && line->find('\r') == std::string::npos);
  for (std::size_t i = 0; i < line->size(); ++i) {
    if ((*line)[i] == '/') check(i > 0 && (*line)[i - 1] == '\\');
  }
  const auto parsed = nlohmann::json::parse(*line);  // aborts the run on malformed JSON
  check(parsed.is_object() && parsed.size() == 4);
  check(parsed["existing_count"].is_number_unsigned() && parsed["existing_count"] == count);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& original = std::get<std::string>(record[i].second);
    check(parsed[keys[i]].is_string());
    if (isValidUtf8(original)) check(parsed[keys[i]] == original);
  }
  // Written compactly: the same record written again from what was read is the same line.
  korvane::EventRecord again;
  for (const auto& key : keys) again.emplace_back(key, parsed[key].get<std::string>());
  again.emplace_back("existing_count", count);
  check(korvane::serializeEvent(again) == line);
  return 0;
}
