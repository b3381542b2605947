#include "recmgr/server/pg_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <vector>

#include "recmgr/server/pg_copy_binary.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/testing/test_server.h"

namespace recmgr {
namespace {

class PgConnectionOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    RECMGR_TEST_SERVER_OR_SKIP(address);
    address_ = address;
    ASSERT_EQ(conn_.Connect(address_), kStatusOk) << conn_.lastError();
  }

  ServerAddress address_;
  PgConnection conn_;
};

TEST_F(PgConnectionOnServer, BoundValuesComeBackExactly) {
  std::vector<uint8_t> everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<uint8_t>(b));
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const PgParam params[] = {PgParam::Bytes(everyByte),
                            PgParam::Bytes(std::string_view()),
                            PgParam::Null(),
                            PgParam::Int64(kMin),
                            PgParam::Int64(-1),
                            PgParam::Int64(kMax),
                            PgParam::Text("it's $1; \\ \"quoted\"")};
  // The values travel as bound parameters, so quotes and placeholders in them are just bytes.
  PgResult result = conn_.Exec(
      "SELECT $1::bytea, $2::bytea, $3::bytea, $4::int8, $5::int8, $6::int8, $7::text, "
      "length($1::bytea), (-2)::int4, (-3)::int2",
      params);
  ASSERT_TRUE(result.ok()) << conn_.lastError();
  ASSERT_EQ(result.rows(), 1);
  const std::span<const uint8_t> back = result.bytes(0, 0);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), everyByte);
  EXPECT_FALSE(result.isNull(0, 1));  // empty, not null
  EXPECT_TRUE(result.bytes(0, 1).empty());
  EXPECT_TRUE(result.isNull(0, 2));
  EXPECT_EQ(result.int64(0, 2), std::nullopt);
  EXPECT_EQ(result.int64(0, 3), kMin);
  EXPECT_EQ(result.int64(0, 4), -1);
  EXPECT_EQ(result.int64(0, 5), kMax);
  EXPECT_EQ(result.text(0, 6), "it's $1; \\ \"quoted\"");
  EXPECT_EQ(result.int64(0, 7), 256);  // int4
  EXPECT_EQ(result.int64(0, 8), -2);
  EXPECT_EQ(result.int64(0, 9), -3);            // int2
  EXPECT_EQ(result.int64(0, 6), std::nullopt);  // text is no integer
  EXPECT_TRUE(result.isNull(1, 0));             // out of range reads as null
  EXPECT_TRUE(result.isNull(0, 10));
}

TEST_F(PgConnectionOnServer, PreparedStatementsTakeTheirKinds) {
  ASSERT_EQ(conn_.RunScript("CREATE TEMP TABLE t (k bytea PRIMARY KEY, n int8, v int4);"
                            "CREATE INDEX ON t (n)"),
            kStatusOk)
      << conn_.lastError();
  const PgParam::Kind kinds[] = {PgParam::Kind::kBytes, PgParam::Kind::kInt64,
                                 PgParam::Kind::kInt64};
  ASSERT_EQ(conn_.Prepare("put", "INSERT INTO t VALUES ($1, $2, $3)", kinds), kStatusOk)
      << conn_.lastError();
  for (int64_t n = 1; n <= 3; ++n) {
    const std::string key(static_cast<size_t>(n), '\0');
    const PgParam row[] = {PgParam::Bytes(key), PgParam::Int64(n * 1000), PgParam::Int64(-n)};
    PgResult put = conn_.ExecPrepared("put", row);
    ASSERT_TRUE(put.ok()) << conn_.lastError();
    EXPECT_EQ(put.affectedRows(), 1);
  }
  PgResult sum = conn_.Exec("SELECT sum(n)::int8, sum(v)::int8, count(*) FROM t");
  ASSERT_TRUE(sum.ok()) << conn_.lastError();
  EXPECT_EQ(sum.int64(0, 0), 6000);
  EXPECT_EQ(sum.int64(0, 1), -6);
  EXPECT_EQ(sum.int64(0, 2), 3);
}

TEST_F(PgConnectionOnServer, CopyBinaryRowsReadBack) {
  ASSERT_EQ(conn_.RunScript("CREATE TEMP TABLE c (pos int8, rec bytea, n int4)"), kStatusOk)
      << conn_.lastError();
  PgCopyBinary copy;
  const std::string zeros(300, '\0');
  copy.BeginRow(3);
  copy.Int8(std::numeric_limits<int64_t>::min());
  copy.Bytes(zeros);
  copy.Int4(-7);
  copy.BeginRow(3);
  copy.Int8(2);
  copy.Bytes(std::string_view("\xff\x01", 2));
  copy.Null();
  copy.BeginRow(3);
  copy.Int8(3);
  copy.Bytes(std::string_view());
  copy.Int4(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(copy.rows(), 3);
  ASSERT_EQ(conn_.CopyIn("COPY c FROM STDIN (FORMAT binary)", copy.Finish()), kStatusOk)
      << conn_.lastError();

  PgResult rows = conn_.Exec("SELECT pos, rec, n FROM c ORDER BY pos");
  ASSERT_TRUE(rows.ok()) << conn_.lastError();
  ASSERT_EQ(rows.rows(), 3);
  EXPECT_EQ(rows.int64(0, 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rows.text(0, 1), zeros);
  EXPECT_EQ(rows.int64(0, 2), -7);
  EXPECT_EQ(rows.text(1, 1), std::string_view("\xff\x01", 2));
  EXPECT_TRUE(rows.isNull(1, 2));
  EXPECT_FALSE(rows.isNull(2, 1));
  EXPECT_TRUE(rows.bytes(2, 1).empty());
  EXPECT_EQ(rows.int64(2, 2), std::numeric_limits<int32_t>::max());

  // A batch the server refuses (a row of two fields for three columns) keeps none of its rows.
  copy.Clear();
  copy.BeginRow(3);
  copy.Int8(4);
  copy.Null();
  copy.Null();
  copy.BeginRow(2);
  copy.Int8(5);
  copy.Null();
  EXPECT_EQ(conn_.CopyIn("COPY c FROM STDIN (FORMAT binary)", copy.Finish()), kStatusIoError);
  EXPECT_FALSE(conn_.lastError().empty());
  PgResult count = conn_.Exec("SELECT count(*) FROM c");
  EXPECT_EQ(count.int64(0, 0), 3);
}

// A COPY sent in pieces: every piece's rows are kept, and a piece the server refuses keeps
// none of the COPY's rows, however much is sent after it; the server's own reason is answered.
TEST_F(PgConnectionOnServer, ACopySentInPiecesKeepsEveryRowOrNone) {
  ASSERT_EQ(conn_.RunScript("CREATE TEMP TABLE p (pos int8, rec bytea)"), kStatusOk)
      << conn_.lastError();
  const std::string record(1000, 'r');
  const auto stream = [&](int pieces, int badPiece) {
    PgCopyBinary copy;
    EXPECT_EQ(conn_.BeginCopyIn("COPY p FROM STDIN (FORMAT binary)"), kStatusOk)
        << conn_.lastError();
    for (int piece = 0; piece < pieces; ++piece) {
      for (int row = 0; row < 300; ++row) {
        copy.BeginRow(piece == badPiece && row == 7 ? 1 : 2);
        copy.Int8(piece * 1000 + row);
        if (piece != badPiece || row != 7) copy.Bytes(record);
      }
      // Once the server refused a piece, sending stops: EndCopyIn says why.
      static_cast<void>(conn_.SendCopyData(copy.Piece()));
      copy.Sent();
    }
    return conn_.EndCopyIn(copy.Finish());
  };
  ASSERT_EQ(stream(5, -1), kStatusOk) << conn_.lastError();
  PgResult count = conn_.Exec("SELECT count(*), count(DISTINCT pos) FROM p");
  EXPECT_EQ(count.int64(0, 0), 1500);
  EXPECT_EQ(count.int64(0, 1), 1500);

  EXPECT_EQ(stream(40, 1), kStatusIoError);
  EXPECT_NE(conn_.lastError().find("field count"), std::string::npos) << conn_.lastError();
  count = conn_.Exec("SELECT count(*) FROM p");
  EXPECT_EQ(count.int64(0, 0), 1500) << conn_.lastError();
}

TEST_F(PgConnectionOnServer, ServerErrorsBecomeStatuses) {
  ASSERT_EQ(conn_.RunScript("CREATE TEMP TABLE u (k bytea PRIMARY KEY)"), kStatusOk);
  const PgParam key[] = {PgParam::Bytes(std::string_view("k"))};
  ASSERT_EQ(conn_.Run("INSERT INTO u VALUES ($1)", key), kStatusOk);
  PgResult again = conn_.Exec("INSERT INTO u VALUES ($1)", key);
  EXPECT_EQ(again.sqlstate(), "23505");
  EXPECT_EQ(StatusOfPg(again), kStatusDuplicateKey);
  EXPECT_NE(conn_.lastError().find("duplicate key"), std::string::npos) << conn_.lastError();
  EXPECT_EQ(conn_.lastError().find('\n'), std::string::npos);
  EXPECT_EQ(conn_.Run("SELECT * FROM no_such_table"), kStatusFileNotFound);
  EXPECT_EQ(conn_.Run("SELEKT"), kStatusIoError);
  EXPECT_TRUE(conn_.connected());  // a failed statement leaves the connection usable
  EXPECT_EQ(conn_.Run("SELECT 1"), kStatusOk);

  // A lock another connection holds, waited on past the lock timeout.
  PgConnection other;
  ASSERT_EQ(other.Connect(address_), kStatusOk) << other.lastError();
  const PgParam lockKey[] = {PgParam::Int64(0x5e57)};
  ASSERT_EQ(other.Run("SELECT pg_advisory_lock($1)", lockKey), kStatusOk);
  ASSERT_EQ(conn_.Run("SET lock_timeout = 50"), kStatusOk);
  EXPECT_EQ(conn_.Run("SELECT pg_advisory_lock($1)", lockKey), kStatusRecordLocked);
}

// A lock wait is one statement that sets the session's lock timeout and sets it back: after a
// wait that timed out as after one that was granted, the session waits without a timeout again.
TEST_F(PgConnectionOnServer, ALockWaitLeavesNoLockTimeoutBehind) {
  PgConnection other;
  ASSERT_EQ(other.Connect(address_), kStatusOk) << other.lastError();
  const PgParam keys[] = {PgParam::Int64(0x5e58), PgParam::Int64(7), PgParam::Text("50")};
  const std::span<const PgParam> lockKeys = std::span(keys).first(2);
  ASSERT_EQ(other.Run("SELECT pg_advisory_lock($1::int4, $2::int4)", lockKeys), kStatusOk);
  EXPECT_EQ(conn_.Run(server_catalog::kLock, keys), kStatusRecordLocked);
  const auto timeout = [this] {
    const PgResult shown = conn_.Exec("SHOW lock_timeout");
    return std::string(shown.text(0, 0));
  };
  EXPECT_EQ(timeout(), "0");

  ASSERT_EQ(other.Run("SELECT pg_advisory_unlock($1::int4, $2::int4)", lockKeys), kStatusOk);
  ASSERT_EQ(conn_.Run(server_catalog::kLock, keys), kStatusOk) << conn_.lastError();
  EXPECT_EQ(timeout(), "0");
  const PgResult held = conn_.Exec(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()");
  EXPECT_EQ(held.int64(0, 0), 1);
}

// The write lock is waited for as the first statement of a transaction, sent with its BEGIN:
// a wait that runs out ends that transaction and takes its setting of the timeout with it.
TEST_F(PgConnectionOnServer, AWriteLockWaitLeavesNoLockTimeoutBehind) {
  PgConnection other;
  ASSERT_EQ(other.Connect(address_), kStatusOk) << other.lastError();
  const PgParam lock[] = {PgParam::Int64(0x5e58'0002), PgParam::Text("50")};
  const std::span<const PgParam> key = std::span(lock).first(1);
  const auto timeout = [this] {
    const PgResult shown = conn_.Exec("SHOW lock_timeout");
    return std::string(shown.text(0, 0));
  };
  const auto begin = [&] {
    const PgStep steps[] = {{nullptr, server_catalog::kBegin, {}, false},
                            {nullptr, server_catalog::kWaitWriteLock, lock, false}};
    return conn_.Pipeline(steps);
  };
  ASSERT_EQ(other.Run("BEGIN"), kStatusOk);
  ASSERT_EQ(other.Run("SELECT pg_advisory_xact_lock($1::int8)", key), kStatusOk);
  std::vector<PgResult> refused = begin();
  EXPECT_TRUE(refused[0].ok());
  EXPECT_EQ(refused[1].sqlstate(), "55P03");  // the lock timeout
  EXPECT_EQ(PQtransactionStatus(conn_.native()), PQTRANS_INERROR);
  ASSERT_EQ(conn_.Run(server_catalog::kRollback), kStatusOk);
  EXPECT_EQ(timeout(), "0");

  ASSERT_EQ(other.Run("COMMIT"), kStatusOk);  // lets the lock go
  std::vector<PgResult> granted = begin();
  ASSERT_TRUE(granted[1].ok()) << conn_.lastError();
  EXPECT_EQ(timeout(), "0");  // set back inside the transaction already
  ASSERT_EQ(conn_.Run(server_catalog::kCommit), kStatusOk);
  EXPECT_EQ(timeout(), "0");
}

// A pipeline is one round trip. A statement that fails makes the server skip the ones after it
// up to the next sync, not further, and leaves the connection idle and usable.
TEST_F(PgConnectionOnServer, APipelineFailsOnlyUpToItsNextSync) {
  const PgParam::Kind kinds[] = {PgParam::Kind::kInt64};
  ASSERT_EQ(conn_.Prepare("twice", "SELECT 2 * $1::int8", kinds), kStatusOk) << conn_.lastError();
  const std::string twice = "twice";
  const PgParam one[] = {PgParam::Int64(1)};
  const PgParam five[] = {PgParam::Int64(5)};
  const PgStep steps[] = {
      {nullptr, "SELECT $1::int8", one, false},
      {nullptr, "SELECT 1 / 0", {}, false},  // fails
      {&twice, {}, one, true},               // skipped; a sync follows
      {&twice, {}, five, false},             // runs
  };
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "outside any");
    if (inTransaction) {
      ASSERT_EQ(conn_.Run(server_catalog::kBegin), kStatusOk);
    }
    const uint64_t before = ServerRoundTrips();
    const std::vector<PgResult> results = conn_.Pipeline(steps);
    EXPECT_EQ(ServerRoundTrips() - before, 1u);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].int64(0, 0), 1);
    EXPECT_EQ(results[1].sqlstate(), "22012");
    EXPECT_EQ(StatusOfPg(results[1]), kStatusIoError);
    EXPECT_FALSE(results[2].ok());
    EXPECT_NE(conn_.lastError().find("division by zero"), std::string::npos) << conn_.lastError();
    if (inTransaction) {
      // The transaction is in error: the server refuses everything until it is rolled back.
      EXPECT_FALSE(results[3].ok());
      EXPECT_EQ(PQtransactionStatus(conn_.native()), PQTRANS_INERROR);
      ASSERT_EQ(conn_.Run(server_catalog::kRollback), kStatusOk);
    } else {
      EXPECT_EQ(results[3].int64(0, 0), 10);
    }
    EXPECT_EQ(PQtransactionStatus(conn_.native()), PQTRANS_IDLE);
    const PgResult after = conn_.ExecPrepared(twice, five);
    EXPECT_EQ(after.int64(0, 0), 10) << conn_.lastError();
  }
  // An empty pipeline sends nothing and waits for nothing.
  const uint64_t before = ServerRoundTrips();
  EXPECT_TRUE(conn_.Pipeline({}).empty());
  EXPECT_EQ(ServerRoundTrips(), before);
}

TEST_F(PgConnectionOnServer, FailedConnectionsSayWhy) {
  // The role's password comes only from the password file: without it the server's demand for
  // one is refused as access denied, with libpq's message.
  const char* passfile = std::getenv("PGPASSFILE");
  ASSERT_NE(passfile, nullptr);
  const std::string kept = passfile;
  setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
  PgConnection noPassword;
  EXPECT_EQ(noPassword.Connect(address_), kStatusAccessDenied);
  EXPECT_NE(noPassword.lastError().find("password"), std::string::npos) << noPassword.lastError();
  EXPECT_FALSE(noPassword.connected());
  setenv("PGPASSFILE", kept.c_str(), 1);

  ServerAddress noDatabase = address_;
  noDatabase.dbname = "no_such_database";
  PgConnection wrong;
  EXPECT_EQ(wrong.Connect(noDatabase), kStatusIoError);
  EXPECT_NE(wrong.lastError().find("no_such_database"), std::string::npos) << wrong.lastError();
  // Statements on a connection that is not there fail without reaching libpq.
  EXPECT_EQ(wrong.Run("SELECT 1"), kStatusIoError);
  EXPECT_FALSE(wrong.lastError().empty());

  // A connection lost midway (its server process ended from another connection).
  PgResult pid = conn_.Exec("SELECT pg_backend_pid()::int8");
  ASSERT_TRUE(pid.ok()) << conn_.lastError();
  PgConnection other;
  ASSERT_EQ(other.Connect(address_), kStatusOk) << other.lastError();
  const PgParam victim[] = {PgParam::Int64(*pid.int64(0, 0))};
  ASSERT_EQ(other.Run("SELECT pg_terminate_backend($1::int4, 5000)", victim), kStatusOk)
      << other.lastError();
  EXPECT_EQ(conn_.Run("SELECT 1"), kStatusIoError);
  EXPECT_FALSE(conn_.connected());
  EXPECT_FALSE(conn_.lastError().empty());
}

}  // namespace
}  // namespace recmgr
