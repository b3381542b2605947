/*
 * Lets one test body work on either store: nearly every helper asks LinkOf for the path's link and
 * branches on the answer. With a link, it opens a PostgreSQL connection of its own to the link's
 * server and works on that table set; without one, it opens the path as a SQLite database or
 * watches the peer process. Being outside the record manager's sessions, these connections see
 * committed rows alone. The lock helpers find a file's locks in pg_locks through keys computed
 * from its schema's oid. Many failures are recorded with GoogleTest as well as shown in the return
 * value.
 */
#include "recmgr/testing/store_kind.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "recmgr/check.h"
#include "recmgr/format/definition.h"
#include "recmgr/server/link_file.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/server/server_store.h"
#include "recmgr/store/stores.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

// A connection of its own to the server of `link`, or nothing (with a failure recorded).
std::optional<PgConnection> ConnectTo(const LinkFile& link) {
  PgConnection conn;
  if (conn.Connect(link.server, "histreform-test") != kStatusOk) {
    ADD_FAILURE() << "cannot reach the test server: " << conn.lastError();
    return std::nullopt;
  }
  return conn;
}

// The search goes on after the inserted text, so a `to` that itself contains `from` is not
// replaced again without end. `from` must not be empty, since an empty string is found at every
// position.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

// GoogleTest makes this text part of the case's name, so the two words must differ and hold
// nothing but letters, digits or underscores.
std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kServer ? "server" : "local";
}

void PrintTo(StoreKind kind, std::ostream* out) {
  *out << (kind == StoreKind::kServer ? "server" : "local");
}

void UseStore(StoreKind kind) {
  // Cleared for both kinds, so that a server setting left by an earlier case cannot send a local
  // case's files to the server.
  unsetenv(kServerSettingVariable);
  if (kind == StoreKind::kLocal) return;
  // On a skip or a fatal failure the macro returns from this function alone, with the variable
  // still unset; the caller runs on unless it checks for that.
  RECMGR_TEST_SERVER_OR_SKIP(address);
  setenv(kServerSettingVariable, ServerAddressText(address).c_str(), 1);
}

// Whatever LinkOf finds no link in counts as local; nothing here checks that it is a SQLite
// database.
StoreKind StoreOf(const std::string& path) {
  return LinkOf(path) ? StoreKind::kServer : StoreKind::kLocal;
}

void MakeServerFile(const std::string& path, const std::vector<uint8_t>& definition) {
  RECMGR_TEST_SERVER_OR_SKIP(address);
  FileDef def;
  ASSERT_EQ(ParseFileDefinition(definition, def), kStatusOk);
  LinkFile link;
  std::string why;
  ASSERT_EQ(CreateServerFile(address, def, link, why), kStatusOk) << why;
  // Written last, because the link can name the table set only after CreateServerFile has filled
  // it in.
  ASSERT_EQ(WriteLinkFile(path, link), kStatusOk);
}

// The links are read from the directory itself, so this must run before the directory is removed.
// Local files give no link and are passed over.
void DropServerFilesUnder(const std::filesystem::path& dir) {
  std::error_code error;
  // The error_code forms end the walk where the plain ones would throw; a `dir` that does not
  // exist simply gives no entries.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // An error from this test skips just the one entry, as the increment that follows sets `error`
    // afresh.
    if (!it->is_regular_file(error)) continue;
    if (const std::optional<LinkFile> link = LinkOf(it->path().string())) DropServerFile(*link);
  }
}

int64_t CommittedRecords(const std::string& path) {
  if (const std::optional<LinkFile> link = LinkOf(path)) {
    std::optional<PgConnection> conn = ConnectTo(*link);
    if (!conn) return -1;
    const PgResult result = conn->Exec(server_catalog::CountRecords(link->tableSet));
    return result.ok() ? result.int64(0, 0).value_or(-1) : -1;
  }
  sqlite3* db = nullptr;
  int64_t count = -1;
  // Opened read-only so that a missing file yields -1; a plain open would create an empty database
  // there.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    // Finalized before the close, which refuses while a statement is left. When the prepare
    // failed, `stmt` is null and this does nothing.
    sqlite3_finalize(stmt);
  }
  // Also needed after a failed open, which usually still hands back a handle to release.
  sqlite3_close(db);
  return count;
}

bool ExecuteOnFile(const std::string& path, const std::string& sql) {
  if (const std::optional<LinkFile> link = LinkOf(path)) {
    std::optional<PgConnection> conn = ConnectTo(*link);
    if (!conn) return false;
    // The placeholders are replaced as plain text, wherever they stand in the SQL, with the names
    // this link's table set has on the server.
    std::string text =
        Replaced(sql, "{meta}", server_catalog::Table(link->tableSet, catalog::kMetaTable));
    text =
        Replaced(text, "{records}", server_catalog::Table(link->tableSet, catalog::kRecordsTable));
    text = Replaced(text, "{schema}", server_catalog::Schema(link->tableSet));
    const Status status = conn->RunScript(text);
    EXPECT_EQ(status, kStatusOk) << text << ": " << conn->lastError();
    return status == kStatusOk;
  }
  sqlite3* db = nullptr;
  bool ran = false;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    // `{schema}` is left as it is here, so SQL that uses it fails on a local file. `UPDATE
    // {records} SET crc = 0` becomes `UPDATE records SET crc = 0`.
    const std::string text = Replaced(Replaced(sql, "{meta}", "meta"), "{records}", "records");
    ran = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(ran) << text << ": " << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return ran;
}

std::string ServerFileContents(const std::string& path) {
  const std::optional<LinkFile> link = LinkOf(path);
  if (!link) return {};
  std::optional<PgConnection> conn = ConnectTo(*link);
  if (!conn) return {};
  std::string out;
  // The values are joined without separators, and the records come in no fixed order, so the
  // result suits a search for some bytes better than an exact comparison.
  for (const std::string& sql :
       {server_catalog::AllMeta(link->tableSet),
        "SELECT data FROM " + server_catalog::Table(link->tableSet, catalog::kRecordsTable)}) {
    const PgResult result = conn->Exec(sql);
    EXPECT_TRUE(result.ok()) << conn->lastError();
    for (int row = 0; row < result.rows(); ++row) {
      for (int column = 0; column < result.columns(); ++column) {
        const std::span<const uint8_t> bytes = result.bytes(row, column);
        out.append(bytes.begin(), bytes.end());
      }
    }
  }
  return out;
}

void ExpectFileChecks(const std::string& path, uint64_t records) {
  const CheckReport report = CheckFile(path);
  EXPECT_TRUE(report.ok) << path << ": " << report.detail;
  EXPECT_EQ(report.records, records) << path;
}

namespace {

// The oid of the schema that holds the server file of `link`, which names its locks; 0 when
// there is none.
int64_t FileOid(PgConnection& conn, const LinkFile& link) {
  const PgParam name[] = {PgParam::Text(link.tableSet)};
  const PgResult oid = conn.Exec(server_catalog::kSchemaOid, name);
  // No schema has oid 0 in PostgreSQL, so 0 can stand for both a failed query and a missing table
  // set.
  return oid.ok() && oid.rows() == 1 ? oid.int64(0, 0).value_or(0) : 0;
}

}  // namespace

namespace {

// Ends the connections holding advisory locks of the server file at `path` that `which` picks
// ($1 the file's oid), and waits until they are gone.
int EndConnectionsHolding(const std::string& path, const char* which) {
  const std::optional<LinkFile> link = LinkOf(path);
  if (!link) return 0;
  std::optional<PgConnection> conn = ConnectTo(*link);
  if (!conn) return 0;
  const PgParam file[] = {PgParam::Int64(FileOid(*conn, *link))};
  // One connection can hold several matching locks; grouping by pid ends it once and makes the row
  // count the number of connections. `which` is spliced into the SQL, so it must be a condition of
  // fixed text.
  const PgResult ended = conn->Exec(
      std::string("SELECT pid::int8, pg_terminate_backend(pid)::int4 FROM pg_locks WHERE locktype "
                  "= 'advisory' AND granted AND ") +
          which + " GROUP BY pid",
      file);
  EXPECT_TRUE(ended.ok()) << conn->lastError();
  for (int row = 0; row < ended.rows(); ++row) {
    const PgParam pid[] = {PgParam::Int64(ended.int64(row, 0).value_or(0))};
    // pg_terminate_backend only signals the process, which may hold its locks a little longer, so
    // each pid is polled until it has left pg_stat_activity. A failed query also ends the wait.
    for (;;) {
      const PgResult left =
          conn->Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int4", pid);
      if (!left.ok() || left.int64(0, 0).value_or(0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return ended.rows();
}

}  // namespace

int EndConnectionsHoldingRecordLocks(const std::string& path) {
  // A record lock is the two-key advisory lock (the file's oid, the position).
  return EndConnectionsHolding(path, "objsubid = 2 AND classid::int8 = $1::int8");
}

// For oid 16400 the key is 65600, which fits the low half: classid 0, objid 65600. From oid
// 1073741824 on, the product passes 32 bits and the high half counts too.
int EndConnectionsHavingOpen(const std::string& path) {
  // The open marker is the one-key lock oid * 4, its high and low halves.
  return EndConnectionsHolding(
      path, "objsubid = 1 AND (classid::int8 << 32 | objid::int8) = $1::int8 * 4");
}

namespace {

// Waits until someone waits for an advisory lock of the file of `link` that `which` (a
// condition on pg_locks, $1 the file's oid) names.
void WaitUntilWaitingForAdvisoryLock(const LinkFile& link, const char* which,
                                     const std::string& path) {
  std::optional<PgConnection> conn = ConnectTo(link);
  if (!conn) return;
  const int64_t oid = FileOid(*conn, link);
  // Without this check a missing table set would show up only as a timeout a minute later. The
  // assertion returns from this helper, not from the test.
  ASSERT_NE(oid, 0) << "no table set " << link.tableSet;
  const PgParam file[] = {PgParam::Int64(oid)};
  const std::string sql =
      std::string(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
          " AND ") +
      which;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const PgResult waiting = conn->Exec(sql, file);
    ASSERT_TRUE(waiting.ok()) << conn->lastError();
    // Any waiter on a matching lock will do; the query does not tell which process it is. The test
    // must see to it that its peer is the only one.
    if (waiting.int64(0, 0).value_or(0) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no one waits for that lock of " << path;
}

}  // namespace

void WaitUntilWaitingForRecordLock(const PeerProcess& peer, const std::string& path) {
  const std::optional<LinkFile> link = LinkOf(path);
  if (!link) {
    // A local file has no server to ask about its locks, so the peer's own blocking call is the
    // sign.
    peer.WaitUntilBlockedIn(PeerProcess::LockWaitCalls());
    return;
  }
  WaitUntilWaitingForAdvisoryLock(*link, "objsubid = 2 AND classid::int8 = $1::int8", path);
}

// On the server the key differs from the open marker's by 2: for oid 16400 it is 65602, against
// 65600.
void WaitUntilWaitingForWriteLock(const PeerProcess& peer, const std::string& path) {
  const std::optional<LinkFile> link = LinkOf(path);
  if (!link) {
    peer.WaitUntilBlockedIn(PeerProcess::SleepCalls());
    return;
  }
  // The write lock is the one-key lock oid * 4 + 2, its high and low halves.
  WaitUntilWaitingForAdvisoryLock(
      *link, "objsubid = 1 AND (classid::int8 << 32 | objid::int8) = $1::int8 * 4 + 2", path);
}

}  // namespace recmgr::testing
