/*
 * Runs whole command lines through RunCommand against real files in a temporary directory and
 * checks the return value, the directory's contents afterwards and the text on each output
 * channel. The fixture makes that directory current, so commands can use bare names. Several cases
 * hold or expect names that differ only in case, so they need a file system that tells such names
 * apart.
 */
#include "platform/command_interpreter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class StringChannel : public OutputChannel {
 public:
  bool Write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  bool IsTerminal() const override { return false; }
  std::string text;
};

// Each test runs in a fresh directory of its own, as the current directory.
class CommandInterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "command_test_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
    // string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so that the process does not sit in a directory
    // that is gone.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every entry of the directory with its content.
  std::set<std::string> Listing() const {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      // Name and content form one entry, such as "other.dat=other", so a comparison also catches
      // the right name holding the wrong bytes.
      entries.insert(entry.is_regular_file() ? name + "=" + Read(entry.path()) : name + "/");
    }
    return entries;
  }
  int Run(std::string_view line) {
    // The console lives only for this call: its destructor flushes the lines it buffers for a
    // channel that is no terminal, so out_.text is complete when Run returns.
    Console console(out_, err_);
    return RunCommand(line, console, "tool");
  }

  fs::path previous_, dir_;
  StringChannel out_, err_;
};

TEST_F(CommandInterpreterTest, RenameFindsTheFileRegardlessOfCaseAndMovesItsCompanions) {
  Write("UpsHist.dat", "main");
  Write("UpsHist.dat-wal", "journal");
  Write("UpsHist.dat-lck", "locks");
  Write("other.dat", "other");
  EXPECT_EQ(Run("ren upshist.dat oupshist.dat"), 0);
  EXPECT_EQ(Listing(), (std::set<std::string>{"oupshist.dat=main", "oupshist.dat-wal=journal",
                                              "oupshist.dat-lck=locks", "other.dat=other"}));
  EXPECT_EQ(out_.text, "");
  EXPECT_EQ(err_.text, "");
}

// Directory and file are both typed in another case than on disk, and the backslash counts as a
// separator. The bare new name lands in Data, not in the current directory.
TEST_F(CommandInterpreterTest, RenameInASubdirectoryAndUnderOtherSpellings) {
  fs::create_directory("Data");
  Write("Data/A.TXT", "a");
  EXPECT_EQ(Run("  RENAME   data\\a.txt   b.txt  "), 0);
  EXPECT_EQ(Read("Data/b.txt"), "a");
  EXPECT_FALSE(fs::exists("Data/A.TXT"));
}

// The old file has a -shm but no -lck, which covers both paths: its -shm is renamed over the stale
// one, while the stale -lck has no successor and is unlinked once the main file has moved.
TEST_F(CommandInterpreterTest, StaleSharedMemoryAndLockFilesOfTheNewNameAreReplaced) {
  Write("UpsHist.dat", "main");
  Write("UpsHist.dat-shm", "shm");
  Write("oupshist.dat-shm", "stale shm");
  Write("oupshist.dat-lck", "stale lck");
  EXPECT_EQ(Run("ren upshist.dat oupshist.dat"), 0);
  EXPECT_EQ(Listing(), (std::set<std::string>{"oupshist.dat=main", "oupshist.dat-shm=shm"}));
}

TEST_F(CommandInterpreterTest, RefusedCommandsSayOneLineAndChangeNothing) {
  const struct {
    std::string setup;  // files to make before the command, by name
    std::string line;
  } cases[] = {
      {"", "ren upshist.dat oupshist.dat"},                              // nothing to rename
      {"UpsHist.dat OUPSHIST.DAT", "ren upshist.dat oupshist.dat"},      // new name taken
      {"UpsHist.dat oupshist.dat-wal", "ren upshist.dat oupshist.dat"},  // stray journal
      {"UpsHist.dat upshist.DAT", "ren upshist.dat x.dat"},              // ambiguous
      {"UpsHist.dat", "ren upshist.dat"},                                // missing operand
      {"UpsHist.dat", "ren upshist.dat a b"},
      {"UpsHist.dat", "ren upshist.dat sub/oupshist.dat"},  // new name with a path
      {"UpsHist.dat", "ren *.dat *.old"},                   // wildcards
      {"UpsHist.dat", "ren UpsHist.dat upshist.dat"},       // the same name
      {"UpsHist.dat", "del upshist.dat"},                   // unknown command
      {"UpsHist.dat", "copy upshist.dat x.dat"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    std::istringstream names(c.setup);
    // Each file holds its own name as content, so a swap or an overwrite shows in the listing; an
    // empty setup makes no file.
    for (std::string name; names >> name;) Write(name, name);
    const std::set<std::string> before = Listing();
    // The channel gathers text over all cases, so it is emptied before each; out_ needs no
    // clearing because it must stay empty throughout.
    err_.text.clear();
    EXPECT_NE(Run(c.line), 0) << c.line;
    EXPECT_EQ(Listing(), before) << c.line;
    EXPECT_EQ(out_.text, "") << c.line;
    EXPECT_EQ(std::count(err_.text.begin(), err_.text.end(), '\n'), 1) << err_.text;
    EXPECT_EQ(err_.text.back(), '\n') << c.line;
    EXPECT_EQ(err_.text.rfind("tool: ", 0), 0u) << "led by the program's name: " << err_.text;
  }
}

TEST_F(CommandInterpreterTest, RefusalsNameTheFilesAsSpelledOnDisk) {
  Write("UPSHIST.DAT", "main");
  Write("oUpsHist.dat", "kept");
  EXPECT_EQ(Run("ren upshist.dat oupshist.dat"), 1);
  EXPECT_EQ(err_.text,
            "tool: cannot rename UPSHIST.DAT to oupshist.dat: oUpsHist.dat is already there\n");
}

// ResolveName finds a directory like any other entry; the refusal comes from the regular-file
// check after it.
TEST_F(CommandInterpreterTest, ADirectoryIsNotRenamed) {
  fs::create_directory("UpsHist.dat");
  EXPECT_EQ(Run("ren upshist.dat oupshist.dat"), 1);
  EXPECT_TRUE(fs::is_directory("UpsHist.dat"));
  EXPECT_NE(err_.text.find("not a file"), std::string::npos);
}

}  // namespace
}  // namespace platform
