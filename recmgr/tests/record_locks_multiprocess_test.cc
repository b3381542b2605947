// Record locks between processes through BTRV: helper programs hold locks of their own.
#include <gtest/gtest.h>

#include "recmgr/testing/descriptor_builder.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {
namespace {

class LocksBetweenProcesses : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Committed: the others see the records.
    ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("shared.dat", {"A00001", "A00002", "A00003"}));
  }

  static std::string Helper() { return BTRV_PEER_PATH; }
  std::string OpenCommand() const { return "open " + Path("shared.dat"); }
};

TEST_P(LocksBetweenProcesses, HeldRecordRefusesLocksAndWritesButNotReads) {
  PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask(OpenCommand()), "0");
  ASSERT_EQ(peer.Ask("get 205 A00002"), "0 T1");

  Block mine{};
  ASSERT_EQ(Open("shared.dat", mine), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00002")).status,
            84);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, mine, 0, Key("A00002")).status,
            84);
  const Got plain = Get(rmcall::kOpGetEqual, mine, 0, Key("A00002"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(IdOf(plain.data), "A00002");
  EXPECT_EQ(Write(rmcall::kOpUpdate, mine, HistRecord("A00002", "mine")), 84);
  EXPECT_EQ(Write(rmcall::kOpDelete, mine, HistRecord("A00002")), 84);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00003")).status, 0);
  EXPECT_EQ(peer.Ask("get 405 A00003"), "84");

  ASSERT_EQ(peer.Ask("unlock 0"), "0");
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00002")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, mine, HistRecord("A00002", "mine")), 0);
}

TEST_P(LocksBetweenProcesses, WaitIsGrantedWhenTheHolderLetsGoAndSeesItsUpdate) {
  PeerProcess holder(Helper());
  PeerProcess waiter(Helper());
  ASSERT_EQ(holder.Ask(OpenCommand()), "0");
  ASSERT_EQ(waiter.Ask(OpenCommand()), "0");
  ASSERT_EQ(holder.Ask("get 405 A00001"), "0 T1");  // a multiple lock outlives the update
  ASSERT_EQ(holder.Ask("update changed"), "0");
  waiter.Send("get 105 A00001");
  ASSERT_EQ(waiter.Read(), "waiting");
  ASSERT_EQ(holder.Ask("unlock -2"), "0");
  EXPECT_EQ(waiter.Read(), "0 changed");
}

TEST_P(LocksBetweenProcesses, WaitIsGrantedWhenTheHolderIsKilled) {
  PeerProcess holder(Helper());
  PeerProcess waiter(Helper());
  ASSERT_EQ(holder.Ask(OpenCommand()), "0");
  ASSERT_EQ(waiter.Ask(OpenCommand()), "0");
  ASSERT_EQ(holder.Ask("get 205 A00003"), "0 T1");
  waiter.Send("get 305 A00003");
  ASSERT_EQ(waiter.Read(), "waiting");
  holder.Kill();
  EXPECT_EQ(waiter.Read(), "0 T1");
  Block mine{};
  ASSERT_EQ(Open("shared.dat", mine), 0);
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00003")).status,
            84);  // the waiter holds it now
}

// A waiting single-lock request lets go of the handle's single lock before it waits: each of
// two processes waiting for the record the other holds would otherwise wait forever.
TEST_P(LocksBetweenProcesses, WaitingSingleLockLetsGoOfThePreviousOneFirst) {
  Block mine{};
  ASSERT_EQ(Open("shared.dat", mine), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00001")).status, 0);
  PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask(OpenCommand()), "0");
  ASSERT_EQ(peer.Ask("get 205 A00002"), "0 T1");
  peer.Send("get 105 A00001");
  ASSERT_EQ(peer.Read(), "waiting");
  WaitUntilWaitingForRecordLock(peer, Path("shared.dat"));
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, mine, 0, Key("A00002")).status,
            0);                    // the peer let go of it
  EXPECT_EQ(peer.Read(), "0 T1");  // and gets ours, which taking A00002 let go
}

// An extended read with a lock bias reads on from the file as committed now, not from a read
// left open by an earlier call.
TEST_P(LocksBetweenProcesses, LockingExtendedReadSeesWhatAnotherProcessCommitted) {
  Block mine{};
  ASSERT_EQ(Open("shared.dat", mine), 0);
  ASSERT_EQ(Get(rmcall::kOpGetFirst, mine, 0).status,
            0);  // get first: the read may stay open for what follows
  PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask(OpenCommand()), "0");
  ASSERT_EQ(peer.Ask("get 5 A00002"), "0 T1");
  ASSERT_EQ(peer.Ask("update theirs"), "0");

  Bytes data(1024, 0);
  const Bytes descriptor = DescriptorBuilder(1, 0).Field(6, 6).Build();
  std::copy(descriptor.begin(), descriptor.end(), data.begin());
  auto length = static_cast<int16_t>(data.size());
  std::string key(64, ' ');
  ASSERT_EQ(
      Call(rmcall::kOpGetNextExtended + rmcall::kBiasSingleNoWait, mine, data, length, key, 0),
      0);                 // get next extended, locking
  ASSERT_EQ(data[0], 1);  // one record: length, position, then the field
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 14), "theirs");
  EXPECT_EQ(peer.Ask("get 205 A00002"), "84");
}

TEST_P(LocksBetweenProcesses, ExclusiveOpenHoldsOthersOut) {
  Block exclusive{};
  ASSERT_EQ(Open("shared.dat", exclusive, -4), 0);
  PeerProcess peer(Helper());
  EXPECT_EQ(peer.Ask(OpenCommand()), "85");
  ASSERT_EQ(Close(exclusive), 0);
  EXPECT_EQ(peer.Ask(OpenCommand()), "0");
  EXPECT_EQ(Open("shared.dat", exclusive, -4), 85);
}

TEST_P(LocksBetweenProcesses, LayoutChangeWaitsForTheOtherProcessToClose) {
  PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask(OpenCommand()), "0");
  Block mine{};
  ASSERT_EQ(Open("shared.dat", mine), 0);
  const auto addIndex = [&] {
    Bytes entry = KeyEntry(7, 30, 0x0003);
    auto length = static_cast<int16_t>(entry.size());
    std::string key;
    return Call(rmcall::kOpAddIndex, mine, entry, length, key, 0);
  };
  EXPECT_EQ(addIndex(), 85);  // its statements would go on writing the old columns
  ASSERT_EQ(peer.Ask("close"), "0");
  EXPECT_EQ(addIndex(), 0);
  EXPECT_EQ(peer.Ask(OpenCommand()), "0");
  EXPECT_EQ(peer.Ask("get 205 A00001"), "0 T1");
}

INSTANTIATE_ON_BOTH_STORES(LocksBetweenProcesses);

}  // namespace
}  // namespace recmgr::testing
