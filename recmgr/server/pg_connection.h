// Thin RAII wrappers over libpq: one connection to a PostgreSQL server, its results, and the
// values bound to a statement. Every SQL text is ours; every value goes as a bound parameter in
// binary format, and results come back in binary format (bytea as its bytes, integers
// big-endian). Statuses for failures come from recmgr/pg_status.h.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/status.h"
#include "recmgr/server/server_address.h"
#include "recmgr/store/store.h"

namespace recmgr {

// One value bound to a statement. A Bytes or Text parameter views the caller's memory, which
// must outlive the call it is passed to; an Int64 holds its own 8 bytes.
class PgParam {
 public:
  enum class Kind : uint8_t { kBytes, kInt64, kText, kNull };

  static PgParam Bytes(std::span<const uint8_t> bytes);
  static PgParam Bytes(std::string_view bytes);
  static PgParam Int64(int64_t value);
  static PgParam Text(std::string_view text);
  static PgParam Null();

  Kind kind() const { return kind_; }
  // The server's type for the value (bytea, int8, text; none for a null, which takes the type
  // the statement gives it), its bytes in binary format and their length.
  static Oid TypeOf(Kind kind);
  const char* value() const { return kind_ == Kind::kInt64 ? integer_.data() : data_; }
  size_t size() const { return size_; }

 private:
  PgParam(Kind kind, const char* data, size_t size) : kind_(kind), data_(data), size_(size) {}

  Kind kind_;
  const char* data_;
  size_t size_;
  std::array<char, 8> integer_{};
};

// One result of a statement, cleared on destruction. Row and column numbers out of range read
// as null.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result);
  // No answer: the statement was not sent, for a failure of `status` met first.
  static PgResult NotSent(Status status) {
    PgResult result;
    result.notSent_ = status;
    return result;
  }
  Status notSent() const { return notSent_; }

  // Whether the statement succeeded (with or without rows).
  bool ok() const;
  int rows() const;
  int columns() const;
  bool isNull(int row, int column) const;
  std::span<const uint8_t> bytes(int row, int column) const;
  std::string_view text(int row, int column) const;
  // An integer column (int8, int4 or int2); nothing for a null or a value of another size.
  std::optional<int64_t> int64(int row, int column) const;
  // A value's bytes, nothing for a null: one ask of libpq fewer than isNull and bytes.
  std::optional<std::span<const uint8_t>> value(int row, int column) const;
  // Whether `column` came back in binary format, which int64 and IntegerOf read.
  bool binary(int column) const;
  // An integer value's binary format (int8, int4 or int2); nothing for another size.
  static std::optional<int64_t> IntegerOf(std::span<const uint8_t> bytes);
  // The number of rows an INSERT, UPDATE, DELETE or COPY touched.
  int64_t affectedRows() const;
  // The SQLSTATE of a failure, empty when there is none (success, or no result at all).
  std::string_view sqlstate() const;
  // The server's message for a failure, on one line.
  std::string message() const;

  PGresult* get() const { return result_.get(); }

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
  // Its shape, read once: a whole-file read asks for several values of every row.
  int rows_ = 0;
  int columns_ = 0;
  Status notSent_ = kStatusOk;
};

// The status of a statement's result: 0 when it succeeded, else as pg_status.h tables it.
Status StatusOfPg(const PgResult& result);

// A sentence for a connection to `address` that could not be made, with its status and the
// connection's lastError(), which says whether it was refused (46) or not reached.
std::string ConnectFailureText(const ServerAddress& address, Status status,
                               const std::string& error);

// One statement of a pipeline: a prepared statement (its name) or, without one, a text of ours,
// with its values. A sync after it lets the statements after it run even when it fails;
// without one, a failure makes the server skip them, up to the next sync.
struct PgStep {
  const std::string* prepared = nullptr;
  std::string_view sql;
  std::span<const PgParam> params;
  bool syncAfter = false;
};

// The times this process waited for a server's answer (a round trip each), on every
// connection: what the benchmark counts per operation.
uint64_t ServerRoundTrips();

// One connection to a server, closed on destruction.
class PgConnection {
 public:
  PgConnection() = default;

  // Connects to `address` (closing any connection held before). The keywords go to libpq
  // one by one, never as a connection string; a password comes only from libpq's own sources.
  // 0, or the status of the failure (pg_status.h) with lastError() saying why.
  Status Connect(const ServerAddress& address, std::string_view applicationName = "histreform");

  bool connected() const;
  // The connection was made and has broken since (the server went, the network failed).
  bool broken() const;

  // Runs one statement of our own text with `params` bound as $1, $2, ...
  PgResult Exec(std::string_view sql, std::span<const PgParam> params = {});
  // As Exec, answering the status alone.
  Status Run(std::string_view sql, std::span<const PgParam> params = {});
  // Runs statements of our own text without parameters, several separated by semicolons (to
  // make tables and their indexes in one round trip).
  Status RunScript(std::string_view sql);
  // As RunScript, answering the last statement's result (or the first failure's).
  PgResult ExecScript(std::string_view sql);

  // Prepares `sql` under `name` for ExecPrepared, its parameters of the kinds given.
  Status Prepare(const std::string& name, std::string_view sql,
                 std::span<const PgParam::Kind> kinds);
  PgResult ExecPrepared(const std::string& name, std::span<const PgParam> params);
  // Sends the prepared statement `name` without waiting for its answer (libpq copies the values
  // at once); TakeResult waits for that answer and reads it whole. Nothing else may run on the
  // connection in between. False when it could not be sent.
  bool SendPrepared(const std::string& name, std::span<const PgParam> params);
  PgResult TakeResult();

  // Sends every step at once and then reads every answer: one round trip for all of them.
  // One result per step, in order; a step the server skipped (a failure before it, with no
  // sync between) or that could not be sent answers not ok. lastError() says the first
  // failure. The connection is idle again afterwards.
  std::vector<PgResult> Pipeline(std::span<const PgStep> steps);

  // Runs `sql`, a COPY ... FROM STDIN, and sends `data` (PgCopyBinary's, for FORMAT binary).
  Status CopyIn(std::string_view sql, std::string_view data);
  // The same in steps, so that the server stores rows while the client makes the next ones:
  // BeginCopyIn starts the COPY, SendCopyData sends a piece (blocking only while the server is
  // behind), EndCopyIn sends `last` and ends it. Nothing else may run on the connection in
  // between. SendCopyData is false once a send failed (EndCopyIn then abandons the COPY and
  // says why); EndCopyIn answers the server's failure, if it gave one, before the send's.
  Status BeginCopyIn(std::string_view sql);
  bool SendCopyData(std::string_view data);
  Status EndCopyIn(std::string_view last);
  // Sends a statement without parameters whose answer TakeResult reads later (a read sent
  // ahead). False when it could not be sent.
  bool Send(std::string_view sql);

  // What the last failure said, on one line: libpq's or the server's message (which never
  // holds a password), with nothing of the connection's parameters added.
  const std::string& lastError() const { return lastError_; }

  // libpq's connection, for what this wrapper does not cover.
  PGconn* native() const { return conn_.get(); }

 private:
  // What libpq takes for a list of parameters: types, values in binary format, lengths.
  struct BoundParams {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  // False (with lastError set) when a value is longer than the protocol carries.
  bool Bind(std::span<const PgParam> params, BoundParams& bound);
  // Keeps the message of the failure a result reports.
  void NoteFailure(const PgResult& result);
  PgResult Checked(PGresult* result);

  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::string lastError_;
  std::string copySendError_;  // why a piece of the open COPY could not be sent
  bool brokenNoted_ = false;   // its break was counted
};

}  // namespace recmgr
