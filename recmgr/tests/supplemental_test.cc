// Supplemental indexes through BTRV.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Adds and drops keys on a file that already has five keys and four records, and checks what later
// reads and writes make of them. SetUp inserts the records through pos_, which the tests go on
// using, so an added key must first be built from existing data. The first one added becomes key
// 5, and walking it shows both its order and its contents. Each test runs on both stores.
class SupplementalTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("supp.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("supp.dat", pos_), 0);
    // Text1 (offset 6) holds a duplicate; Text2 (offset 36) is unique, in reverse id order.
    const char* text1[] = {"pear", "apple", "fig", "apple"};
    for (int i = 0; i < 4; ++i) {
      const std::string id = "A0000" + std::to_string(i + 1);
      ASSERT_EQ(Insert(pos_, HistRecord(id, text1[i], "z" + std::to_string(9 - i))), 0);
    }
  }

  static uint16_t KeyCount(Block& pos) {
    Got got = Get(rmcall::kOpStat, pos, 0, std::string(64, ' '), 1024);
    EXPECT_EQ(got.status, 0);
    // The key count is in bytes 4 and 5 of the stat data, low byte first: 6 and 0 give 6.
    return static_cast<uint16_t>(got.data[4] | (got.data[5] << 8));
  }

  Block pos_{};
};

TEST_P(SupplementalTest, AddedFromTheRecordsAndUsedInOrder) {
  ASSERT_EQ(AddIndex(pos_, KeyEntry(7, 30, 0x0003)), 0);  // Text1, duplicates
  EXPECT_EQ(KeyCount(pos_), 6);
  // By Text1 the order is apple, apple, fig, pear. The two apples come in the order they were
  // inserted, A00002 before A00004.
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 5),
            (std::vector<std::string>{"A00002", "A00004", "A00003", "A00001"}));
  // Later writes keep it up to date.
  ASSERT_EQ(Insert(pos_, HistRecord("A00005", "banana", "y")), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 5),
            (std::vector<std::string>{"A00002", "A00004", "A00005", "A00003", "A00001"}));
  // Another handle opened later sees it too.
  ASSERT_EQ(Close(pos_), 0);
  Block again{};
  ASSERT_EQ(Open("supp.dat", again), 0);
  // Walking back reverses equal values as well, so A00004 now comes before A00002.
  EXPECT_EQ(Walk(rmcall::kOpGetLast, rmcall::kOpGetPrevious, again, 5),
            (std::vector<std::string>{"A00001", "A00003", "A00005", "A00004", "A00002"}));
}

TEST_P(SupplementalTest, UniqueKeyMeetingADuplicateAddsNothing) {
  // These flags do not allow duplicates, and two records hold apple, so the build fails with the
  // status of a duplicate key.
  EXPECT_EQ(AddIndex(pos_, KeyEntry(7, 30, 0x0002)), 5);
  EXPECT_EQ(KeyCount(pos_), 5);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos_, 5).status, 6);
  EXPECT_EQ(Insert(pos_, HistRecord("A00009", "apple", "x")), 0);  // nothing left behind
  ASSERT_EQ(AddIndex(pos_, KeyEntry(37, 30, 0x0002)), 0);          // Text2 is unique
  // z9 is the Text2 of A00001.
  EXPECT_EQ(Insert(pos_, HistRecord("A00010", "kiwi", "z9")), 5);  // and stays so
}

TEST_P(SupplementalTest, DropOnlySupplementalKeysAndRenumberTheOnesAbove) {
  // Keys 0 and 4 came with the file's definition and cannot be dropped (41). There is no key 9 at
  // all (6).
  EXPECT_EQ(DropIndex(pos_, 0), 41);
  EXPECT_EQ(DropIndex(pos_, 4), 41);
  EXPECT_EQ(DropIndex(pos_, 9), 6);
  ASSERT_EQ(AddIndex(pos_, KeyEntry(7, 30, 0x0003)), 0);   // key 5: Text1
  ASSERT_EQ(AddIndex(pos_, KeyEntry(37, 30, 0x0003)), 0);  // key 6: Text2
  // Leaves the handle positioned on key 6, whose number is about to change.
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos_, 6).status, 0);
  ASSERT_EQ(DropIndex(pos_, 5), 0);
  EXPECT_EQ(KeyCount(pos_), 6);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, pos_, 6).status, 6);
  // Text2 now answers as key 5: its values run from z6 in A00004 up to z9 in A00001.
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 5),
            (std::vector<std::string>{"A00004", "A00003", "A00002", "A00001"}));
  // z0 sorts before z6, so the new record must come first, which shows that the renumbered key is
  // still maintained.
  EXPECT_EQ(Insert(pos_, HistRecord("A00005", "x", "z0")), 0);
  EXPECT_EQ(Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos_, 5),
            (std::vector<std::string>{"A00005", "A00004", "A00003", "A00002", "A00001"}));
  ASSERT_EQ(Close(pos_), 0);
  Block again{};
  // A new open shows that the new numbering is kept in the file, not just in the handle that
  // dropped the key.
  ASSERT_EQ(Open("supp.dat", again), 0);
  EXPECT_EQ(KeyCount(again), 6);
  EXPECT_EQ(Get(rmcall::kOpGetFirst, again, 5).status, 0);
  ASSERT_EQ(Close(again), 0);
  ExpectFileChecks(Path("supp.dat"), 5);
}

TEST_P(SupplementalTest, RefusedDefinitionsAndPlaces) {
  EXPECT_EQ(AddIndex(pos_, KeyEntry(240, 10, 0x0003)), 27);  // outside the record
  // Eight bytes are too few for a key entry, so the length is refused.
  EXPECT_EQ(AddIndex(pos_, Bytes(8, 0)), 22);
  Block readOnly{};
  ASSERT_EQ(Open("supp.dat", readOnly, -2), 0);
  EXPECT_EQ(AddIndex(readOnly, KeyEntry(7, 30, 0x0003)), 46);
  EXPECT_EQ(KeyCount(pos_), 5);
}

INSTANTIATE_ON_BOTH_STORES(SupplementalTest);

}  // namespace
}  // namespace recmgr::testing
