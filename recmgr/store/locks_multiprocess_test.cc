// Record locks between processes: a helper program holds the locks of its own handle.
#include <gtest/gtest.h>

#include <string>

#include "recmgr/store/locks.h"
#include "recmgr/store/stores.h"
#include "recmgr/testing/history_file.h"
#include "recmgr/testing/peer_process.h"
#include "recmgr/testing/store_kind.h"
#include "recmgr/testing/temp_dir.h"

namespace recmgr {
namespace {

constexpr LockWait kNoWait{false, std::nullopt};

class LocksAcrossProcesses : public ::testing::TestWithParam<testing::StoreKind> {
 protected:
  // A local file's locks need no file; a server file's need its tables on the server.
  void SetUp() override {
    // The store is chosen first, because LockSpaceOf(db_) and the file made below are meant for
    // that store.
    testing::UseStore(GetParam());
    // A skip or fatal failure inside UseStore ends only that function, so SetUp has to look for it
    // before it goes on to make a server file.
    if (IsSkipped() || HasFatalFailure() || GetParam() == testing::StoreKind::kLocal) return;
    testing::MakeServerFile(db_, testing::HistoryDefinition());
  }
  void TearDown() override {
    testing::DropServerFilesUnder(dir_.path());
    testing::UseStore(testing::StoreKind::kLocal);
  }

  static std::string Helper() { return LOCK_PEER_PATH; }
  std::shared_ptr<const LockSpace> Space() const { return LockSpaceOf(db_); }

  testing::TempDir dir_;
  std::string db_ = dir_.File("FILE.DAT");
};

TEST_P(LocksAcrossProcesses, NoWaitRefusedWhileTheOtherHolds) {
  testing::PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask("open " + db_ + " 0"), "0");
  ASSERT_EQ(peer.Ask("lock 7 single nowait"), "0");
  HandleLocks mine;
  ASSERT_EQ(mine.Open(Space(), false), kStatusOk);
  EXPECT_EQ(mine.Lock(7, LockKind::kSingle, kNoWait), kStatusRecordLocked);
  // The kind makes no difference to a refusal: Lock asks the holder for the same exclusive slot
  // and looks at the kind only once that is granted.
  EXPECT_EQ(mine.Lock(7, LockKind::kMultiple, kNoWait), kStatusRecordLocked);
  // This process's table has no entry for 7, as both requests failed, so the answer comes from the
  // holder's probe of the lock space.
  EXPECT_TRUE(mine.LockedByOther(7));
  EXPECT_EQ(mine.Lock(8, LockKind::kSingle, kNoWait), kStatusOk);
  EXPECT_EQ(peer.Ask("lock 8 multi nowait"), "84");
  EXPECT_EQ(peer.Ask("locked 8"), "1");
  // A bounded wait runs out with 78.
  peer.Send("lock 8 single 30");
  // The request answers twice, first that it waits and then its status, so both lines must be read
  // in this order.
  EXPECT_EQ(peer.Read(), "waiting");
  EXPECT_EQ(peer.Read(), "78");
}

TEST_P(LocksAcrossProcesses, WaitGrantedWhenTheHolderUnlocks) {
  HandleLocks mine;
  ASSERT_EQ(mine.Open(Space(), false), kStatusOk);
  ASSERT_EQ(mine.Lock(3, LockKind::kSingle, kNoWait), kStatusOk);
  testing::PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask("open " + db_ + " 0"), "0");
  peer.Send("lock 3 single wait");
  ASSERT_EQ(peer.Read(), "waiting");
  // Unlocking only after the peer has said it waits keeps the request from simply finding the
  // record free.
  mine.UnlockSingle();
  EXPECT_EQ(peer.Read(), "0");  // granted once free
  EXPECT_TRUE(mine.LockedByOther(3));
}

TEST_P(LocksAcrossProcesses, WaitGrantedWhenTheHolderIsKilled) {
  testing::PeerProcess holder(Helper());
  testing::PeerProcess waiter(Helper());
  ASSERT_EQ(holder.Ask("open " + db_ + " 0"), "0");
  ASSERT_EQ(waiter.Ask("open " + db_ + " 0"), "0");
  ASSERT_EQ(holder.Ask("lock 4 multi nowait"), "0");
  waiter.Send("lock 4 single wait");
  ASSERT_EQ(waiter.Read(), "waiting");
  // The holder sends no unlock, so its lock on 4 can go only with its process.
  holder.Kill();
  EXPECT_EQ(waiter.Read(), "0");
  HandleLocks mine;
  ASSERT_EQ(mine.Open(Space(), false), kStatusOk);
  // The refusal shows that the waiter really holds 4 now, and that the killed process left nothing
  // behind that confuses a new handle.
  EXPECT_EQ(mine.Lock(4, LockKind::kSingle, kNoWait), kStatusRecordLocked);
}

TEST_P(LocksAcrossProcesses, ExclusiveOpenHoldsBetweenProcesses) {
  testing::PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask("open " + db_ + " 1"), "0");
  HandleLocks mine;
  // The shared open marker meets the peer's exclusive one. The failed Open closes the handle
  // again, so the same object can be opened below.
  EXPECT_EQ(mine.Open(Space(), false), kStatusFileInUse);
  ASSERT_EQ(peer.Ask("close"), "0");
  ASSERT_EQ(mine.Open(Space(), false), kStatusOk);
  EXPECT_EQ(peer.Ask("open " + db_ + " 1"), "85");
}

TEST_P(LocksAcrossProcesses, LayoutChangeNeedsTheOtherProcessesAway) {
  HandleLocks mine, second;
  ASSERT_EQ(mine.Open(Space(), false), kStatusOk);
  ASSERT_EQ(second.Open(Space(), false), kStatusOk);
  // Both handles share one LockTable and its single process marker, so making that marker
  // exclusive meets no other holder.
  EXPECT_EQ(mine.BeginLayoutChange(), kStatusOk);  // handles of this process do not count
  // The marker becomes shared again here; left exclusive, it would hold up the peer's open below
  // until that gave up.
  mine.EndLayoutChange();

  testing::PeerProcess peer(Helper());
  ASSERT_EQ(peer.Ask("open " + db_ + " 0"), "0");
  EXPECT_EQ(mine.BeginLayoutChange(), kStatusFileInUse);
  EXPECT_EQ(peer.Ask("layout-begin"), "85");
  ASSERT_EQ(peer.Ask("close"), "0");

  // The peer's close dropped its process marker along with its table, so the change that was
  // refused above is now granted.
  ASSERT_EQ(mine.BeginLayoutChange(), kStatusOk);
  peer.Send("open " + db_ + " 0");  // waits until the change is over
  mine.EndLayoutChange();
  EXPECT_EQ(peer.Read(), "0");
}

INSTANTIATE_ON_BOTH_STORES(LocksAcrossProcesses);

}  // namespace
}  // namespace recmgr
