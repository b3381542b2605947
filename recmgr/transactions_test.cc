// Transactions over two files through BTRV.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "recmgr/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Checks transactions that span two files: the statuses of begin, end, abort and reset, and when
// changes become visible outside. SetUp leaves each file open with one record, so the expected
// counts start from 1. Tests change records through the two position blocks, then look from two
// sides: Ids walks a file through the engine and sees the transaction's own changes, while
// Committed opens a separate SQLite connection and sees only what is committed. Begin, End and
// Abort name no file, so one call covers both.
class TransactionsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    for (const char* name : {"one.dat", "two.dat"}) ASSERT_EQ(Create(name, HistoryDefinition()), 0);
    ASSERT_EQ(Open("one.dat", one_), 0);
    ASSERT_EQ(Open("two.dat", two_), 0);
    ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
    ASSERT_EQ(Insert(two_, HistRecord("B00001")), 0);
  }

  static int16_t Engine(int16_t op) {
    Block pos;
    pos.fill(' ');
    return Service(op, pos);
  }
  static int16_t Begin() { return Engine(19); }
  static int16_t End() { return Engine(20); }
  static int16_t Abort() { return Engine(21); }

  // The records another connection sees in the file: what has been committed.
  int64_t Committed(const std::string& name) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(Path(name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Stays -1 when the count can't be read, so a failed query never passes for an empty file.
    int64_t count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    // Must come before the close: SQLite refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  }

  std::vector<std::string> Ids(Block& pos) {
    return Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0);
  }

  Block one_{};
  Block two_{};
};

TEST_F(TransactionsTest, BeginAndEndMustPair) {
  EXPECT_EQ(End(), 39);
  EXPECT_EQ(Abort(), 39);
  ASSERT_EQ(Begin(), 0);
  // The refused second begin leaves the first transaction running, which is why the next End still
  // succeeds.
  EXPECT_EQ(Begin(), 37);
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(End(), 39);
}

TEST_F(TransactionsTest, BeginCommitsTheOpenGroups) {
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(Committed("one.dat"), 1);
  EXPECT_EQ(Committed("two.dat"), 1);
  ASSERT_EQ(Abort(), 0);
}

TEST_F(TransactionsTest, AbortLeavesBothFilesAsBefore) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  ASSERT_EQ(Insert(two_, HistRecord("B00002")), 0);
  // Makes B00001 the current record for the delete that follows. The key is padded to 64 bytes: 6
  // of identifier and 58 blanks.
  ASSERT_EQ(Get(rmcall::kOpGetEqual, two_, 0, "B00001" + std::string(58, ' ')).status, 0);
  ASSERT_EQ(Write(rmcall::kOpDelete, two_, HistRecord("B00001")), 0);
  EXPECT_EQ(Ids(two_), std::vector<std::string>{"B00002"});  // the transaction sees itself
  ASSERT_EQ(Abort(), 0);
  EXPECT_EQ(Ids(one_), std::vector<std::string>{"A00001"});
  EXPECT_EQ(Ids(two_), std::vector<std::string>{"B00001"});
  // Writes after the transaction go on as usual.
  EXPECT_EQ(Insert(one_, HistRecord("A00003")), 0);
  EXPECT_EQ(Ids(one_), (std::vector<std::string>{"A00001", "A00003"}));
}

TEST_F(TransactionsTest, EndMakesBothDurable) {
  ASSERT_EQ(Begin(), 0);
  // Runs from 2 to 1199, which is 1198 inserts; with the record from SetUp the file ends at 1199.
  for (int i = 2; i < 1200; ++i) {  // past a group's size: no group commit inside
    ASSERT_EQ(Insert(one_, HistRecord("A" + std::to_string(10000 + i))), 0);
  }
  ASSERT_EQ(Insert(two_, HistRecord("B00002")), 0);
  EXPECT_EQ(Committed("one.dat"), 1);
  EXPECT_EQ(Committed("two.dat"), 1);
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(Committed("one.dat"), 1199);
  EXPECT_EQ(Committed("two.dat"), 2);
}

TEST_F(TransactionsTest, CloseWithUncommittedChangesIsRefused) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  // The refused close leaves the file open and its insert pending, so End can still commit it and
  // the later Close succeeds.
  EXPECT_EQ(Close(one_), 41);
  EXPECT_EQ(Close(two_), 0);  // nothing of the transaction in it
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(Close(one_), 0);
  EXPECT_EQ(Committed("one.dat"), 2);
}

TEST_F(TransactionsTest, ResetAbortsTheTransaction) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  EXPECT_EQ(Engine(28), 0);
  // The count alone would also be 1 with the transaction still open; the 39 from End shows that it
  // is gone.
  EXPECT_EQ(Committed("one.dat"), 1);
  EXPECT_EQ(End(), 39);
}

}  // namespace
}  // namespace recmgr::testing
