/*
 * Runs InboxFileWriter against a real temporary folder. A writer is opened on the folder, takes
 * bytes, is flushed to disk and is then linked under the name the camera gave. The tests judge it
 * by what the folder holds afterwards, names as well as contents, so a leftover temporary shows up
 * as surely as a wrong name. Some use the fixture's save() for the whole sequence; those that
 * choose a way of naming, stop half way or keep a writer open call the steps themselves.
 */
#include "agent/camera/inbox_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
    // The process id and the test name keep tests running side by side out of one another's
    // folder; remove_all clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("inbox-writer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // directory_iterator skips just "." and "..", so hidden files are listed too and a temporary
  // left behind cannot go unnoticed.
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
  // A failed step gives nullopt and drops the error text, so a comparison with a name fails. The
  // writer dies on return, before the caller looks at the folder.
  std::optional<std::string> save(const std::string& cameraFileName, const std::string& content) {
    std::string error;
    auto writer = InboxFileWriter::open(dir_, error);
    if (!writer) return std::nullopt;
    if (!writer->write(content.data(), content.size(), error)) return std::nullopt;
    if (!writer->flushToDisk(error)) return std::nullopt;
    return writer->linkIntoPlace(cameraFileName, error);
  }

  fs::path dir_;
};

// The number rises until a name is free: "second" finds IMG_0001.JPG taken and gets -1, "third"
// finds both taken and gets -2.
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
  // The leading dot and the slash each become an underscore while the second dot stays, so "../"
  // turns into "_._" and the name is a single component.
  EXPECT_EQ(save("../escape.jpg", "x"), "_._escape.jpg");
  EXPECT_EQ(entries(), (std::set<std::string>{"_._escape.jpg"}));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.jpg"));
}

TEST_F(InboxFileWriterTest, AWriterDroppedBeforeLinkingLeavesNothing) {
  {
    // The inner block ends the writer's life before the folder is listed; its destructor has to
    // clear the partial file.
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

// Whatever way the file system lets a file be named, a name that is taken is never replaced.
TEST_F(InboxFileWriterTest, EveryWayOfNamingNumbersClashesAndReplacesNothing) {
  using Naming = InboxFileWriter::Naming;
  // Each way is asked for by name, so the result does not depend on which one the writer would
  // pick by itself.
  const std::pair<const char*, Naming> ways[] = {{"link", Naming::link},
                                                 {"renameNoReplace", Naming::renameNoReplace},
                                                 {"checkThenRename", Naming::checkThenRename}};
  for (const auto& [label, naming] : ways) {
    SCOPED_TRACE(label);
    // Without a fresh folder the files of the previous way would still hold their names and the
    // numbers would go on at -3.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The unnamed stream is closed at the end of this statement, so the contents are in the file
    // before a writer starts.
    std::ofstream(dir_ / "IMG_0001.JPG") << "keep me";
    for (const char* content : {"first", "second"}) {
      std::string error;
      auto writer = InboxFileWriter::open(dir_, error, naming);
      ASSERT_TRUE(writer) << error;
      ASSERT_TRUE(writer->write(content, std::strlen(content), error)) << error;
      ASSERT_TRUE(writer->flushToDisk(error)) << error;
      EXPECT_TRUE(writer->linkIntoPlace("IMG_0001.JPG", error)) << error;
      // Asked after linking: a writer that had changed to another way would otherwise pass under
      // the wrong label.
      EXPECT_EQ(writer->naming(), naming) << "this file system offers every way";
    }
    EXPECT_EQ(read("IMG_0001.JPG"), "keep me");
    EXPECT_EQ(read("IMG_0001-1.JPG"), "first");
    EXPECT_EQ(read("IMG_0001-2.JPG"), "second");
    EXPECT_EQ(entries(),
              (std::set<std::string>{"IMG_0001.JPG", "IMG_0001-1.JPG", "IMG_0001-2.JPG"}));
  }
}

TEST_F(InboxFileWriterTest, KnowsItsOwnTemporaryNamesOnly) {
  struct Case {
    const char* name;
    bool ours;
  };
  // The accepted names have exactly six letters or digits between ".korvane-" and ".part". Five,
  // seven or an underscore among them are refused, and so is a missing leading dot or another
  // ending.
  const Case cases[] = {
      {".korvane-Ab12Cd.part", true},
      {".korvane-000000.part", true},
      {".korvane-Ab12C.part", false},
      {".korvane-Ab12Cde.part", false},
      {".korvane-Ab_2Cd.part", false},
      {"korvane-Ab12Cd.part", false},
      {".korvane-Ab12Cd.part.jpg", false},
      {".korvane-Ab12Cd.jpg", false},
      {"IMG_0001.JPG", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InboxFileWriter::isTemporaryName(c.name), c.ours);
  }
}

// Only temporaries that no writer holds any more go: not another writer's, not anything else.
TEST_F(InboxFileWriterTest, RemovesStaleTemporariesAndNothingElse) {
  // Another agent's transfer in flight.
  std::string error;
  // Renaming needs a source name, so this writer's temporary is visible in the folder and the
  // cleanup has something it must spare.
  auto writer = InboxFileWriter::open(dir_, error, InboxFileWriter::Naming::renameNoReplace);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->write("coming", 6, error));
  // The first two names have the shape of a temporary and no writer behind them. The others miss
  // it: "notes" has five characters, one lacks the dot, one goes on after ".part".
  for (const char* name : {".korvane-Ab12Cd.part", ".korvane-000000.part", ".korvane-notes.part",
                           "korvane-Ab12Cd.part", ".korvane-Ab12Cd.part.jpg", "IMG_0001.JPG"}) {
    std::ofstream(dir_ / name) << "something";
  }
  // "Folder" and "Link12" have six characters, so these names do fit; a directory and a symbolic
  // link must stay because of what they are.
  fs::create_directory(dir_ / ".korvane-Folder.part");
  fs::create_symlink("IMG_0001.JPG", dir_ / ".korvane-Link12.part");
  // Taken from the folder because the name of the writer's own temporary is not known to the test.
  const std::set<std::string> withWriter = entries();

  const int directoryFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directoryFd, 0);
  EXPECT_EQ(InboxFileWriter::removeStaleTemporaries(directoryFd), 2u);
  std::set<std::string> expected = withWriter;
  expected.erase(".korvane-Ab12Cd.part");
  expected.erase(".korvane-000000.part");
  EXPECT_EQ(entries(), expected);

  // The writer's own file was left alone: it still gets its name.
  ASSERT_TRUE(writer->flushToDisk(error));
  EXPECT_EQ(writer->linkIntoPlace("IMG_0002.JPG", error), "IMG_0002.JPG") << error;
  EXPECT_EQ(read("IMG_0002.JPG"), "coming");
  ::close(directoryFd);
}

// At the very end of the process the temporaries of writers still open are removed, and none of
// them is named after that.
TEST_F(InboxFileWriterTest, DiscardingInFlightLeavesNothingAndNamesNothing) {
  // The statement runs in a child process, as discarding is meant for the end of one. Its exit
  // code tells which check failed: 2 for the set-up, 3 for a temporary left after discarding, 4
  // for a file that still got its name, 5 for something left once the writer is gone. Two writers
  // are open but one entry is expected, since the one that links has no name in the folder yet.
  // _Exit ends the child without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        std::string error;
        auto first = InboxFileWriter::open(dir_, error, InboxFileWriter::Naming::renameNoReplace);
        auto second = InboxFileWriter::open(dir_, error, InboxFileWriter::Naming::link);
        if (!first || !second || entries().size() != 1) std::_Exit(2);
        first->write("partial", 7, error);
        InboxFileWriter::discardTemporariesInFlight();
        if (!entries().empty()) std::_Exit(3);
        if (first->linkIntoPlace("IMG_0001.JPG", error)) std::_Exit(4);
        first.reset();
        if (!entries().empty()) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::camera
