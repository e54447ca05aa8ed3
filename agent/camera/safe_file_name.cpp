/*
 * Turns an untrusted name into one usable path component and builds numbered variants of it.
 * safeFileName copies the input character by character, replacing what is malformed or forbidden,
 * and then shortens the result if needed. Both public functions split off the extension with
 * extensionStart and cut only the stem, through prefixAtBoundary, so a shortened name remains
 * valid UTF-8.
 */
#include "agent/camera/safe_file_name.h"

#include <cstdint>

namespace korvane::camera {
namespace {

// The length of the valid UTF-8 sequence at `text[at]`, or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length;
  std::uint32_t codePoint;
  if (lead < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes: C0 AF
  // would decode to "/".
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  // The same rule for longer forms: E0 80 AF decodes to 0x2F, below 0x800, and is refused. F4 90
  // 80 80 gives 0x110000, past the last code point.
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view prefixAtBoundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character and moves back. "aé" with limit 2 becomes "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Where the extension starts (the last "."), when there is a short one after a non-empty stem.
std::size_t extensionStart(std::string_view name) {
  constexpr std::size_t longestExtension = 16;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > longestExtension + 1) {
    return name.size();
  }
  return dot;
}

}  // namespace

std::string safeFileName(std::string_view cameraFileName) {
  std::string clean;
  clean.reserve(cameraFileName.size());
  for (std::size_t at = 0; at < cameraFileName.size();) {
    const std::size_t length = utf8SequenceLength(cameraFileName, at);
    if (length == 0) {
      // Only one byte is skipped, so a valid character right after a bad byte survives: E2 41
      // becomes "_A".
      clean += '_';
      ++at;
      continue;
    }
    const auto c = static_cast<std::uint8_t>(cameraFileName[at]);
    if (length == 1 && (c < 0x20 || c == 0x7F || c == '/')) {
      clean += '_';
    } else {
      clean.append(cameraFileName.substr(at, length));
    }
    at += length;
  }
  if (clean.empty()) clean = "unnamed";
  if (clean.front() == '.' || clean.front() == '-') clean.front() = '_';

  if (clean.size() <= maxFileNameBytes) return clean;
  const std::size_t dot = extensionStart(clean);
  const std::string extension = clean.substr(dot);
  // An extension is at most 17 bytes with its dot, so the subtraction cannot wrap. With ".JPG" the
  // stem keeps up to 251 bytes.
  std::string shortened(prefixAtBoundary(std::string_view(clean).substr(0, dot),
                                         maxFileNameBytes - extension.size()));
  return shortened + extension;
}

std::string numberedFileName(std::string_view safeName, unsigned number) {
  const std::size_t dot = extensionStart(safeName);
  const std::string suffix = "-" + std::to_string(number);
  const std::string_view extension = safeName.substr(dot);
  // The suffix has at most 11 bytes for a 32-bit number and the extension at most 17, so room
  // stays positive.
  const std::size_t room = maxFileNameBytes - suffix.size() - extension.size();
  std::string name(prefixAtBoundary(safeName.substr(0, dot), room));
  name += suffix;
  name += extension;
  return name;
}

}  // namespace korvane::camera
