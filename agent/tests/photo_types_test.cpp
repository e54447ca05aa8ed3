// camera-agent against the shared table of photo types, tests/fixtures/photo_types.json, which
// server/tests/test_photo_types.py checks against the studio server's table: what a USB camera
// brings in is a photo to the server as well, of the same kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "agent/camera/simulated_camera.h"
#include "agent/usb_camera_agent.h"

namespace korvane {
namespace {

using nlohmann::json;

// A fixture that cannot be opened fails the expectation first, which names the path; parsing the
// empty stream then throws.
json sharedCases() {
  std::ifstream file(KORVANE_PHOTO_TYPES_FIXTURE);
  EXPECT_TRUE(file.good()) << KORVANE_PHOTO_TYPES_FIXTURE;
  return json::parse(file)["cases"];
}

std::string upperCased(std::string text) {
  // toupper is undefined for negative values, which a byte above 0x7f would be where char is
  // signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PhotoTypes, TheAgentDownloadsWhatTheSharedTableSays) {
  const json cases = sharedCases();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  const USBCameraAgent withoutRaw("/nonexistent", false, AgentPlatform{});
  const USBCameraAgent withRaw("/nonexistent", true, AgentPlatform{});
  for (const auto& c : cases) {
    const std::string extension = c["extension"];
    const std::string usb = c["usb"];
    // A misspelt value must stop the test: "alway" would differ from both "always" and "never" and
    // so be checked as if it said "with_raw".
    ASSERT_TRUE(usb == "always" || usb == "with_raw" || usb == "never") << usb;
    for (const std::string& name : {"IMG_0001." + extension, "IMG_0001." + upperCased(extension)}) {
      SCOPED_TRACE(name);
      const auto file = camera::makeFile(name);
      // The three values map to two answers, without and with RAW: "always" is yes and yes,
      // "with_raw" no and yes, "never" no and no.
      EXPECT_EQ(withoutRaw.shouldDownloadFile(*file), usb == "always");
      EXPECT_EQ(withRaw.shouldDownloadFile(*file), usb != "never");
    }
  }
}

// The other direction: an extension the agent takes but the table lacks would go unseen in a loop
// over the table.
TEST(PhotoTypes, EveryExtensionTheAgentTakesHasItsCase) {
  std::set<std::string> always;
  std::set<std::string> withRaw;
  for (const auto& c : sharedCases()) {
    if (c["usb"] == "always") always.insert(c["extension"].get<std::string>());
    if (c["usb"] == "with_raw") withRaw.insert(c["extension"].get<std::string>());
  }
  // Sets make the comparison independent of the order of the agent's lists.
  const auto listed = [](const auto& extensions) {
    return std::set<std::string>(extensions.begin(), extensions.end());
  };
  EXPECT_EQ(listed(USBCameraAgent::imageExtensions), always);
  EXPECT_EQ(listed(USBCameraAgent::rawExtensions), withRaw);
}

}  // namespace
}  // namespace korvane
