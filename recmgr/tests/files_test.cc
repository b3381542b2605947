// Opening, creating and closing files, and the file and engine services, through BTRV.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte; binary mode keeps any byte from being translated. A file
// that can't be opened gives an empty string, not an error.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and the next open sees all the bytes.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `count` history records in a new file, Text1 taking three values.
template <class Fixture>
class Filled : public Fixture {
 protected:
  // Ids run up from R10000 in insertion order, and Text1 cycles through T0, T1 and T2: a count of
  // 7 gives them 3, 2 and 2 records. The file is closed again, so a test starts with no handle on
  // it. A failed ASSERT leaves only this helper, not the test that called it.
  void Fill(const std::string& name, int count) {
    ASSERT_EQ(this->Create(name, HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(this->Open(name, pos), 0);
    for (int i = 0; i < count; ++i) {
      const Bytes record = HistRecord("R" + std::to_string(10000 + i), "T" + std::to_string(i % 3));
      ASSERT_EQ(this->Insert(pos, record), 0);
    }
    ASSERT_EQ(this->Close(pos), 0);
  }
};

class FilesTest : public Filled<StoreFixture> {};
// The bytes of the local file itself: what open makes of other files, and that reading leaves
// the file and its journal as they were.
class LocalFilesTest : public Filled<EngineFixture> {};

TEST_F(LocalFilesTest, OpenRefusesWhatIsNotOneOfOurFiles) {
  Fill("good.dat", 50);
  const std::string good = Contents(Path("good.dat"));
  WriteFile(Path("text.dat"), "just some text, not a database at all\n");
  // Both pieces begin like a real file. The half has a whole SQLite header but lacks later pages;
  // the 60 bytes end inside that header, which is 100 bytes long.
  WriteFile(Path("cut.dat"), good.substr(0, good.size() / 2));
  WriteFile(Path("header.dat"), good.substr(0, 60));
  std::string scrambled = good;
  // The first 4096 bytes stay intact, so the header still looks right. From there the bytes run 0,
  // 7, 14 and so on, wrapping at 256.
  for (std::size_t i = 4096; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(i * 7);
  WriteFile(Path("scrambled.dat"), scrambled);
  // Two names that differ only in case: "twice.dat" below matches both and neither exactly, so the
  // open has to refuse with 11 rather than pick one.
  WriteFile(Path("Twice.dat"), "");
  WriteFile(Path("TWICE.DAT"), "");
  fs::create_directory(Path("folder.dat"));
  ASSERT_EQ(::mkfifo(Path("pipe.dat").c_str(), 0600), 0);  // an open of it would wait
  // A link to itself never resolves, and /dev/zero can be read without end. Both must be refused
  // just as the folder and the pipe are.
  fs::create_symlink("loop.dat", Path("loop.dat"));
  fs::create_symlink("/dev/zero", Path("zero.dat"));
  // A sound SQLite database, but without our tables: it must answer 30 like the plain text, not 2
  // like the damaged files.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path("foreign.dat").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  struct Case {
    std::string name;
    int16_t status;
  };
  // A missing file in an existing directory answers 12, a missing directory 35.
  const Case cases[] = {
      {"missing.dat", 12}, {"nodir/x.dat", 35}, {"twice.dat", 11}, {"text.dat", 30},
      {"foreign.dat", 30}, {"folder.dat", 106}, {"cut.dat", 2},    {"header.dat", 2},
      {"pipe.dat", 106},   {"loop.dat", 106},   {"zero.dat", 106},
  };
  for (const Case& c : cases) {
    Block pos{};
    EXPECT_EQ(Open(c.name, pos), c.status) << c.name;
  }
  // A damaged body may open (SQLite reads pages lazily) but never reads as good data.
  Block pos{};
  if (Open("scrambled.dat", pos) == 0) {
    int16_t end = 0;
    Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 1, &end);
    EXPECT_NE(end, 0);
  }
  // A name of nothing but a blank is refused with 11, as the ambiguous name is.
  Block blank{};
  Bytes none(4, 0);
  int16_t length = 0;
  std::string key = " ";
  EXPECT_EQ(Call(rmcall::kOpOpen, blank, none, length, key, 0), 11);
}

TEST_F(LocalFilesTest, OpeningAndReadingLeaveTheFileUnchanged) {
  Fill("hist.dat", 300);
  // Taken after Fill has closed the file, so any difference later comes from the open, the reads
  // or the close below.
  const std::string before = Contents(Path("hist.dat"));
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 1).size(), 300u);
  EXPECT_EQ(Walk(rmcall::kOpStepLast, rmcall::kOpStepPrevious, pos, 0).size(), 300u);
  EXPECT_EQ(Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 512).status, 0);
  ASSERT_EQ(Close(pos), 0);
  EXPECT_EQ(Contents(Path("hist.dat")), before);
  EXPECT_FALSE(fs::exists(Path("hist.dat-wal")));
}

TEST_P(FilesTest, CreateReplacesKeepsOrRefuses) {
  Fill("hist.dat", 3);
  // Mode -1 refuses a name that exists; the default mode used further down replaces it.
  EXPECT_EQ(Create("hist.dat", HistoryDefinition(), -1), 59);
  Bytes bad = HistoryDefinition();
  bad[4] = 6;  // six keys announced, five given
  EXPECT_EQ(Create("hist.dat", bad), 26);
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0).size(),
            3u);  // a refused create left the file as it was
  // The handle in pos still holds the file, and the other spelling doesn't hide that. The same
  // create succeeds once the handle is closed.
  EXPECT_EQ(Create("HIST.DAT", HistoryDefinition()), 85);
  ASSERT_EQ(Close(pos), 0);

  ASSERT_EQ(Create("HIST.DAT", HistoryDefinition()), 0);  // replaces hist.dat itself
  ASSERT_EQ(Open("hist.dat", pos), 0);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, 9);
  EXPECT_FALSE(fs::exists(Path("HIST.DAT")));
  // Neither the refused creates nor the one that replaced the file may leave an entry with .new-
  // in its name behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos);
  }
  EXPECT_EQ(Create("nodir/x.dat", HistoryDefinition()), 35);
}

TEST_P(FilesTest, ReadOnlyModeRefusesWrites) {
  Fill("hist.dat", 2);
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos, -2), 0);
  EXPECT_EQ(Insert(pos, HistRecord("NEW001")), 46);
  // Reading still works in this mode. It also gives the update and the delete a current record, so
  // their 46 is about the mode and not a missing position.
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("R10000")), 46);
  EXPECT_EQ(Write(rmcall::kOpDelete, pos, HistRecord("")), 46);
  EXPECT_EQ(Open("hist.dat", pos, 7), 1);  // no such mode
}

TEST_P(FilesTest, StatReportsTheDefinitionWithCountsAndExtension) {
  Fill("hist.dat", 7);  // Text1 takes three values
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  std::string extension = "EXTRA.DAT ";
  Bytes none(4, 0);
  int16_t length = 0;
  ASSERT_EQ(Call(rmcall::kOpExtend, pos, none, length, extension, 0), 0);
  EXPECT_EQ(Call(rmcall::kOpExtend, pos, none, length, extension, 0), 31);

  // The answer takes 96 bytes, 16 for the file and 16 for each of five keys, so 50 are too few.
  const Got small = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 50);
  EXPECT_EQ(small.status, 22);
  const Got stat = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 512);
  ASSERT_EQ(stat.status, 0);
  ASSERT_EQ(stat.dataLen, 96);
  // Stat must hand back the definition as it was given to create, with counts filled in at offset
  // 6 of each 16-byte block. Counts this small change only that one byte.
  Bytes expected = HistoryDefinition();
  expected[6] = 7;       // records
  expected[16 + 6] = 7;  // distinct HistIds
  expected[32 + 6] = 3;  // distinct Text1 values
  expected[48 + 6] = 1;  // Text2
  expected[64 + 6] = 1;  // Long1
  expected[80 + 6] = 1;  // Long2
  EXPECT_EQ(Bytes(stat.data.begin(), stat.data.begin() + 96), expected);
  // The extension's name comes back in the key buffer, ended by a NUL where the call passed a
  // blank.
  EXPECT_EQ(stat.key.substr(0, 10), std::string("EXTRA.DAT") + '\0');
}

TEST_P(FilesTest, VersionAndDirectories) {
  Block none{};
  Bytes version(5, 0);
  int16_t length = 5;
  std::string key;
  ASSERT_EQ(Call(rmcall::kOpVersion, none, version, length, key, 0), 0);
  EXPECT_EQ(version[4], 'E');
  length = 4;
  EXPECT_EQ(Call(rmcall::kOpVersion, none, version, length, key, 0), 22);

  // The current directory belongs to the whole process, so it is put back before the results are
  // compared. The checks up to there are EXPECTs, since a failed ASSERT would return with the
  // directory still changed.
  const fs::path before = fs::current_path();
  fs::create_directory(Path("Sub"));
  std::string target = Path("SUB") + " ";
  Bytes data(4, 0);
  length = 0;
  EXPECT_EQ(Call(rmcall::kOpSetDir, none, data, length, target, 0), 0);
  std::string dir(65, ' ');
  EXPECT_EQ(Call(rmcall::kOpGetDir, none, data, length, dir, 0), 0);
  const std::string here = fs::current_path().string();
  fs::current_path(before);
  EXPECT_EQ(dir.substr(0, dir.find('\0')), here);
  EXPECT_EQ(fs::path(here).filename(), "Sub");
  EXPECT_EQ(Call(rmcall::kOpGetDir, none, data, length, dir, 3), 35);
  // Two bytes can't hold the path, which answers 35 like a directory that doesn't exist.
  std::string tiny(2, ' ');
  EXPECT_EQ(Call(rmcall::kOpGetDir, none, data, length, tiny, 0), 35);
  std::string missing = Path("nowhere") + " ";
  EXPECT_EQ(Call(rmcall::kOpSetDir, none, data, length, missing, 0), 35);
}

TEST_P(FilesTest, ResetClosesEverythingAndStopLeavesNothingResident) {
  Fill("hist.dat", 2);
  Block pos{};
  ASSERT_EQ(Open("hist.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("NEW001")), 0);
  Bytes none(4, 0);
  int16_t length = 0;
  std::string key(2, '\0');
  EXPECT_EQ(Call(rmcall::kOpReset, pos, none, length, key, 0), 0);
  // The reset closed the file behind the block, so the block has to be opened again before use.
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, 3);
  ASSERT_EQ(Open("hist.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0).size(),
            3u);  // the reset committed the insert

  EXPECT_EQ(Call(rmcall::kOpStop, pos, none, length, key, 0), 0);
  // With the engine stopped the answer is 20, not the 3 of a closed file; after StartEngine it is
  // 3 again.
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status, 20);
  StartEngine();
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status,
            3);  // a block of the stopped engine names nothing
}

// Runs each TEST_P above on both stores. The LocalFilesTest cases are plain TEST_F and run once,
// on the local file.
INSTANTIATE_ON_BOTH_STORES(FilesTest);

}  // namespace
}  // namespace recmgr::testing
