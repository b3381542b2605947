// A batch of prepared statements sent without waiting for each answer (libpq's pipeline mode),
// the answers read in one go when the batch ends: a batch of writes costs one round trip rather
// than one per statement. Outside an explicit transaction the statements of one batch run as
// one transaction of their own: all of them or, after a failure, none.
//
// The answers of a batch wait in the connection's buffers until it ends, so a batch holds at
// most kMaxPipelineStatements statements of writes (whose answers are a few bytes each); adding
// one more first ends the batch so far. Statements that return many rows belong in Exec.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "recmgr/pg_connection.h"
#include "recmgr/status.h"

namespace recmgr {

inline constexpr int kMaxPipelineStatements = 1000;

class PgPipeline {
 public:
  // Uses `conn`, which must be connected and idle, for the life of this object.
  explicit PgPipeline(PgConnection& conn) : conn_(conn) {}
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;
  // A batch that was not ended is ended here, its outcome dropped.
  ~PgPipeline();

  // Queues the prepared statement `name` with `params` (whose values are copied by libpq at
  // once). 0, or the status of a failure to send, or of the batch it had to end first.
  Status Add(const std::string& name, std::span<const PgParam> params);

  // Ends the batch and reads every answer: 0 when every statement succeeded, else the status
  // of the first that failed (conn.lastError() says why; the ones after it were not run).
  Status Finish();

  // Statements queued and not yet ended; rows touched by the statements of the batches ended.
  int pending() const { return pending_; }
  int64_t affectedRows() const { return affectedRows_; }

 private:
  Status Enter();
  Status Fail(const char* what);

  PgConnection& conn_;
  bool entered_ = false;
  int pending_ = 0;
  int64_t affectedRows_ = 0;
};

}  // namespace recmgr
