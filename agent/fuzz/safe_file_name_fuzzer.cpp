// Any bytes give one safe path component, and so does its numbered form.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/camera/safe_file_name.h"

namespace {

// Aborting is what turns a broken rule into a crash that the fuzzer reports together with its
// input.
void check(bool condition) {
  if (!condition) std::abort();
}

void checkSafe(const std::string& name) {
  check(!name.empty() && name.size() <= korvane::camera::maxFileNameBytes);
  check(name != "." && name != "..");
  check(name.front() != '.' && name.front() != '-');
  for (const char c : name) {
    // Without the cast a UTF-8 byte such as 0xC3 would be negative where `char` is signed and
    // would fail the `>= 0x20` test.
    const auto byte = static_cast<unsigned char>(c);
    check(c != '/' && byte >= 0x20 && byte != 0x7F);
  }
  try {
    (void)nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    check(false);  // not valid UTF-8
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string safe = korvane::camera::safeFileName(raw);
  checkSafe(safe);
  check(korvane::camera::safeFileName(safe) == safe);
  // Runs from 1 to 1 + 255 * 997 = 254236, so up to six digits must still fit the length limit.
  const unsigned number = size == 0 ? 1u : 1u + data[0] * 997u;
  checkSafe(korvane::camera::numberedFileName(safe, number));
  return 0;
}
