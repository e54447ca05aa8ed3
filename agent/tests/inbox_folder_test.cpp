/*
 * Checks that makeInboxFolder creates a folder with its missing parents, accepts one that exists,
 * and otherwise returns false with the system's reason in the error text. Each test works below a
 * root of its own, made before it and removed after it.
 */
#include "agent/camera/inbox_folder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

class InboxFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("inbox-folder-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(InboxFolderTest, MakesTheFolderAndEveryMissingParent) {
  std::string error;
  // Neither "inbox" nor the dated folder exists yet, so two levels are made in one call.
  ASSERT_TRUE(makeInboxFolder(root_ / "inbox" / "2026-12-17", error)) << error;
  EXPECT_TRUE(fs::is_directory(root_ / "inbox" / "2026-12-17"));
  // Again, and with a trailing separator: an existing folder is no failure.
  EXPECT_TRUE(makeInboxFolder(root_ / "inbox" / "2026-12-17", error)) << error;
  EXPECT_TRUE(makeInboxFolder((root_ / "inbox" / "2026-12-17").string() + "/", error)) << error;
}

TEST_F(InboxFolderTest, AFileInTheWayIsAnErrorWithItsReason) {
  std::ofstream(root_ / "inbox") << "a file";
  struct Case {
    const char* label;
    fs::path folder;
    const char* reason;
  };
  // Both give the same reason: the first finds a file where the folder should be, the second would
  // have to pass through that file.
  const Case cases[] = {
      {"the folder itself", root_ / "inbox", "Not a directory"},
      {"a parent", root_ / "inbox" / "2026-12-17", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    EXPECT_FALSE(makeInboxFolder(c.folder, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(InboxFolderTest, ARelativeFolderIsMadeBelowTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  std::string error;
  const bool made = makeInboxFolder("relative/2026-12-17", error);
  // The working directory belongs to the whole process. It is put back before the assertion, which
  // may leave the test, and before TearDown removes the folder.
  fs::current_path(before);
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(fs::is_directory(root_ / "relative" / "2026-12-17"));
}

}  // namespace
}  // namespace korvane::camera
