#include "agent/camera/inbox_file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace korvane::camera {
namespace {

namespace fs = std::filesystem;

class InboxFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("inbox-writer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::optional<std::string> save(const std::string& cameraName, const std::string& content) {
    std::string error;
    auto writer = InboxFileWriter::open(dir_, error);
    if (!writer) return std::nullopt;
    if (!writer->write(content.data(), content.size(), error)) return std::nullopt;
    if (!writer->flushToDisk(error)) return std::nullopt;
    return writer->linkIntoPlace(cameraName, error);
  }

  fs::path dir_;
};

TEST_F(InboxFileWriterTest, ClashingNamesAreNumberedAndNothingIsReplaced) {
  EXPECT_EQ(save("IMG_0001.JPG", "first"), "IMG_0001.JPG");
  EXPECT_EQ(save("IMG_0001.JPG", "second"), "IMG_0001-1.JPG");
  EXPECT_EQ(save("IMG_0001.JPG", "third"), "IMG_0001-2.JPG");
  EXPECT_EQ(read("IMG_0001.JPG"), "first");
  EXPECT_EQ(read("IMG_0001-1.JPG"), "second");
  EXPECT_EQ(read("IMG_0001-2.JPG"), "third");
  EXPECT_EQ(entries(), (std::set<std::string>{"IMG_0001.JPG", "IMG_0001-1.JPG", "IMG_0001-2.JPG"}));
}

TEST_F(InboxFileWriterTest, ANameFromTheCameraNeverLeavesTheFolder) {
  EXPECT_EQ(save("../escape.jpg", "x"), "_._escape.jpg");
  EXPECT_EQ(entries(), (std::set<std::string>{"_._escape.jpg"}));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.jpg"));
}

TEST_F(InboxFileWriterTest, AWriterDroppedBeforeLinkingLeavesNothing) {
  {
    std::string error;
    auto writer = InboxFileWriter::open(dir_, error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->write("partial", 7, error));
    EXPECT_EQ(writer->size(), 7u);
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(InboxFileWriterTest, AMissingFolderIsAnErrorWithItsReason) {
  std::string error;
  EXPECT_EQ(InboxFileWriter::open(dir_ / "missing", error), nullptr);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvane::camera
