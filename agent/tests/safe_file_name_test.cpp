/*
 * Checks how a camera's file name becomes one usable path component, and how a number is put into
 * it after a clash. Both results must stay within maxFileNameBytes and be valid UTF-8.
 */
#include "agent/camera/safe_file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/tests/utf8_check.h"

namespace korvane::camera {
namespace {

using korvane::test_support::isValidUtf8;

TEST(SafeFileName, ReducesAnyCameraNameToOneSafeComponent) {
  struct Case {
    // A std::string, since one name holds a NUL byte at which a C string would end.
    std::string name;
    std::string expected;
  };
  // A leading dot or dash, a slash, a control character and each invalid byte become one
  // underscore apiece; the three bytes of the encoded surrogate give three. Later dots, quotes and
  // backslashes stay.
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {"/abs/path.jpg", "_abs_path.jpg"},
      {".", "_"},
      {"..", "_."},
      {".hidden.jpg", "_hidden.jpg"},
      {"-rf.jpg", "_rf.jpg"},
      {"", "unnamed"},
      {std::string("a\0b.jpg", 7), "a_b.jpg"},
      {"line\nfeed\r.jpg", "line_feed_.jpg"},
      {"bad\xff\xfe.jpg", "bad__.jpg"},
      {"half\xc3.jpg", "half_.jpg"},
      {"surrogate\xed\xa0\x80.jpg", "surrogate___.jpg"},
      {"overlong\xc0\xaf.jpg", "overlong__.jpg"},
      {"quote\"back\\slash.jpg", "quote\"back\\slash.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeFileName(c.name), c.expected);
  }
}

TEST(SafeFileName, ShortensLongNamesKeepingExtensionAndCharacters) {
  // 300 bytes of two-byte characters: a cut in the middle of one would leave invalid UTF-8.
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "\xc3\xa9";
  // 1 + 300 + 4 = 305 bytes, with each two-byte character at an odd offset because of the "x".
  const std::string name = safeFileName("x" + stem + ".JPG");
  EXPECT_LE(name.size(), maxFileNameBytes);
  EXPECT_EQ(name.substr(name.size() - 4), ".JPG");
  EXPECT_TRUE(isValidUtf8(name));

  // The number adds six bytes to a name already shortened, so the stem may have to be cut again.
  const std::string numbered = numberedFileName(name, 12345);
  EXPECT_LE(numbered.size(), maxFileNameBytes);
  EXPECT_EQ(numbered.substr(numbered.size() - 10), "-12345.JPG");
  EXPECT_TRUE(isValidUtf8(numbered));
}

TEST(NumberedFileName, PutsTheNumberBeforeTheExtension) {
  EXPECT_EQ(numberedFileName("IMG_0001.JPG", 1), "IMG_0001-1.JPG");
  EXPECT_EQ(numberedFileName("archive.tar.gz", 2), "archive.tar-2.gz");
  EXPECT_EQ(numberedFileName("README", 3), "README-3");
}

}  // namespace
}  // namespace korvane::camera
