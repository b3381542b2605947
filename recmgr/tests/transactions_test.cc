// Transactions over two files through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Runs transactions over two files that each start with one record, and checks what becomes of the
// changes on end, abort, close and reset. Begin, End and Abort act on the engine as a whole, so
// one call covers both files. Ids reads through the test's own handle and sees changes not yet
// committed, while Committed counts through another connection, and the tests tell the two states
// apart by that difference.
class TransactionsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (const char* name : {"one.dat", "two.dat"}) ASSERT_EQ(Create(name, HistoryDefinition()), 0);
    ASSERT_EQ(Open("one.dat", one_), 0);
    ASSERT_EQ(Open("two.dat", two_), 0);
    ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
    ASSERT_EQ(Insert(two_, HistRecord("B00001")), 0);
  }

  static int16_t Engine(int16_t op) {
    Block pos;
    // The block is blank because these operations name no file.
    pos.fill(' ');
    return Service(op, pos);
  }
  static int16_t Begin() { return Engine(19); }
  static int16_t End() { return Engine(20); }
  static int16_t Abort() { return Engine(21); }

  // The records another connection sees in the file: what has been committed.
  int64_t Committed(const std::string& name) const { return CommittedRecords(Path(name)); }

  std::vector<std::string> Ids(Block& pos) {
    return Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0);
  }

  Block one_{};
  Block two_{};
};

TEST_P(TransactionsTest, BeginAndEndMustPair) {
  EXPECT_EQ(End(), 39);
  EXPECT_EQ(Abort(), 39);
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(Begin(), 37);
  // The refused second begin left the first transaction open, so one end still succeeds and the
  // next finds nothing to end.
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(End(), 39);
}

TEST_P(TransactionsTest, BeginCommitsTheOpenGroups) {
  ASSERT_EQ(Begin(), 0);
  // The records SetUp inserted are committed by the begin, so a later abort cannot take them back.
  EXPECT_EQ(Committed("one.dat"), 1);
  EXPECT_EQ(Committed("two.dat"), 1);
  ASSERT_EQ(Abort(), 0);
}

TEST_P(TransactionsTest, AbortLeavesBothFilesAsBefore) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  ASSERT_EQ(Insert(two_, HistRecord("B00002")), 0);
  // A delete acts on the handle's current record, so B00001 has to be read first. The id and 58
  // blanks make a key buffer of 64 bytes.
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

TEST_P(TransactionsTest, EndMakesBothDurable) {
  ASSERT_EQ(Begin(), 0);
  // i runs from 2 to 1199, which is 1198 inserts. With the record from SetUp that makes the 1199
  // counted after the end.
  for (int i = 2; i < 1200; ++i) {  // past a group's size: no group commit inside
    ASSERT_EQ(Insert(one_, HistRecord("A" + std::to_string(10000 + i))), 0);
  }
  ASSERT_EQ(Insert(two_, HistRecord("B00002")), 0);
  // Still only SetUp's record: the other connection sees none of the inserts before the end.
  EXPECT_EQ(Committed("one.dat"), 1);
  EXPECT_EQ(Committed("two.dat"), 1);
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(Committed("one.dat"), 1199);
  EXPECT_EQ(Committed("two.dat"), 2);
}

TEST_P(TransactionsTest, CloseWithUncommittedChangesIsRefused) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  // The refused close leaves the handle open and the transaction running, so the end can still
  // commit the insert and the second close succeeds.
  EXPECT_EQ(Close(one_), 41);
  EXPECT_EQ(Close(two_), 0);  // nothing of the transaction in it
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(Close(one_), 0);
  EXPECT_EQ(Committed("one.dat"), 2);
}

TEST_P(TransactionsTest, ResetAbortsTheTransaction) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_EQ(Insert(one_, HistRecord("A00002")), 0);
  EXPECT_EQ(Engine(28), 0);
  EXPECT_EQ(Committed("one.dat"), 1);
  // The reset has already ended the transaction, so there is none left to end.
  EXPECT_EQ(End(), 39);
}

INSTANTIATE_ON_BOTH_STORES(TransactionsTest);

}  // namespace
}  // namespace recmgr::testing
