// A damaged record is never handed out: every read that returns record bytes verifies the
// record's checksum; the offline check names each bad record. Files made before checksums stay
// readable and writable, and keep their format. Reading never rewrites a file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "recmgr/check.h"
#include "recmgr/format/record_checksum.h"
#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

namespace fs = std::filesystem;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Local files only: SQLite's own key columns, format version and journal.
class RecordDamageTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
  }

  // Changes the file behind the record manager's back, as damage on disk would.
  void Execute(const std::string& sql, bool keepJournal = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("h.dat").c_str(), &db), SQLITE_OK);
    if (keepJournal) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
};

// The checksum of every length against CRC-32C bit by bit (the processor's instruction goes a
// word at a time, then byte by byte).
TEST(RecordChecksumTest, EveryLengthAndStartAgreesWithTheBitwiseDefinition) {
  const auto bitwise = [](std::span<const uint8_t> bytes, uint32_t crc) {
    crc = ~crc;
    for (const uint8_t byte : bytes) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
    }
    return ~crc;
  };
  std::vector<uint8_t> bytes(700);
  uint32_t state = 12345;
  for (uint8_t& byte : bytes)
    byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::span<const uint8_t> input(bytes.data(), length);
    for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
      ASSERT_EQ(Crc32c(input, start), bitwise(input, start)) << length << " from " << start;
      ASSERT_EQ(Crc32cPortable(input, start), bitwise(input, start)) << length << " by table";
    }
  }
}

TEST(RecordChecksumTest, IsCrc32cOverPositionAndBytes) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32c({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xE3069283u);
  const std::vector<uint8_t> record(241, 7);
  EXPECT_NE(RecordChecksum(1, record), RecordChecksum(2, record));
  // The position's 8 bytes, least significant first, then the record's.
  for (const int64_t id : {int64_t{1}, int64_t{0x0102030405060708}, int64_t{-2}}) {
    std::vector<uint8_t> position(8);
    for (std::size_t i = 0; i < 8; ++i)
      position[i] = static_cast<uint8_t>(static_cast<uint64_t>(id) >> (8 * i));
    EXPECT_EQ(RecordChecksum(id, record), Crc32c(record, Crc32c(position))) << id;
  }
  std::vector<uint8_t> flipped = record;
  flipped[100] ^= 0x10;
  EXPECT_NE(RecordChecksum(1, record), RecordChecksum(1, flipped));
}

TEST_F(RecordDamageTest, CheckNamesEachRecordWhoseKeysDisagreeWithItsBytes) {
  Execute(
      "UPDATE records SET k0 = x'00' WHERE id = 1; UPDATE records SET k3 = NULL, k4 = NULL "
      "WHERE id = 3");
  const CheckReport report = CheckFile(Path("h.dat"));
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{"record 1: key 0 disagrees with its bytes",
                                      "record 3: key 3, 4 disagrees with its bytes"}));
  EXPECT_EQ(report.detail, "3 records, 5 keys, 2 bad");
}

TEST_F(RecordDamageTest, AFileOfTheFirstFormatIsReadAndWrittenWithoutChecksums) {
  Execute("ALTER TABLE records DROP COLUMN crc; PRAGMA user_version = 1");
  ASSERT_EQ(FileFormatVersion(Path("h.dat")), 1);
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0),
            (std::vector<std::string>{"A00001", "A00002", "A00003"}));
  EXPECT_EQ(Insert(pos, HistRecord("A00004")), 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00004", "changed")), 0);
  EXPECT_EQ(Walk(rmcall::kOpStepFirst, rmcall::kOpStepNext, pos, 0).size(), 4u);
  EXPECT_EQ(Close(pos), 0);
  const CheckReport report = CheckFile(Path("h.dat"));
  EXPECT_TRUE(report.ok) << report.detail;
  EXPECT_FALSE(report.checksums);
  EXPECT_EQ(FileFormatVersion(Path("h.dat")), 1);  // neither open, write nor check upgrades it
}

TEST_F(RecordDamageTest, ReadingLeavesTheFileAndItsJournalAsTheyWere) {
  // A writer killed after its commit leaves its data in the journal (here: a connection that
  // does not fold it back when it closes).
  Execute("INSERT INTO meta(name, value) VALUES ('note', 'x')", true);
  const std::string path = Path("h.dat");
  ASSERT_GT(fs::file_size(path + "-wal"), 0u);
  const std::string file = FileBytes(path);
  const std::string journal = FileBytes(path + "-wal");
  for (const int16_t mode : {int16_t{0}, int16_t{-2}}) {
    Block pos{};
    ASSERT_EQ(Open("h.dat", pos, mode), 0);
    EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 1).size(), 3u);
    EXPECT_EQ(Close(pos), 0);
    EXPECT_TRUE(CheckFile(path).ok);
    EXPECT_EQ(FileBytes(path), file) << mode;
    EXPECT_EQ(FileBytes(path + "-wal"), journal) << mode;
  }

  // Without journal content, reads leave no companion file of the journal behind.
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  EXPECT_EQ(Insert(pos, HistRecord("A00004")), 0);
  EXPECT_EQ(Close(pos), 0);  // the writer folds the journal back as it closes
  ASSERT_FALSE(fs::exists(path + "-wal"));
  const std::string written = FileBytes(path);
  ASSERT_EQ(Open("h.dat", pos, -2), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0).size(), 4u);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_TRUE(CheckFile(path).ok);
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_EQ(FileBytes(path), written);
}

// The reads and the offline check verify whichever store holds the record: damage made with
// each store's own SQL.
class DamagedRecordTest : public StoreFixture {};

TEST_P(DamagedRecordTest, EveryReadOfADamagedRecordAnswers2AndCheckNamesIt) {
  struct Damage {
    const char* what;
    const char* local;
    const char* server;
  };
  // Record 2 damaged in a non-key byte, zeroed inside (Text1), or given record 3's bytes and
  // checksum (right bytes at the wrong position).
  const Damage damages[] = {
      {"bit flip",
       "UPDATE {records} SET data = substr(data, 1, 99) || x'01' || substr(data, 101) "
       "WHERE id = 2",
       "UPDATE {records} SET data = overlay(data placing '\\x01'::bytea from 100 for 1) "
       "WHERE id = 2"},
      {"zeroed bytes",
       "UPDATE {records} SET data = substr(data, 1, 7) || zeroblob(20) || "
       "substr(data, 28) WHERE id = 2",
       "UPDATE {records} SET data = overlay(data placing decode(repeat('00', 20), 'hex') "
       "from 8 for 20) WHERE id = 2"},
      {"moved",
       "UPDATE {records} SET data = (SELECT data FROM {records} WHERE id = 3), "
       "crc = (SELECT crc FROM {records} WHERE id = 3) WHERE id = 2",
       "UPDATE {records} SET data = (SELECT data FROM {records} WHERE id = 3), "
       "crc = (SELECT crc FROM {records} WHERE id = 3) WHERE id = 2"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
    ASSERT_TRUE(ExecuteOnFile(Path("h.dat"), OnServer() ? damage.server : damage.local));
    Block pos{};
    ASSERT_EQ(Open("h.dat", pos), 0);
    EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00002")).status, 2) << "get equal";
    EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
    EXPECT_EQ(Get(rmcall::kOpGetNext, pos, 0).status, 2) << "get next onto it";
    EXPECT_EQ(Get(rmcall::kOpStepFirst, pos, 0).status, 0);
    EXPECT_EQ(Get(rmcall::kOpStepNext, pos, 0).status, 2) << "step next onto it";
    EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleWait, pos, 0, Key("A00002")).status, 2)
        << "get equal with a lock";
    Got direct = Get(rmcall::kOpGetDirect, pos, 0);
    direct.data.assign(kHistLength, 0);
    direct.data[0] = 2;
    EXPECT_EQ(Call(rmcall::kOpGetDirect, pos, direct.data, direct.dataLen, direct.key, 0), 2)
        << "get direct";
    // A key-only read hands back a key value taken from the record's bytes.
    EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasKeyOnly, pos, 0, Key("A00002")).status, 2)
        << "get equal, key only";
    EXPECT_EQ(Close(pos), 0);

    const CheckReport report = CheckFile(Path("h.dat"));
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.badRecords, 1u);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0], "record 2: checksum does not match its bytes (damaged record)");
  }
}

// A key's read has every key column of the record at hand: one that disagrees with the
// record's bytes (another key's value, or left out) answers 2 whichever key is read through.
TEST_P(DamagedRecordTest, AKeysReadAnswers2WhenAnyKeyColumnDisagreesWithTheBytes) {
  const char* const damages[] = {
      "UPDATE {records} SET k4 = k0 WHERE id = 2",
      "UPDATE {records} SET k3 = NULL WHERE id = 2",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    CreateHistoryFile("h.dat", {"A00001", "A00002", "A00003"});
    ASSERT_TRUE(ExecuteOnFile(Path("h.dat"), damage));
    Block pos{};
    ASSERT_EQ(Open("h.dat", pos), 0);
    EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
    EXPECT_EQ(Get(rmcall::kOpGetNext, pos, 0).status, 2) << "get next onto it";
    EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00003")).status, 0);
    EXPECT_EQ(Get(rmcall::kOpGetPrevious, pos, 0).status, 2) << "get previous onto it";
    EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasKeyOnly, pos, 0, Key("A00002")).status, 2)
        << "get equal, key only";
    EXPECT_EQ(Close(pos), 0);
    EXPECT_FALSE(CheckFile(Path("h.dat")).ok);
  }
}

INSTANTIATE_ON_BOTH_STORES(DamagedRecordTest);

}  // namespace
}  // namespace recmgr::testing
