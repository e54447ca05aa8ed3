#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::camera {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t maxFileNameBytes = 255;

// Reduces the name a camera gave a file to one safe path component: valid UTF-8 (other bytes
// become "_"), no "/", NUL or control characters, no leading "." or "-" (so never "." or ".."
// and never hidden or taken for an option), never empty, at most `maxFileNameBytes` bytes with
// its extension kept.
std::string safeFileName(std::string_view cameraFileName);

// "NAME.EXT" with "-N" put before the extension ("NAME-N.EXT"), the stem shortened at a character
// boundary when the result would be longer than `maxFileNameBytes`. `safeName` comes from
// `safeFileName`.
std::string numberedFileName(std::string_view safeName, unsigned number);

}  // namespace korvane::camera
