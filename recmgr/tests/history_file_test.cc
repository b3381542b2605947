// The history file definition served end to end through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Starts without a file; the test creates its own.
class HistoryFileTest : public StoreFixture {};

class FilledHistoryFile : public StoreFixture {
 protected:
  // Each test gets a new file with these four records and pos_ open on it. If an ASSERT fails
  // here, GoogleTest skips the test body.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("UpsHist.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("UPSHIST.DAT", pos_), 0);
    // Inserted out of every key's order; Text1 "SAME" and Long1 7 repeat.
    ASSERT_EQ(Insert(pos_, HistRecord("C00003", "SAME", "bbb", 1, 30)), 0);
    ASSERT_EQ(Insert(pos_, HistRecord("A00001", "zeta", "aaa", -1, 10)), 0);
    ASSERT_EQ(Insert(pos_, HistRecord("B00002", "SAME", "ccc", 7, 20)), 0);
    ASSERT_EQ(Insert(pos_, HistRecord("D00004", "alpha", "ddd", 7, 40)), 0);
  }
  Block pos_{};
};

TEST_P(FilledHistoryFile, EachKeyReadsInOrderBothWays) {
  struct Case {
    int16_t key;
    std::vector<std::string> ascending;
  };
  // Keys 0 to 4 are HistId, Text1, Text2, Long1 and Long2. Under key 1 the two "SAME" records come
  // as C00003, B00002, because equal values keep insertion order and not HistId order.
  const Case cases[] = {
      {0, {"A00001", "B00002", "C00003", "D00004"}},
      {1, {"C00003", "B00002", "D00004", "A00001"}},  // "SAME" < "alpha" < "zeta"
      {2, {"A00001", "C00003", "B00002", "D00004"}},
      // Unsigned: -1 (FF FF FF FF) after 1 and 7; the two 7s in insertion order.
      {3, {"C00003", "B00002", "D00004", "A00001"}},
      {4, {"A00001", "B00002", "C00003", "D00004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int16_t end = 0;
    EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, c.key, &end), c.ascending);
    EXPECT_EQ(end, 9);
    // Backwards is the exact reverse, equal values included: key 3 gives A00001, D00004, B00002,
    // C00003.
    const std::vector<std::string> descending(c.ascending.rbegin(), c.ascending.rend());
    EXPECT_EQ(Walk(rmcall::kOpGetLast, rmcall::kOpGetPrevious, pos_, c.key, &end), descending);
    EXPECT_EQ(end, 9);
  }
}

TEST_P(FilledHistoryFile, HistIdIsUniqueWhileOtherKeysAcceptEqualValues) {
  EXPECT_EQ(Insert(pos_, HistRecord("A00001", "other", "other", 99, 99)), 5);
  // Repeats a value already present in each of the other four keys, with a new HistId.
  EXPECT_EQ(Insert(pos_, HistRecord("E00005", "SAME", "aaa", 1, 10)), 0);
  int16_t end = 0;
  // Four records from SetUp and the one accepted; the refused insert left nothing behind.
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 0, &end).size(), 5u);
}

TEST_P(FilledHistoryFile, GetNextAfterTheLastRecordAnswersNineAndKeepsThePosition) {
  EXPECT_EQ(Get(rmcall::kOpGetLast, pos_, 0).status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetNext, pos_, 0).status, 9);
  // The position stayed on D00004, so the record before it is C00003. Had the 9 moved it past the
  // end, this would answer D00004.
  const Got previous = Get(rmcall::kOpGetPrevious, pos_, 0);
  EXPECT_EQ(previous.status, 0);
  EXPECT_EQ(IdOf(previous.data), "C00003");
}

TEST_P(FilledHistoryFile, GetEqualHandsBackRecordKeyAndLength) {
  std::string key = "B00002";
  // The key buffer is wider than the id and filled up with blanks, and the record must still be
  // found.
  key.resize(30, ' ');
  const Got got = Get(rmcall::kOpGetEqual, pos_, 0, key);
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(got.data, HistRecord("B00002", "SAME", "ccc", 7, 20));
  EXPECT_EQ(got.dataLen, kHistLength);
  EXPECT_EQ(got.key.substr(0, 6), "B00002");
}

TEST_P(HistoryFileTest, NamesAreFoundRegardlessOfCase) {
  ASSERT_EQ(Create("UpsHist.dat", HistoryDefinition()), 0);
  Block first{};
  Block second{};
  EXPECT_EQ(Open("UPSHIST.DAT", first), 0);
  EXPECT_EQ(Open("upshist.dat", second), 0);
  // Written through one handle and read through the other, with no close or reset between them.
  EXPECT_EQ(Insert(first, HistRecord("X00001")), 0);
  EXPECT_EQ(IdOf(Get(rmcall::kOpGetFirst, second, 0).data),
            "X00001");  // one file behind both handles
  // The file keeps the spelling it was created with; opening it under another makes no second
  // file.
  EXPECT_TRUE(std::filesystem::exists(Path("UpsHist.dat")));
  EXPECT_FALSE(std::filesystem::exists(Path("UPSHIST.DAT")));
}

// A TEST_P runs only through an instantiation of its own class, so each of the two needs its line.
INSTANTIATE_ON_BOTH_STORES(HistoryFileTest);
INSTANTIATE_ON_BOTH_STORES(FilledHistoryFile);

}  // namespace
}  // namespace recmgr::testing
