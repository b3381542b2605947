// Record positions are never handed out twice: a handle whose record another handle deleted,
// or an abort took back, must not reach the record that comes after it.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

class RecordPositionsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("pos.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("pos.dat", one_), 0);
    ASSERT_EQ(Open("pos.dat", two_), 0);
  }

  static uint32_t PositionOf(Block& pos) {
    Got got = Get(rmcall::kOpGetPosition, pos, 0);
    EXPECT_EQ(got.status, 0);
    return uint32_t{got.data[0]} | uint32_t{got.data[1]} << 8 | uint32_t{got.data[2]} << 16 |
           uint32_t{got.data[3]} << 24;
  }

  // Handle one has no current record: position, update and delete all answer 8, and the
  // records of the file are `ids` in key order, untouched.
  void ExpectNoCurrentRecord(const std::vector<std::string>& ids) {
    // A data buffer too short for a position still answers 8: there is nothing to report.
    EXPECT_EQ(Get(rmcall::kOpGetPosition, one_, 0, std::string(64, ' '), 2).status, 8);
    EXPECT_EQ(Write(rmcall::kOpUpdate, one_, HistRecord("Z00026")), 8);
    EXPECT_EQ(Write(rmcall::kOpUpdate, one_, Bytes(3, 0)), 8) << "before the length check";
    EXPECT_EQ(Write(rmcall::kOpDelete, one_, Bytes{}), 8);
    EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, two_, 0), ids);
  }

  Block one_{};
  Block two_{};
};

TEST_P(RecordPositionsTest, RecordDeletedByAnotherHandle) {
  ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
  ASSERT_EQ(Insert(one_, HistRecord("B00002")), 0);
  ASSERT_EQ(Get(rmcall::kOpGetLast, one_, 0).status, 0);  // on B00002, the highest position
  const uint32_t deleted = PositionOf(one_);
  ASSERT_EQ(Get(rmcall::kOpGetLast, two_, 0).status, 0);
  ASSERT_EQ(Write(rmcall::kOpDelete, two_, Bytes{}), 0);
  // Closing commits the group; the insert after the reopen starts a new one.
  ASSERT_EQ(Close(two_), 0);
  ASSERT_EQ(Open("pos.dat", two_), 0);
  ASSERT_EQ(Insert(two_, HistRecord("C00003")), 0);
  EXPECT_GT(PositionOf(two_), deleted);
  ExpectNoCurrentRecord({"A00001", "C00003"});
}

TEST_P(RecordPositionsTest, StepFromADeletedRecordReachesLaterInserts) {
  ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
  ASSERT_EQ(Insert(one_, HistRecord("B00002")), 0);
  ASSERT_EQ(Get(rmcall::kOpStepFirst, one_, 0).status, 0);
  ASSERT_EQ(Get(rmcall::kOpStepNext, one_, 0).status, 0);  // on B00002, the highest position
  ASSERT_EQ(Get(rmcall::kOpGetLast, two_, 0).status, 0);
  ASSERT_EQ(Write(rmcall::kOpDelete, two_, Bytes{}), 0);
  ASSERT_EQ(Close(two_), 0);
  ASSERT_EQ(Open("pos.dat", two_), 0);
  ASSERT_EQ(Insert(two_, HistRecord("C00003")), 0);
  ASSERT_EQ(Insert(two_, HistRecord("D00004")), 0);
  EXPECT_EQ(Walk(rmcall::kOpStepNext, rmcall::kOpStepNext, one_, 0),
            (std::vector<std::string>{"C00003", "D00004"}));
}

TEST_P(RecordPositionsTest, AbortedInsertLeavesNoCurrentRecordButItsPlace) {
  ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
  ASSERT_EQ(Insert(one_, HistRecord("C00003")), 0);
  ASSERT_EQ(Service(rmcall::kOpBeginTran, one_), 0);
  ASSERT_EQ(Insert(one_, HistRecord("B00002")), 0);
  ASSERT_EQ(Service(rmcall::kOpAbortTran, one_), 0);
  ASSERT_EQ(Insert(two_, HistRecord("D00004")), 0);
  ExpectNoCurrentRecord({"A00001", "C00003", "D00004"});
  // Get next goes on from the aborted record's key value.
  Got next = Get(rmcall::kOpGetNext, one_, 0);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "C00003");
}

TEST_P(RecordPositionsTest, AbortedUpdateGoesOnFromTheRecordAsItWas) {
  ASSERT_EQ(Insert(one_, HistRecord("A00001")), 0);
  ASSERT_EQ(Insert(one_, HistRecord("C00003")), 0);
  ASSERT_EQ(Insert(one_, HistRecord("E00005")), 0);
  ASSERT_EQ(Get(rmcall::kOpGetFirst, one_, 0).status, 0);
  ASSERT_EQ(Service(rmcall::kOpBeginTran, one_), 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, one_, HistRecord("D00004")), 0);
  ASSERT_EQ(Service(rmcall::kOpAbortTran, one_), 0);
  Got next = Get(rmcall::kOpGetNext, one_, 0);
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "C00003");
}

// The mark is stored in the file: a process that opens it later, with every record that had
// the highest positions gone, still numbers above them.
TEST_P(RecordPositionsTest, HighWaterMarkOutlivesTheProcess) {
  for (const char* id : {"A00001", "B00002", "C00003"}) ASSERT_EQ(Insert(one_, HistRecord(id)), 0);
  const uint32_t highest = PositionOf(one_);
  ASSERT_EQ(Write(rmcall::kOpDelete, one_, Bytes{}), 0);
  StartEngine();  // a new record manager: every file closed and committed
  ASSERT_EQ(Open("pos.dat", one_), 0);
  ASSERT_EQ(Insert(one_, HistRecord("D00004")), 0);
  EXPECT_EQ(PositionOf(one_), highest + 1);
}

INSTANTIATE_ON_BOTH_STORES(RecordPositionsTest);

}  // namespace
}  // namespace recmgr::testing
