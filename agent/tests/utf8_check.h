// Test helper: whether a string is valid UTF-8, as the JSON library judges it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvane::test_support {

inline bool isValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace korvane::test_support
