/*
 * Checks how DOS names are trimmed, compared and resolved. The cases that need files share a
 * fixture that gives each test a fresh temporary directory with a known mix of spellings and
 * removes it afterwards. The file system must tell case apart: otherwise the pairs differing only
 * in case would be one file, and neither ambiguity nor an exact match could arise.
 */
#include "platform/names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in the buffer it is given, so the pattern is a writable string
    // that afterwards holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "names_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "Data");
    Touch(root_ / "Data" / "UpsHist.dat");
    Touch(root_ / "Data" / "twice.dat");
    Touch(root_ / "Data" / "TWICE.DAT");
    Touch(root_ / "Data" / "Exact.Dat");
    Touch(root_ / "Data" / "EXACT.DAT");
    Touch(root_ / "plain.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }
  std::string Root() const { return root_.string(); }

  fs::path root_;
};

TEST(NameProperTest, EndsAtFirstBlankOrZeroByte) {
  EXPECT_EQ(NameProper("UPSHIST.DAT "), "UPSHIST.DAT");
  // The length is spelled out because a view made from the bare literal would already end at the
  // zero byte.
  EXPECT_EQ(NameProper(std::string_view("A.DAT\0B", 7)), "A.DAT");
  EXPECT_EQ(NameProper("NOEND"), "NOEND");
  EXPECT_EQ(NameProper(" LEADING"), "");
}

TEST(SameIgnoringCaseTest, FoldsOnlyLetters) {
  EXPECT_TRUE(SameIgnoringCase("UpsHist.dat", "UPSHIST.DAT"));
  EXPECT_FALSE(SameIgnoringCase("a", "ab"));
  // These two bytes, like '[' and '{' below, differ only in bit 0x20, as 'A' and 'a' do; a fold
  // that set that bit on every byte would call them equal.
  EXPECT_FALSE(SameIgnoringCase("\xE4", "\xC4"));  // only a-z fold
  EXPECT_FALSE(SameIgnoringCase("[", "{"));
}

TEST_F(NamesTest, ResolvesEachComponentRegardlessOfCase) {
  struct Case {
    std::string name;
    NameStatus status;
    std::string path;  // relative to the root; empty: not checked
    bool exists;
  };
  // "Twice.dat" is the spelling of neither stored file, so both match and the name is ambiguous,
  // whereas "EXACT.DAT" has a rival too but is found as spelled.
  const Case cases[] = {
      {"/DATA/UPSHIST.DAT ", NameStatus::kOk, "Data/UpsHist.dat", true},
      {"\\data\\upshist.dat", NameStatus::kOk, "Data/UpsHist.dat", true},
      {"C:/DATA/UpsHist.dat", NameStatus::kOk, "Data/UpsHist.dat", true},
      {"/DATA//UPSHIST.DAT", NameStatus::kOk, "Data/UpsHist.dat", true},
      {"/DATA/EXACT.DAT", NameStatus::kOk, "Data/EXACT.DAT", true},  // exact match wins
      {"/DATA/Exact.Dat", NameStatus::kOk, "Data/Exact.Dat", true},
      {"/DATA/NewFile.Dat", NameStatus::kOk, "Data/NewFile.Dat", false},  // given spelling
      {"/DATA/Twice.dat", NameStatus::kAmbiguous, "", false},
      {"/NOSUCH/UPSHIST.DAT", NameStatus::kNoDirectory, "", false},
      {"/PLAIN.TXT/UPSHIST.DAT", NameStatus::kNoDirectory, "", false},
      {"/DATA/", NameStatus::kInvalid, "", false},
      {"/DATA/A*.DAT", NameStatus::kInvalid, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A drive prefix has to stay in front of the root: "C:/DATA/X" becomes "C:", the root, then
    // "/DATA/X".
    const std::string name =
        c.name.starts_with("C:") ? "C:" + Root() + c.name.substr(2) : Root() + c.name;
    const ResolvedName resolved = ResolveName(name);
    EXPECT_EQ(resolved.status, c.status);
    EXPECT_EQ(resolved.exists, c.exists);
    if (!c.path.empty()) {
      EXPECT_EQ(resolved.path, Root() + "/" + c.path);
    }
  }
}

TEST_F(NamesTest, RelativeNamesStartAtTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const ResolvedName resolved = ResolveName("DATA\\UPSHIST.DAT ");
  const ResolvedName drive = ResolveName("C:upshist.dat");
  // The working directory belongs to the whole process, so it is put back before TearDown removes
  // the one in use.
  fs::current_path(before);
  EXPECT_EQ(resolved.status, NameStatus::kOk);
  EXPECT_EQ(resolved.path, "Data/UpsHist.dat");
  EXPECT_TRUE(resolved.exists);
  EXPECT_EQ(drive.status, NameStatus::kOk);
  EXPECT_EQ(drive.path, "upshist.dat");
  EXPECT_FALSE(drive.exists);
}

TEST(ResolveNameTest, EmptyNamesAreInvalid) {
  // In "C: X" the blank ends the name right after the prefix, so nothing is left.
  const std::string_view names[] = {"", " ", "C:", "C: X", std::string_view("\0A", 2)};
  for (const std::string_view name : names) {
    EXPECT_EQ(ResolveName(name).status, NameStatus::kInvalid) << name;
  }
}

}  // namespace
}  // namespace platform
