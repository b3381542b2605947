// A locked read-modify-write on a server file: the round trips it takes, the write lock waited
// for in the server, and a commit that fails with the lock that goes with it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/server/server_store.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/peer_process.h"

namespace recmgr::testing {
namespace {

constexpr int16_t kLockedGet = rmcall::kOpGetEqual + rmcall::kBiasSingleWait;

// A connection of its own that holds the write lock of the server file at `path` in a
// transaction, until it commits; nothing (and a failure) when it cannot.
std::optional<PgConnection> HoldWriteLockOf(const std::string& path) {
  LinkFile link;
  PgConnection conn;
  if (ReadLinkFile(path, link) != kStatusOk || conn.Connect(link.server) != kStatusOk) {
    ADD_FAILURE() << "cannot reach the server of " << path << ": " << conn.lastError();
    return std::nullopt;
  }
  const PgParam schema[] = {PgParam::Text(link.tableSet)};
  const auto oid = conn.Exec(server_catalog::kSchemaOid, schema).int64(0, 0);
  const PgParam lock[] = {
      PgParam::Int64(OneKeyLock(static_cast<uint32_t>(oid.value_or(0)), kWriteLockKind))};
  if (!oid || conn.Run(server_catalog::kBegin) != kStatusOk ||
      conn.Exec(server_catalog::kTryWriteLock, lock).int64(0, 0) != 1) {
    ADD_FAILURE() << "the write lock of " << path << " was not granted: " << conn.lastError();
    return std::nullopt;
  }
  return conn;
}

class LockedUpdatesOnServer : public ServerFixture {
 protected:
  void SetUp() override {
    StartOnServer({"A00001", "A00002"});
    if (IsSkipped() || HasFatalFailure()) return;
    peer_.emplace(BTRV_PEER_PATH);
    ASSERT_EQ(peer_->Ask("open " + Path("h.dat")), "0");
  }
  void TearDown() override {
    peer_.reset();  // gone before its file is
    ServerFixture::TearDown();
  }

  std::optional<PeerProcess> peer_;
};

// The get; its lock with the read under it; the update with its transaction's begin, its write
// lock, its commit and the lock's release: three round trips, once the statements are
// prepared. The update is committed and the lock gone when the update answers.
TEST_F(LockedUpdatesOnServer, ALockedUpdateTakesThreeRoundTripsAndLetsGoOfItsLock) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "round " + std::to_string(round);
    const uint64_t before = ServerRoundTrips();
    ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
    ASSERT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", text)), 0);
    const uint64_t trips = ServerRoundTrips() - before;
    if (round > 1) {
      EXPECT_LE(trips, 3u);
    }
    EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 " + text);
    ASSERT_EQ(peer_->Ask("unlock 0"), "0");
  }
}

// An update sent with its commit that touches no row (here: a duplicate key value) commits
// nothing and answers as ever, and its lock stays; a delete goes with its commit and lets go of
// the lock.
TEST_F(LockedUpdatesOnServer, AChangeThatTouchesNoRowKeepsItsLockAndADeleteLetsGo) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00002", "dup")), 5);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "84");
  EXPECT_EQ(peer_->Ask("get 5 A00002"), "0 T1");
  EXPECT_EQ(Write(rmcall::kOpDelete, pos, HistRecord("A00001")), 0);
  EXPECT_EQ(peer_->Ask("get 5 A00001"), "4");
  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00002")).status, 0);
  EXPECT_EQ(Close(pos), 0);
}

// An update the server refuses, sent with its commit, answers the refusal and leaves nothing
// behind: nothing was committed, its group held nothing else, and the handle keeps its lock;
// the next update goes through and the file closes cleanly.
TEST_F(LockedUpdatesOnServer, AnUpdateTheServerRefusesLeavesTheFileWriting) {
  ASSERT_TRUE(ExecuteOnFile(Path("h.dat"),
                            "ALTER TABLE {records} ADD CONSTRAINT refuse CHECK (length(data) < 0)"
                            " NOT VALID"));
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "refused")), 2);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "84");
  ASSERT_TRUE(ExecuteOnFile(Path("h.dat"), "ALTER TABLE {records} DROP CONSTRAINT refuse"));
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "taken")), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 taken");
  EXPECT_EQ(Close(pos), 0);
}

// A write lock held elsewhere is waited for in the server, up to the bound, then 85; the group
// that met it is over (nothing of it was written), so the next write waits for the lock again
// and goes through once it is free.
TEST_F(LockedUpdatesOnServer, AWriteLockHeldElsewhereIsWaitedForThen85) {
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
  std::optional<PgConnection> holder = HoldWriteLockOf(Path("h.dat"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "first")), 85);
  EXPECT_EQ(peer_->Ask("get 5 A00001"), "0 T1");

  int16_t retried = -1;
  std::thread retry([&] { retried = Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "then")); });
  WaitUntilWaitingForWriteLock(*peer_, Path("h.dat"));
  ASSERT_EQ(holder->Run("COMMIT"), kStatusOk);
  retry.join();
  EXPECT_EQ(retried, 0);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 then");  // committed, and the lock let go
  EXPECT_EQ(Close(pos), 0);
}

// A COMMIT that fails, sent with the release of the record's lock: the update answers the
// failure, the lock goes all the same, nothing of the update is there, and the session serves on.
TEST_F(LockedUpdatesOnServer, ACommitThatFailsAnswers2AndStillLetsGoOfTheLock) {
  ASSERT_TRUE(ExecuteOnFile(
      Path("h.dat"),
      "CREATE FUNCTION {schema}.refuse() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
      " CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON {records} DEFERRABLE INITIALLY"
      " DEFERRED FOR EACH ROW EXECUTE FUNCTION {schema}.refuse()"));
  Block pos{};
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "refused")), 2);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 T1");
  ASSERT_EQ(peer_->Ask("unlock 0"), "0");
  EXPECT_EQ(Close(pos), 2);  // the lost write is answered until the file closes

  ASSERT_TRUE(ExecuteOnFile(Path("h.dat"), "DROP TRIGGER refuse ON {records}"));
  ASSERT_EQ(Open("h.dat", pos), 0);
  ASSERT_EQ(Get(kLockedGet, pos, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Write(rmcall::kOpUpdate, pos, HistRecord("A00001", "taken")), 0);
  EXPECT_EQ(peer_->Ask("get 205 A00001"), "0 taken");
  EXPECT_EQ(Close(pos), 0);
}

}  // namespace
}  // namespace recmgr::testing
