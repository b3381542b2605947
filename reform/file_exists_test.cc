#include "reform/file_exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace reform {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory of its own, as the current directory.
class FileExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    char pattern[] = "/tmp/file_exists_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  static void MakeFile(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path previous_, dir_;
};

TEST_F(FileExistsTest, AnswersForPlainNamesWildcardsAndDirectories) {
  MakeFile("UpsHist.dat");
  MakeFile(".hidden");
  MakeFile("readonly.txt");
  ::chmod("readonly.txt", 0444);
  fs::create_directories("Sub/Deeper");
  MakeFile("Sub/Deeper/inner.bin");
  fs::create_directory("folder.dir");

  const struct {
    std::string spec;
    int16_t expected;
  } cases[] = {
      {"UpsHist.dat", -1},
      {"upshist.dat", -1},  // case is not significant
      {"UPSHIST.DAT", -1},
      {"C:UpsHist.dat", -1},  // a drive prefix names the one drive
      {".hidden", -1},
      {"readonly.txt", -1},
      {"*.dat", -1},
      {"u?shist.*", -1},
      {"*", -1},
      {"*.txt", -1},
      {"Ups*.d?t", -1},
      {"sub/deeper/INNER.BIN", -1},  // directories on the way regardless of case
      {"sub\\deeper\\inner.bin", -1},
      {(dir_ / "UpsHist.dat").string(), -1},
      {"UpsHist.da", 0},
      {"UpsHist.dat?", 0},  // '?' stands for exactly one character
      {"oUpsHist.dat", 0},
      {"folder.dir", 0},  // directories never match
      {"*.dir", 0},
      {"Sub", 0},
      {"sub/*", 0},  // only the directory Deeper is in Sub
      {"missing/UpsHist.dat", 0},
      {"*/inner.bin", 0},  // no wildcards in directories
      {"UpsHist.dat/", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.spec), c.expected) << c.spec;
}

TEST_F(FileExistsTest, TheNameEndsAtItsZeroByteAndIsNotChanged) {
  MakeFile("UpsHist.dat");
  std::string terminated("UpsHist.dat\0trailing bytes", 26);
  const std::string before = terminated;
  EXPECT_EQ(FileExists(terminated), -1);
  EXPECT_EQ(terminated, before);
  EXPECT_EQ(FileExists(std::string("\0UpsHist.dat", 12)), 0);
}

TEST_F(FileExistsTest, NamesTooLongForTheNameAreaAnswerZero) {
  const std::string longName = std::string(1023, 'a');
  EXPECT_EQ(FileExists(longName), 0);
  EXPECT_EQ(FileExists(std::string(5000, 'b')), 0);
  // A long name that brings its own terminator is not copied and still searched.
  EXPECT_EQ(FileExists(std::string(3000, 'c') + std::string(1, '\0')), 0);
  MakeFile("x");
  EXPECT_EQ(FileExists("x" + std::string(1, '\0') + std::string(3000, 'c') + std::string(1, '\0')),
            -1);
}

}  // namespace
}  // namespace reform
