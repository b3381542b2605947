// A long read along a key or in position order is read ahead: on a local file a helper thread
// steps the statement on, on a server file the next batch is asked for while the caller works
// through the one in hand. Whatever the caller does between two rows (writes to another file,
// reads and writes of the same file through another handle, a get direct), every read hands out
// what a read that steps alone would: the same records in the same order, the same bytes, the
// same ending, also where a batch ends and the next begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Many more records than a read goes alone before it reads ahead, and several batches' worth.
constexpr int kRecords = 1500;

std::string IdText(int n) {
  return "R" + std::to_string(10000 + n);
}

// Record n: Text1 scattered over few values (key 1 has many duplicates), Text2 its own.
Bytes LongReadRecord(int n, const std::string& text2 = "") {
  return HistRecord(IdText(n), "t" + std::to_string((n * 7919) % 37),
                    text2.empty() ? IdText(n) : text2, n, 0);
}

// Rows where a server file's read ends a batch: batches of 16, 64, 256 and 1024 rows, then the
// next one asked for ahead.
constexpr int kBatchEnds[] = {16, 80, 336, 1360};

class ReadAheadTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Create("r.dat", HistoryDefinition()), 0);
    Block pos{};
    ASSERT_EQ(Open("r.dat", pos), 0);
    for (int n = 0; n < kRecords; ++n) {
      ASSERT_EQ(Insert(pos, LongReadRecord(n)), 0) << n;
      records_[IdText(n)] = LongReadRecord(n);
    }
    ASSERT_EQ(Close(pos), 0);
    ASSERT_EQ(Open("r.dat", reader_), 0);
    ASSERT_EQ(Open("r.dat", other_), 0);
  }

  // Walks `keyNum` (or position order, for -1) from the first record to the end, calling
  // `between(n)` after the nth record read; every record's bytes must be those of `records_`
  // at that moment. Returns the HistIds in the order read; `end` gets the last status.
  std::vector<std::string> WalkWith(int keyNum, const std::function<void(int)>& between,
                                    int16_t& end) {
    const bool physical = keyNum < 0;
    const int16_t first = physical ? rmcall::kOpStepFirst : rmcall::kOpGetFirst;
    const int16_t next = physical ? rmcall::kOpStepNext : rmcall::kOpGetNext;
    const auto key = static_cast<int16_t>(physical ? 0 : keyNum);
    std::vector<std::string> ids;
    Got got = Get(first, reader_, key);
    while (got.status == 0) {
      ids.push_back(IdOf(got.data));
      EXPECT_EQ(got.data, records_[ids.back()]) << "record " << ids.size();
      between(static_cast<int>(ids.size()));
      got = Get(next, reader_, key);
    }
    end = got.status;
    return ids;
  }

  // What the walk of key 1 must give: by Text1, duplicates in insertion order.
  std::vector<std::string> KeyOneOrder() const {
    std::vector<std::pair<std::string, std::string>> order;  // Text1, HistId (insertion order)
    for (const auto& [id, record] : records_) {
      order.emplace_back(std::string(record.begin() + 6, record.begin() + 36), id);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> ids;
    for (const auto& entry : order) ids.push_back(entry.second);
    return ids;
  }

  // Another file, that a walk writes records into as an upgrade does.
  void CreateOtherFile(Block& writer) {
    ASSERT_EQ(Create("w.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("w.dat", writer), 0);
  }

  Block reader_{};
  Block other_{};
  std::map<std::string, Bytes> records_;  // by HistId: ids are in insertion order too
};

TEST_P(ReadAheadTest, ALongReadGivesTheSameRowsWhateverComesBetweenTwoOfThem) {
  Block writer{};
  ASSERT_NO_FATAL_FAILURE(CreateOtherFile(writer));
  int written = 0;
  struct Case {
    const char* what;
    std::function<void(int)> between;
  };
  const std::vector<Case> cases = {
      {"nothing", [](int) {}},
      {"an insert into another file",
       [&](int) { ASSERT_EQ(Insert(writer, LongReadRecord(written++)), 0); }},
      {"a keyed read of the same file through another handle",
       [&](int n) {
         if (n % 97 == 0) {
           EXPECT_EQ(Get(rmcall::kOpGetEqual, other_, 0, Key(IdText(kRecords - n))).status, 0);
         }
       }},
      {"an update of a record further on, through another handle",
       [&](int n) {
         // Text2 only: the order of key 1 stays, the bytes read further on change.
         if (n % 211 != 0) return;
         const int later = (n * 13) % kRecords;
         const Bytes changed = LongReadRecord(later, "changed at " + std::to_string(n));
         ASSERT_EQ(Get(rmcall::kOpGetEqual, other_, 0, Key(IdText(later))).status, 0);
         ASSERT_EQ(Write(rmcall::kOpUpdate, other_, changed), 0);
         records_[IdText(later)] = changed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int16_t end = -1;
    EXPECT_EQ(WalkWith(1, c.between, end), KeyOneOrder());
    EXPECT_EQ(end, 9);
    std::vector<std::string> inserted;
    for (const auto& [id, record] : records_) inserted.push_back(id);
    EXPECT_EQ(WalkWith(-1, c.between, end), inserted);
    EXPECT_EQ(end, 9);
  }
  EXPECT_EQ(written, 2 * kRecords);
  ASSERT_EQ(Close(writer), 0);
}

TEST_P(ReadAheadTest, AReadThatChangesDirectionOrSeeksFindsItsPlace) {
  // A walk of key 0 turned back part way (inside a batch, on a server batch's last row, on the
  // first row of the next), and on again to its end.
  for (const int turn : {699, kBatchEnds[3], kBatchEnds[3] + 1}) {
    SCOPED_TRACE(turn);
    Got got = Get(rmcall::kOpGetFirst, reader_, 0);
    for (int n = 1; n < turn; ++n) got = Get(rmcall::kOpGetNext, reader_, 0);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(IdOf(got.data), IdText(turn - 1));
    got = Get(rmcall::kOpGetPrevious, reader_, 0);
    EXPECT_EQ(IdOf(got.data), IdText(turn - 2));
    got = Get(rmcall::kOpGetNext, reader_, 0);
    EXPECT_EQ(IdOf(got.data), IdText(turn - 1));
    for (int n = turn; n < kRecords; ++n) {
      got = Get(rmcall::kOpGetNext, reader_, 0);
      ASSERT_EQ(got.status, 0);
      ASSERT_EQ(IdOf(got.data), IdText(n));
    }
    EXPECT_EQ(Get(rmcall::kOpGetNext, reader_, 0).status, 9);
  }
}

// The rows read ahead are checked as they are read: on the helper as it copies them (a local
// file), as the scan steps onto each row of a batch (a server file). Whatever a row fails, it
// answers 2 at that row, in order, never earlier or later, also on the first row of a batch.
TEST_P(ReadAheadTest, ADamagedRowFarIntoTheReadAnswersTwoThere) {
  ASSERT_EQ(Close(reader_), 0);
  ASSERT_EQ(Close(other_), 0);
  Block writer{};
  ASSERT_NO_FATAL_FAILURE(CreateOtherFile(writer));
  int written = 0;
  struct Case {
    const char* what;
    int keyNum;  // -1: in position order
    int id;      // key 0 is in position order too
    const char* local;
    const char* server;
  };
  // Bytes changed behind the record manager's back, with each store's own SQL. Each case
  // damages a row before the one of the case above it, so that each walk meets its own first.
  const Case cases[] = {
      {"bytes that fail the checksum", -1, 1450, "data = zeroblob(length(data))",
       "data = decode(repeat('00', length(data)), 'hex')"},
      {"a record cut short", 0, 1400, "data = substr(data, 1, 200)", "data = substr(data, 1, 200)"},
      {"a checksum of other bytes, on the first row of the batch read ahead", -1, kBatchEnds[3] + 1,
       "crc = crc + 1", "crc = crc + 1"},
      {"another key's column left out", 0, 1300, "k3 = NULL", "k3 = NULL"},
      {"another key's column of other bytes", 0, 1250, "k4 = k0", "k4 = k0"},
      {"the key's own column of other bytes", 0, 1200, "k0 = CAST(k0 || x'00' AS BLOB)",
       "k0 = k0 || '\\x00'::bytea"},
      {"another key's column of other bytes, on the first row of a batch", 0, kBatchEnds[2] + 1,
       "k3 = k0", "k3 = k0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ExecuteOnFile(Path("r.dat"), std::string("UPDATE {records} SET ") +
                                                 (OnServer() ? c.server : c.local) +
                                                 " WHERE id = " + std::to_string(c.id)));
    ASSERT_EQ(Open("r.dat", reader_), 0);
    int16_t end = -1;
    // An upgrade's pace: the helper stays ahead while each record is written elsewhere.
    const std::vector<std::string> ids = WalkWith(
        c.keyNum, [&](int) { ASSERT_EQ(Insert(writer, LongReadRecord(written++)), 0); }, end);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.id - 1));
    ASSERT_EQ(Close(reader_), 0);
  }
  ASSERT_EQ(Close(writer), 0);
}

INSTANTIATE_ON_BOTH_STORES(ReadAheadTest);

}  // namespace
}  // namespace recmgr::testing
