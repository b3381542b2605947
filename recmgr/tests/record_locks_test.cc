// Record locks and open modes through BTRV, two handles of one process.
#include <gtest/gtest.h>

#include "recmgr/testing/engine_test_fixture.h"

namespace recmgr::testing {
namespace {

// Both handles belong to one process, so these cases show that a lock is owned by the handle that
// took it, not by the process. Mostly a_ takes a lock and b_ runs into it.
class RecordLocksTest : public StoreFixture {
 protected:
  // A fatal failure here keeps the test body from running, so each case can count on two open
  // handles and exactly three records.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(Create("locks.dat", HistoryDefinition()), 0);
    ASSERT_EQ(Open("locks.dat", a_), 0);
    ASSERT_EQ(Open("locks.dat", b_), 0);
    for (const char* id : {"A00001", "A00002", "A00003"}) ASSERT_EQ(Insert(a_, HistRecord(id)), 0);
  }

  // The key number picks what is released: 0 the handle's single lock, -1 the multiple lock on the
  // record at `position`, -2 all its multiple locks. `position` matters only for -1.
  static int16_t Unlock(Block& pos, int16_t keyNum, uint32_t position = 0) {
    // Lowest byte first: position 258 (0x0102) goes out as 02 01 00 00, the order in which
    // Position puts it together again.
    Bytes data{static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
               static_cast<uint8_t>(position >> 16), static_cast<uint8_t>(position >> 24)};
    int16_t length = 4;
    std::string key;
    return Call(rmcall::kOpUnlock, pos, data, length, key, keyNum);
  }
  static uint32_t Position(Block& pos) {
    Got got = Get(rmcall::kOpGetPosition, pos, 0);
    EXPECT_EQ(got.status, 0);
    // The top byte is widened to unsigned before the shift: as a promoted int, a value of 128 or
    // more shifted by 24 would run into the sign bit.
    return got.data[0] | (got.data[1] << 8) | (got.data[2] << 16) |
           (static_cast<uint32_t>(got.data[3]) << 24);
  }
  // The handle's current record is the one rewritten. `id` is only part of the new contents and
  // does not select a record, so callers position the handle first.
  int16_t Update(Block& pos, const std::string& id, const std::string& text1) {
    return Write(rmcall::kOpUpdate, pos, HistRecord(id, text1));
  }
  // The id in the buffer selects nothing: the current record goes, as in DeleteAndCloseRelease,
  // where that is A00003.
  int16_t Delete(Block& pos) { return Write(rmcall::kOpDelete, pos, HistRecord("A00001")); }

  Block a_{};
  Block b_{};
};

TEST_P(RecordLocksTest, SingleLockRefusesOthersButNeverPlainReads) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, a_, 0, Key("A00002")).status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00002")).status, 84);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, b_, 0, Key("A00002")).status,
            84);
  // A wait on a lock of this same process could never be granted.
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleWait, b_, 0, Key("A00002")).status, 78);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleWait, b_, 0, Key("A00002")).status, 78);

  // This read also makes A00002 the current record of b_, so the update and delete below are
  // refused for the lock and not for want of a record.
  const Got plain = Get(rmcall::kOpGetEqual, b_, 0, Key("A00002"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(IdOf(plain.data), "A00002");
  EXPECT_EQ(Update(b_, "A00002", "changed"), 84);
  EXPECT_EQ(Delete(b_), 84);
  // Its own lock does not stand in the holder's way.
  EXPECT_EQ(Update(a_, "A00002", "mine"), 0);  // and releases the single lock
  // b_ still stands on A00002 from its plain read, so it needs no new get once the lock is gone.
  EXPECT_EQ(Update(b_, "A00002", "theirs"), 0);
}

TEST_P(RecordLocksTest, RefusedLockReturnsNothingAndKeepsThePosition) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, a_, 0, Key("A00002")).status, 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual, b_, 0, Key("A00001")).status, 0);
  const Got refused = Get(rmcall::kOpGetNext + rmcall::kBiasSingleNoWait, b_,
                          0);  // get next lands on the locked A00002
  EXPECT_EQ(refused.status, 84);
  // None of the record's bytes may reach the caller along with the refusal.
  EXPECT_EQ(refused.data, Bytes(kHistLength, 0xEE));
  // Had the refused call moved b_ to A00002, this would return A00003.
  const Got next = Get(rmcall::kOpGetNext, b_, 0);  // the position is still A00001
  ASSERT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "A00002");
}

TEST_P(RecordLocksTest, SingleLockMovesAndUnlockReleasesIt) {
  ASSERT_EQ(Get(rmcall::kOpGetFirst + rmcall::kBiasSingleNoWait, a_, 0).status,
            0);  // get first: A00001
  ASSERT_EQ(Get(rmcall::kOpGetNext + rmcall::kBiasSingleNoWait, a_, 0).status,
            0);  // get next: A00002, A00001 let go
  // Succeeds only because a_'s lock moved on, and gives b_ the lock that the step below meets.
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Get(rmcall::kOpStepFirst + rmcall::kBiasSingleNoWait, a_, 0).status,
            84);  // step first: A00001, now b's
  // The refused step cost a_ nothing: it still holds A00002.
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00002")).status, 84);
  EXPECT_EQ(Unlock(a_, 0), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00002")).status, 0);
}

TEST_P(RecordLocksTest, MultipleLocksReleasedOneOrAll) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, a_, 0, Key("A00001")).status, 0);
  // Taken while A00001 is current, since the next gets move a_ on and the unlock by position needs
  // it later.
  const uint32_t first = Position(a_);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, a_, 0, Key("A00002")).status, 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, a_, 0, Key("A00003")).status, 0);
  // Two more multiple locks have not displaced the first, as a single lock would have been.
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00001")).status, 84);

  EXPECT_EQ(Unlock(a_, -1, first), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, b_, 0, Key("A00003")).status, 84);
  EXPECT_EQ(Unlock(a_, -2), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, b_, 0, Key("A00003")).status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, b_, 0, Key("A00002")).status, 0);
  EXPECT_EQ(Unlock(a_, 5), 6);  // no such unlock
}

TEST_P(RecordLocksTest, DeleteAndCloseRelease) {
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, a_, 0, Key("A00003")).status, 0);
  ASSERT_EQ(Delete(a_), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, a_, 0, Key("A00001")).status, 0);
  // One lock of each kind is requested before the close, and b_ then tries both records.
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, a_, 0, Key("A00002")).status, 0);
  ASSERT_EQ(Close(a_), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, b_, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, b_, 0, Key("A00002")).status, 0);
}

TEST_P(RecordLocksTest, BiasesGoWithEveryRetrievalAndStep) {
  // Key only (+50) with a lock, get direct, and the steps take a lock; other codes answer 1.
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasKeyOnly + rmcall::kBiasMultipleNoWait, a_, 0,
                Key("A00001"))
                .status,
            0);
  const uint32_t first = Position(a_);
  Got direct;
  direct.data.assign(kHistLength, 0);
  // Get direct takes the wanted position from the first four bytes of the record buffer, lowest
  // first. a_ is still on A00001, which it has locked, so b_ is refused.
  for (int i = 0; i < 4; ++i) direct.data[i] = static_cast<uint8_t>(Position(a_) >> (8 * i));
  int16_t length = kHistLength;
  std::string key(64, ' ');
  EXPECT_EQ(
      Call(rmcall::kOpGetDirect + rmcall::kBiasMultipleNoWait, b_, direct.data, length, key, 0),
      84);
  EXPECT_EQ(Get(rmcall::kOpStepLast + rmcall::kBiasSingleNoWait, b_, 0).status, 0);  // step last
  // Moves b_ from A00003 back to A00002 and locks it, which sets up the refusal of a_'s step next.
  EXPECT_EQ(Get(rmcall::kOpStepPrevious + rmcall::kBiasMultipleNoWait, b_, 0).status,
            0);  // step previous
  EXPECT_EQ(Get(rmcall::kOpStepNext + rmcall::kBiasSingleNoWait, a_, 0).status,
            84);  // step next from A00001: b's A00002
  // A bias on an operation that takes none must make the whole code invalid, not be dropped and
  // the bare operation run. 505 and 1023 are refused likewise.
  for (int op : {2 + rmcall::kBiasSingleNoWait, 22 + rmcall::kBiasSingleWait,
                 26 + rmcall::kBiasMultipleWait, 28 + rmcall::kBiasSingleNoWait, 500 + 5, 1023}) {
    EXPECT_EQ(Get(static_cast<int16_t>(op), a_, 0).status, 1) << op;
  }
  EXPECT_EQ(Unlock(a_, -1, first), 0);
}

TEST_P(RecordLocksTest, ExclusiveAndReadOnlyOpens) {
  Block exclusive{};
  // Mode -4 asks for exclusive use and -2 for read only. One other open handle is enough to refuse
  // -4, even in the same process, so both are closed before the next try.
  EXPECT_EQ(Open("locks.dat", exclusive, -4), 85);  // a_ and b_ have it open
  ASSERT_EQ(Close(a_), 0);
  ASSERT_EQ(Close(b_), 0);
  ASSERT_EQ(Open("locks.dat", exclusive, -4), 0);
  Block other{};
  EXPECT_EQ(Open("locks.dat", other, 0), 85);
  // An exclusive holder keeps out even a handle that would only read.
  EXPECT_EQ(Open("locks.dat", other, -2), 85);
  ASSERT_EQ(Close(exclusive), 0);

  ASSERT_EQ(Open("locks.dat", other, -2), 0);
  EXPECT_EQ(Insert(other, HistRecord("B00001")), 46);
  // Gives the handle a current record, so the 46 from update and delete comes from the open mode
  // and not from a missing position.
  ASSERT_EQ(Get(rmcall::kOpGetFirst, other, 0).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, other, HistRecord("A00001", "x")), 46);
  EXPECT_EQ(Write(rmcall::kOpDelete, other, HistRecord("A00001")), 46);
}

// Parameterized cases run only through an instantiation; this one runs each of them on both
// stores.
INSTANTIATE_ON_BOTH_STORES(RecordLocksTest);

}  // namespace
}  // namespace recmgr::testing
