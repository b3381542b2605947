// What one process writes and another reads, locks or replaces, through BTRV: a helper program
// is the other process.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>

#include "recmgr/local/sqlite.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/file_layout.h"
#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {
namespace {

std::string Text1(const Got& got) {
  std::string text(got.data.begin() + 6, got.data.begin() + 36);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

template <class Fixture>
class SharedWithAPeer : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // Committed: the peer sees the records.
    ASSERT_NO_FATAL_FAILURE(this->CreateHistoryFile("shared.dat", {"A00001", "A00002", "A00003"}));
    // Started once the store is chosen: it inherits the server's password file.
    peer_.emplace(BTRV_PEER_PATH);
    ASSERT_EQ(peer_->Ask("open " + this->Path("shared.dat")), "0");
  }
  void TearDown() override {
    peer_.reset();  // gone before its files are
    Fixture::TearDown();
  }

  // Begin (19), end (20) or abort (21) of a transaction.
  static int16_t Transaction(int16_t op) {
    Block none{};
    return Fixture::Service(op, none);
  }

  std::optional<PeerProcess> peer_;
};

class WritesBetweenProcesses : public SharedWithAPeer<StoreFixture> {};
// SQLite's own locks and the local file's deferred-index marker.
class LocalWritesBetweenProcesses : public SharedWithAPeer<EngineFixture> {};

TEST_P(WritesBetweenProcesses, WaiterGrantedByAnUpdateReadsTheUpdatedRecord) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00001")).status, 0);
  peer_->Send("get 105 A00001");
  ASSERT_EQ(peer_->Read(), "waiting");
  // A large open group makes the commit slow: a lock let go before it would be seen at once.
  for (int i = 0; i < 990; ++i) {
    const std::string id = "B" + std::to_string(10000 + i);
    ASSERT_EQ(Insert(pos, HistRecord(id, std::string(30, 'x'), std::string(30, 'y'))), 0);
  }
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "mine")),
            0);  // lets go of the single lock
  EXPECT_EQ(peer_->Read(), "0 mine");
}

TEST_P(WritesBetweenProcesses, LocksGivenUpInsideATransactionAreHeldUntilItEnds) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Transaction(rmcall::kOpBeginTran), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "mine")), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00002")).status,
            0);  // the handle locks on meanwhile
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "84");
  peer_->Send("get 105 A00002");
  ASSERT_EQ(peer_->Read(), "waiting");
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00002", "ours")), 0);
  ASSERT_EQ(Transaction(rmcall::kOpEndTran), 0);
  EXPECT_EQ(peer_->Read(), "0 ours");  // granted only once the change was committed
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 mine");
}

TEST_P(WritesBetweenProcesses, LockGivenUpInsideAnAbortedTransactionGoesWithTheAbort) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Transaction(rmcall::kOpBeginTran), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00003")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpDelete, pos, HistRecord("A00003")), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00003"), "84");
  ASSERT_EQ(Transaction(rmcall::kOpAbortTran), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00003"), "0 T1");
}

TEST_P(WritesBetweenProcesses, WritesOfARecordAnotherProcessDeletedMeanwhileAnswer8) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  for (const int16_t op : {int16_t{3}, int16_t{4}}) {
    const std::string id = op == 3 ? "A00002" : "A00003";
    // A peer of its own each time, whose flusher commits its group as soon as it is due.
    PeerProcess peer(BTRV_PEER_PATH);
    ASSERT_EQ(peer.Ask("open " + Path("shared.dat")), "0");
    ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(id)).status, 0);
    ASSERT_EQ(peer.Ask("get 5 " + id), "0 T1");
    // Not yet committed: the peer's group holds the write lock until its flusher commits it.
    ASSERT_EQ(peer.Ask("delete"), "0");
    EXPECT_EQ(Write(op, pos, HistRecord(id, "mine")), 8) << op;
    EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(id)).status, 4) << op;  // nothing written back
    ASSERT_EQ(Close(pos), 0);  // commits the group the write opened: the next peer need not wait
    ASSERT_EQ(Open("shared.dat", pos), 0);
  }
}

TEST_P(WritesBetweenProcesses, CreateRefusesAFileOpenInAnotherProcess) {
  EXPECT_EQ(Create("shared.dat", HistoryDefinition()), 85);
  // The peer's file is still the one in place: what it writes is kept.
  ASSERT_EQ(peer_->Ask("get 5 A00001"), "0 T1");
  ASSERT_EQ(peer_->Ask("update kept"), "0");
  ASSERT_EQ(peer_->Ask("close"), "0");
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  const Got got = Get(rmcall::kOpGetEqual, pos, 0, Key("A00001"));
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(Text1(got), "kept");
  ASSERT_EQ(Close(pos), 0);
  EXPECT_EQ(Create("shared.dat", HistoryDefinition()), 0);  // open nowhere now
}

// A create may replace a file that another process is just opening: after it looked the file
// up, before it took its lock. That open goes on with the new file, not the one no longer there.
TEST_F(LocalWritesBetweenProcesses, OpenOfAFileReplacedWhileItWasOpenedTakesTheNewFile) {
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("other.dat", {"A00001"}));
  // A connection that keeps the file to itself stops the peer's open inside its first read.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path("other.dat").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  Connection blocker(raw);
  ASSERT_EQ(Execute(raw, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE"), SQLITE_OK);
  PeerProcess opener(BTRV_PEER_PATH);
  opener.Send("open " + Path("other.dat"));
  opener.WaitUntilBlockedIn(PeerProcess::SleepCalls());  // SQLite's busy wait

  EXPECT_EQ(Create("other.dat", HistoryDefinition()), 0);
  blocker.reset();
  EXPECT_EQ(opener.Read(), "0");
  EXPECT_EQ(opener.Ask("get 5 A00001"), "4");  // the new file is empty
}

TEST_P(WritesBetweenProcesses, LockedReadReturnsTheRecordAsCommittedNow) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Get(rmcall::kOpGetFirst, pos, 0).status,
            0);  // get first: the read may stay open for get next
  ASSERT_EQ(peer_->Ask("get 5 A00002"), "0 T1");
  ASSERT_EQ(peer_->Ask("update theirs"), "0");
  ASSERT_EQ(peer_->Ask("close"), "0");  // committed

  const Got locked = Get(rmcall::kOpGetNext + rmcall::kBiasSingleNoWait, pos, 0);
  ASSERT_EQ(locked.status, 0);
  EXPECT_EQ(IdOf(locked.data), "A00002");
  EXPECT_EQ(Text1(locked), "theirs");
}

// A write by a handle that holds no lock on the record is committed before the call returns
// while another process has the file open: that process may lock the record next, and is then
// granted it as committed.
TEST_P(WritesBetweenProcesses, UnlockedWriteIsCommittedBeforeAnotherProcessCanLockTheRecord) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(peer_->Ask("get 5 A00001"), "0 T1");
  ASSERT_EQ(peer_->Ask("update theirs"), "0");
  const Got updated = Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00001"));
  ASSERT_EQ(updated.status, 0);
  EXPECT_EQ(Text1(updated), "theirs");

  ASSERT_EQ(peer_->Ask("get 5 A00002"), "0 T1");
  ASSERT_EQ(peer_->Ask("delete"), "0");
  EXPECT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, pos, 0, Key("A00002")).status, 4);
}

// Inside a transaction such a write cannot be committed at once: the record stays locked until
// the transaction ends, as does one the handle held a multiple lock on and unlocked meanwhile.
TEST_P(WritesBetweenProcesses, RecordsWrittenInATransactionStayLockedUntilItEnds) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  ASSERT_EQ(Transaction(rmcall::kOpBeginTran), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "mine")), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "84");

  ASSERT_EQ(Get(rmcall::kOpGetEqual + rmcall::kBiasMultipleNoWait, pos, 0, Key("A00002")).status,
            0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00002", "ours")), 0);
  Got position = Get(rmcall::kOpGetPosition, pos, 0);
  ASSERT_EQ(position.status, 0);
  int16_t length = 4;
  std::string key;
  ASSERT_EQ(Call(rmcall::kOpUnlock, pos, position.data, length, key, -1),
            0);  // unlock that multiple lock
  EXPECT_EQ(peer_->Ask("get 205 A00002"), "84");

  ASSERT_EQ(Transaction(rmcall::kOpEndTran), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 mine");
  EXPECT_EQ(peer_->Ask("get 205 A00002"), "0 ours");
}

// A writer that passed the lock test and then waited for the file's write lock tests again once
// it holds it: another process may have locked the record meanwhile.
TEST_P(WritesBetweenProcesses, RecordLockedWhileTheWriterWaitedForTheWriteLockRefusesTheWrite) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  int inserted = 0;
  for (const std::string write : {"update theirs", "delete"}) {
    SCOPED_TRACE(write);
    // This process holds the write lock: a transaction's group stays open until its end.
    ASSERT_EQ(Transaction(rmcall::kOpBeginTran), 0);
    ASSERT_EQ(Insert(pos, HistRecord("B0000" + std::to_string(++inserted))), 0);
    ASSERT_EQ(peer_->Ask("get 5 A00003"), "0 T1");
    peer_->Send(write);
    WaitUntilWaitingForWriteLock(*peer_, Path("shared.dat"));
    PeerProcess locker(BTRV_PEER_PATH);
    ASSERT_EQ(locker.Ask("open " + Path("shared.dat")), "0");
    ASSERT_EQ(locker.Ask("get 205 A00003"), "0 T1");
    ASSERT_EQ(Transaction(rmcall::kOpEndTran), 0);
    EXPECT_EQ(peer_->Read(), "84");
    const Got kept = Get(rmcall::kOpGetEqual, pos, 0, Key("A00003"));
    ASSERT_EQ(kept.status, 0);
    EXPECT_EQ(Text1(kept), "T1");
  }
}

// A write that fails inside a transaction changed nothing, so it keeps nothing locked: an
// unlocked record is free at once, and a single lock the handle held goes with its unlock.
TEST_P(WritesBetweenProcesses, FailedWriteInATransactionKeepsNoLockOnTheRecord) {
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  for (const int16_t bias : {int16_t{0}, int16_t{200}}) {
    SCOPED_TRACE(bias);
    ASSERT_EQ(Transaction(rmcall::kOpBeginTran), 0);
    ASSERT_EQ(Get(rmcall::kOpGetEqual + bias, pos, 0, Key("A00001")).status, 0);
    EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00002", "dup")),
              5);  // duplicate key: nothing written
    if (bias != 0) {
      EXPECT_EQ(peer_->Ask("get 205 A00001"), "84");  // the single lock itself still holds
      Bytes none;
      int16_t length = 0;
      std::string key;
      ASSERT_EQ(Call(rmcall::kOpUnlock, pos, none, length, key, 0), 0);  // unlock the single lock
    }
    EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 T1");
    ASSERT_EQ(Transaction(rmcall::kOpEndTran), 0);
    ASSERT_EQ(peer_->Ask("unlock 0"), "0");
  }
}

// A process that opens the file after an unlocked update, while no other process had it open,
// locks the record as committed: the update is in it.
TEST_P(WritesBetweenProcesses, ProcessOpeningAfterAnUnlockedUpdateLocksTheUpdatedRecord) {
  ASSERT_EQ(peer_->Ask("close"), "0");
  Block pos{};
  ASSERT_EQ(Open("shared.dat", pos), 0);
  for (const std::string id : {"A00001", "A00002"}) {
    ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key(id)).status, 0);
    const bool update = id == "A00001";
    ASSERT_EQ(Write(update ? 3 : 4, pos, HistRecord(id, "mine")), 0);
    PeerProcess late(BTRV_PEER_PATH);
    ASSERT_EQ(late.Ask("open " + Path("shared.dat")), "0");
    EXPECT_EQ(late.Ask("get 205 " + id), update ? "0 mine" : "4") << id;
  }
}

// A load that puts indexes off ends at its next group once another process has the file open,
// so that the other process's reads through those keys use their indexes.
TEST_F(LocalWritesBetweenProcesses, AnotherProcessOpeningDuringALoadEndsIt) {
  ASSERT_EQ(Create("load.dat", HistoryDefinition()), 0);
  Block pos{};
  ASSERT_EQ(Open("load.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("A00001", "one")), 0);
  ASSERT_EQ(Insert(pos, HistRecord("A00002", "two")), 0);
  // An unlocked update commits the group at once, the load goes on.
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
  ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "uno")), 0);
  ASSERT_EQ(ReadCommittedLayout(Path("load.dat")).deferred, "1 2 3 4");

  // The peer opens the file while the load has it: it leaves the build to the load, which is
  // alive, and reads the committed records.
  ASSERT_EQ(peer_->Ask("open " + Path("load.dat")), "0");
  EXPECT_EQ(peer_->Ask("get 5 A00002"), "0 two");
  EXPECT_EQ(ReadCommittedLayout(Path("load.dat")).deferred, "1 2 3 4");

  ASSERT_EQ(Insert(pos, HistRecord("A00003", "three")), 0);  // the next group ends the load
  const CommittedLayout layout = ReadCommittedLayout(Path("load.dat"));
  EXPECT_EQ(layout.indexes, kAllHistoryIndexes);
  EXPECT_EQ(layout.deferred, "");
  ASSERT_EQ(Close(pos), 0);
  EXPECT_EQ(peer_->Ask("close"), "0");
}

INSTANTIATE_ON_BOTH_STORES(WritesBetweenProcesses);

}  // namespace
}  // namespace recmgr::testing
