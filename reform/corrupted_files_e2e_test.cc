// Damaged history files: a valid file is damaged in a table of ways, and `rmutil check`,
// `histtool show` and `reform2` run on each copy. None crashes; check reports every damage; the
// upgrade reports every damage to what it carries (and when it ends 0, what it carried equals
// the undamaged file's upgrade); no input file changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "reform/testing/e2e_support.h"

namespace reform::testing {
namespace {

constexpr int16_t kOldLength = 229;
constexpr int kRecords = 2000;
constexpr std::size_t kPageSize = 4096;

// Where things lie in the undamaged file.
struct FileMap {
  std::vector<std::size_t> recordPages;  // leaf pages of the records table (1-based numbers)
  std::vector<std::size_t> keyPages;     // leaf pages of key 0's index
  std::size_t recordAt = 0;              // the offset of one record's bytes in the file
};

std::vector<std::size_t> LeafPages(sqlite3* db, const char* name) {
  std::vector<std::size_t> pages;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf'", -1,
                     &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    pages.push_back(static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return pages;
}

std::size_t PageAt(std::size_t page) {
  return (page - 1) * kPageSize;
}

// Runs our own SQL on a copy, as a damaging program (or a careless shell user) would.
void ExecuteOn(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

struct Damage {
  const char* name;
  // Changes the bytes of the file, or (when `sql` is set) runs it on the copy.
  std::function<void(std::string& bytes, const FileMap& map)> change;
  const char* sql = nullptr;
  // The upgrade must fail: the damage is in what it reads and carries. Otherwise it may also
  // end 0, with everything carried as from the undamaged file.
  bool upgradeFails = true;
  const char* checkNames = nullptr;  // a line check must print
};

void Flip(std::string& bytes, std::size_t at, uint8_t bit) {
  bytes[at] = static_cast<char>(bytes[at] ^ bit);
}
void Zero(std::string& bytes, std::size_t at, std::size_t count) {
  bytes.replace(at, count, count, '\0');
}
std::size_t Middle(const std::vector<std::size_t>& pages) {
  return pages[pages.size() / 2];
}

const Damage kDamages[] = {
    {"bit flip in a record's non-key byte",
     [](std::string& b, const FileMap& m) { Flip(b, m.recordAt + 100, 0x04); }, nullptr, true,
     "  record 1001: checksum does not match its bytes (damaged record)\n"},
    {"bit flip in a record's last byte",
     [](std::string& b, const FileMap& m) { Flip(b, m.recordAt + kOldLength - 1, 0x80); }},
    {"bit flip in a record's identifier",
     [](std::string& b, const FileMap& m) { Flip(b, m.recordAt + 3, 0x01); }},
    {"bytes zeroed inside a record",
     [](std::string& b, const FileMap& m) {
       Zero(b, m.recordAt + 120, 16);
       b[m.recordAt + 120] = 'x';  // not zero already by chance
     }},
    {"bit flip in a data page's type",
     [](std::string& b, const FileMap& m) { Flip(b, PageAt(Middle(m.recordPages)), 0x01); }},
    {"bit flip in a data page's cell pointer",
     [](std::string& b, const FileMap& m) { Flip(b, PageAt(Middle(m.recordPages)) + 9, 0x10); }},
    {"bit flip in a key index page's type",
     [](std::string& b, const FileMap& m) { Flip(b, PageAt(Middle(m.keyPages)), 0x01); }},
    {"bit flip in a key index entry",
     [](std::string& b, const FileMap& m) { Flip(b, PageAt(Middle(m.keyPages)) + 3000, 0x08); }},
    {"zeroed data page",
     [](std::string& b, const FileMap& m) { Zero(b, PageAt(Middle(m.recordPages)), kPageSize); }},
    {"zeroed key index page",
     [](std::string& b, const FileMap& m) { Zero(b, PageAt(Middle(m.keyPages)), kPageSize); }},
    {"zeroed first page", [](std::string& b, const FileMap&) { Zero(b, 0, kPageSize); }},
    {"bit flip in the header's format version",
     [](std::string& b, const FileMap&) { Flip(b, 63, 0x04); }},
    {"bit flip in the header's page size", [](std::string& b, const FileMap&) { Flip(b, 16, 1); }},
    {"bit flip in the header's page count",
     [](std::string& b, const FileMap&) { Flip(b, 31, 0x02); }},
    {"cut to 100 bytes", [](std::string& b, const FileMap&) { b.resize(100); }},
    {"cut to half", [](std::string& b, const FileMap&) { b.resize(b.size() / 2); }},
    {"cut by one page", [](std::string& b, const FileMap&) { b.resize(b.size() - kPageSize); }},
    {"cut by one byte", [](std::string& b, const FileMap&) { b.resize(b.size() - 1); }},
    {"a record of another length", nullptr,
     "UPDATE records SET data = substr(data, 1, 228) WHERE id = 700", true,
     "  record 700: has 228 bytes, the definition says 229\n"},
    {"a definition of another record length", nullptr,
     "UPDATE meta SET value = x'E700' || substr(value, 3) WHERE name = 'definition'"},
    {"a definition with key 0 moved", nullptr,
     "UPDATE meta SET value = substr(value, 1, 16) || x'0200' || substr(value, 19) "
     "WHERE name = 'definition'",
     true, "and 1900 more bad records"},
    {"a key column that is not its record's key", nullptr,
     "UPDATE records SET k0 = k0 || x'00' WHERE id = 700"},
    // Read through key 0, every other key's column is told from the record's bytes too.
    {"a key column of another record's key", nullptr,
     "UPDATE records SET k2 = (SELECT k2 FROM records WHERE id = 900) WHERE id = 700"},
    {"a key column left out", nullptr, "UPDATE records SET k1 = NULL WHERE id = 700"},
};

class CorruptedFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new ScratchDir();
    std::vector<Record> records;
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(
          MakeRecord(kOldLength, "D" + std::to_string(10000 + i), static_cast<uint32_t>(i)));
    }
    MakeHistoryFile(*good_ / "UpsHist.dat", kOldLength, records);
    goodBytes_ = new std::string(ReadBytes(good_->Find("UpsHist.dat")));
    sqlite3* db = nullptr;
    sqlite3_open_v2(good_->Find("UpsHist.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    map_.recordPages = LeafPages(db, "records");
    map_.keyPages = LeafPages(db, "key0");
    sqlite3_close(db);
    const Record& one = records[kRecords / 2];
    map_.recordAt = goodBytes_->find(std::string(one.begin(), one.end()));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete goodBytes_;
  }

  static ScratchDir* good_;
  static std::string* goodBytes_;
  static FileMap map_;
};

ScratchDir* CorruptedFilesTest::good_ = nullptr;
std::string* CorruptedFilesTest::goodBytes_ = nullptr;
FileMap CorruptedFilesTest::map_;

// The file that holds the old records after a run: kept as oupshist.dat once renamed.
fs::path OldFileIn(const ScratchDir& dir) {
  const fs::path kept = dir.Find("oupshist.dat");
  return fs::exists(kept) ? kept : dir.Find("UpsHist.dat");
}

TEST_F(CorruptedFilesTest, EveryDamageIsReportedAndNothingCrashesOrChangesTheInput) {
  ASSERT_GE(map_.recordPages.size(), 3u);
  ASSERT_GE(map_.keyPages.size(), 3u);
  ASSERT_NE(map_.recordAt, std::string::npos);
  int byCheck = 0;
  int byUpgrade = 0;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    ScratchDir dir;
    const fs::path file = dir / "UpsHist.dat";
    if (damage.sql != nullptr) {
      WriteBytes(file, *goodBytes_);
      ExecuteOn(file, damage.sql);
    } else {
      std::string bytes = *goodBytes_;
      damage.change(bytes, map_);
      ASSERT_NE(bytes, *goodBytes_);
      WriteBytes(file, bytes);
    }
    const std::string damaged = ReadBytes(file);

    const ProgramResult check = RunProgram(RMUTIL_PATH, {"check", "UpsHist.dat"}, dir.path());
    EXPECT_EQ(check.signal, 0);
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    if (damage.checkNames != nullptr) {
      EXPECT_NE(check.out.find(damage.checkNames), std::string::npos) << check.out;
    }
    if (check.exitCode == 1) ++byCheck;
    const ProgramResult show = RunProgram(HISTTOOL_PATH, {"show", "UpsHist.dat"}, dir.path());
    EXPECT_EQ(show.signal, 0);
    EXPECT_TRUE(show.exitCode == 0 || show.exitCode == 1) << show.exitCode;
    EXPECT_EQ(ReadBytes(file), damaged) << "check or show changed the file";

    const ProgramResult upgrade = RunProgram(REFORM2_PATH, {}, dir.path());
    EXPECT_EQ(upgrade.signal, 0);
    EXPECT_EQ(ReadBytes(OldFileIn(dir)), damaged) << "the upgrade changed the old file";
    if (upgrade.exitCode != 0) {
      ++byUpgrade;
      EXPECT_EQ(upgrade.exitCode, 1) << upgrade.err;
    } else {
      EXPECT_FALSE(damage.upgradeFails) << "carried silently: " << upgrade.err;
      // Whatever it carried must be what the undamaged file gives.
      const ProgramResult verify = RunProgram(
          HISTTOOL_PATH,
          {"verify", (*good_ / "UpsHist.dat").string(), dir.Find("UpsHist.dat").string()},
          dir.path());
      EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    }
  }
  std::printf("%zu damages: %d reported by check, %d by the upgrade\n", std::size(kDamages),
              byCheck, byUpgrade);
}

// A file of the first format keeps no checksums: a flipped bit in a record's bytes cannot be
// told, so the run says once that rmutil check is the way to look first (and still carries it).
TEST_F(CorruptedFilesTest, AFirstFormatFileIsSaidToCarryNoChecksums) {
  ScratchDir dir;
  const fs::path file = dir / "UpsHist.dat";
  WriteBytes(file, *goodBytes_);
  ExecuteOn(file, "ALTER TABLE records DROP COLUMN crc; PRAGMA user_version = 1");
  const ProgramResult upgrade = RunProgram(REFORM2_PATH, {}, dir.path());
  EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
  const std::string note = "its records carry no checksums";
  const std::size_t said = upgrade.err.find(note);
  ASSERT_NE(said, std::string::npos) << upgrade.err;
  EXPECT_EQ(upgrade.err.find(note, said + 1), std::string::npos) << "said more than once";
  EXPECT_NE(upgrade.err.find("rmutil check"), std::string::npos) << upgrade.err;
}

}  // namespace
}  // namespace reform::testing
