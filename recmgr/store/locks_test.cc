/*
 * Checks the rules of HandleLocks among handles of a single process, over the kernel lock space of
 * a file name in a temporary directory. The tests open several handles on that name, lock through
 * one and watch through another with LockedByOther. The handles share one process-wide table,
 * which answers for positions held by a sibling; a position without an entry there is probed in
 * the lock space. The last test covers a place where no lock file can be made.
 */
#include "recmgr/store/locks.h"
#include "recmgr/local/kernel_lock_space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recmgr/testing/temp_dir.h"

namespace recmgr {
namespace {

namespace fs = std::filesystem;

class LocksTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string db_ = dir_.File("FILE.DAT");
};

constexpr LockWait kNoWait{false, std::nullopt};
// No bound is set, so this suits only a lock that is free, the handle's own, or held by a sibling
// handle; otherwise the test could hang.
constexpr LockWait kWait{true, std::nullopt};

TEST_F(LocksTest, TwoHandlesOfOneProcessConflict) {
  HandleLocks a, b;
  ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
  ASSERT_EQ(b.Open(KernelLockSpace(db_), false), kStatusOk);
  EXPECT_TRUE(fs::exists(db_ + "-lck"));
  EXPECT_FALSE(fs::exists(db_));  // the database file itself is never opened

  EXPECT_EQ(a.Lock(5, LockKind::kSingle, kNoWait), kStatusOk);
  // Holds(5) is already true, so Lock skips both table and holder, and as the previous single lock
  // is also 5 nothing is released.
  EXPECT_EQ(a.Lock(5, LockKind::kSingle, kWait), kStatusOk);  // the own lock again
  EXPECT_EQ(b.Lock(5, LockKind::kSingle, kNoWait), kStatusRecordLocked);
  // The table names the other handle as holder, so 78 comes back before any wait starts in the
  // kernel.
  EXPECT_EQ(b.Lock(5, LockKind::kMultiple, kWait), kStatusDeadlock);  // would never be granted
  EXPECT_TRUE(b.LockedByOther(5));
  EXPECT_FALSE(a.LockedByOther(5));
  EXPECT_FALSE(b.LockedByOther(6));

  a.UnlockSingle();
  EXPECT_FALSE(b.LockedByOther(5));
  EXPECT_EQ(b.Lock(5, LockKind::kSingle, kWait), kStatusOk);
  EXPECT_TRUE(a.LockedByOther(5));
}

TEST_F(LocksTest, SingleLockMovesAndGoesWithItsRecord) {
  HandleLocks a, b;
  ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
  ASSERT_EQ(b.Open(KernelLockSpace(db_), false), kStatusOk);
  ASSERT_EQ(a.Lock(5, LockKind::kSingle, kNoWait), kStatusOk);
  // Lock takes 6 before it gives up 5, so a refused request would have left the lock on 5 in
  // place.
  ASSERT_EQ(a.Lock(6, LockKind::kSingle, kNoWait), kStatusOk);  // replaces the lock on 5
  EXPECT_FALSE(b.LockedByOther(5));
  EXPECT_TRUE(b.LockedByOther(6));
  EXPECT_EQ(a.single(), 6u);

  a.ReleaseSingleOn(7);  // an update of another record keeps it
  EXPECT_TRUE(b.LockedByOther(6));
  a.ReleaseSingleOn(6);
  EXPECT_FALSE(b.LockedByOther(6));
  EXPECT_FALSE(a.single());
}

TEST_F(LocksTest, MultipleLocksReleasedOneByOneOrAll) {
  HandleLocks a, b;
  ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
  ASSERT_EQ(b.Open(KernelLockSpace(db_), false), kStatusOk);
  for (uint32_t p : {1u, 2u, 3u}) ASSERT_EQ(a.Lock(p, LockKind::kMultiple, kNoWait), kStatusOk);
  // The handle already holds 3, so this only records a second reason to keep it, without asking
  // the holder again.
  ASSERT_EQ(a.Lock(3, LockKind::kSingle, kNoWait), kStatusOk);  // one byte, held twice
  a.UnlockMultiple(1);
  EXPECT_FALSE(b.LockedByOther(1));
  EXPECT_TRUE(b.LockedByOther(2));
  // ReleaseIfUnused still finds 3 among the multiple locks and leaves both the slot and the table
  // entry alone.
  a.UnlockSingle();
  EXPECT_TRUE(b.LockedByOther(3));  // still held as a multiple lock
  a.UnlockAllMultiple();
  for (uint32_t p : {1u, 2u, 3u}) EXPECT_FALSE(b.LockedByOther(p)) << p;
  EXPECT_EQ(b.Lock(3, LockKind::kMultiple, kNoWait), kStatusOk);
}

TEST_F(LocksTest, CloseAndDestructionReleaseEverything) {
  HandleLocks b;
  ASSERT_EQ(b.Open(KernelLockSpace(db_), false), kStatusOk);
  {
    // The inner scope lets the destructor release the lock on 3, while 1 and 2 go through an
    // explicit Close.
    HandleLocks a;
    ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
    ASSERT_EQ(a.Lock(1, LockKind::kSingle, kNoWait), kStatusOk);
    ASSERT_EQ(a.Lock(2, LockKind::kMultiple, kNoWait), kStatusOk);
    a.Close();
    EXPECT_FALSE(b.LockedByOther(1));
    EXPECT_FALSE(b.LockedByOther(2));
    ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
    ASSERT_EQ(a.Lock(3, LockKind::kMultiple, kNoWait), kStatusOk);
    EXPECT_TRUE(b.LockedByOther(3));
  }
  EXPECT_FALSE(b.LockedByOther(3));
  EXPECT_EQ(b.Lock(3, LockKind::kSingle, kNoWait), kStatusOk);
}

TEST_F(LocksTest, ExclusiveOpenExcludesEveryOtherHandle) {
  HandleLocks a, b, c;
  ASSERT_EQ(a.Open(KernelLockSpace(db_), false), kStatusOk);
  EXPECT_EQ(b.Open(KernelLockSpace(db_), true), kStatusFileInUse);
  // An Open that is refused the marker drops its holder again, so the handle does not count as
  // open.
  EXPECT_FALSE(b.IsOpen());
  a.Close();
  ASSERT_EQ(b.Open(KernelLockSpace(db_), true), kStatusOk);
  EXPECT_EQ(c.Open(KernelLockSpace(db_), false), kStatusFileInUse);
  EXPECT_EQ(c.Open(KernelLockSpace(db_), true), kStatusFileInUse);
  b.Close();
  EXPECT_EQ(c.Open(KernelLockSpace(db_), false), kStatusOk);
}

TEST_F(LocksTest, ReadOnlyPlaceWithoutLockFileStillOpens) {
  // A directory that does not exist stands for one where no lock file can be made.
  HandleLocks a;
  const std::string nowhere = (dir_.path() / "missing" / "FILE.DAT").string();
  // NewHolder succeeds here without giving a holder, which Open accepts for a shared open only.
  EXPECT_EQ(a.Open(KernelLockSpace(nowhere), false), kStatusOk);
  // Without a holder, Lock answers 2 before it touches the table, which was not set up either.
  EXPECT_EQ(a.Lock(1, LockKind::kSingle, kNoWait), kStatusIoError);
  EXPECT_FALSE(a.LockedByOther(1));
  // Open closes the handle first, so using it again is fine; an exclusive open is refused because
  // there is no marker to keep others out.
  EXPECT_EQ(a.Open(KernelLockSpace(nowhere), true), kStatusAccessDenied);
}

}  // namespace
}  // namespace recmgr
