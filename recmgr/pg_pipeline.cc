#include "recmgr/pg_pipeline.h"

#include "recmgr/pg_status.h"

namespace recmgr {

PgPipeline::~PgPipeline() {
  if (entered_) {
    const Status dropped = Finish();
    (void)dropped;  // the caller chose not to ask
  }
}

Status PgPipeline::Fail(const char* what) {
  PGconn* conn = conn_.native();
  conn_.NoteError(conn != nullptr && *PQerrorMessage(conn) != '\0' ? PQerrorMessage(conn) : what);
  return kStatusIoError;
}

Status PgPipeline::Enter() {
  PGconn* conn = conn_.native();
  if (conn == nullptr) return Fail("not connected to a server");
  if (PQenterPipelineMode(conn) != 1) return Fail("the connection is busy");
  entered_ = true;
  return kStatusOk;
}

Status PgPipeline::Add(const std::string& name, std::span<const PgParam> params) {
  if (pending_ >= kMaxPipelineStatements) {
    if (Status status = Finish(); !status.ok()) return status;
  }
  if (!entered_) {
    if (Status status = Enter(); !status.ok()) return status;
  }
  PgConnection::BoundParams bound;
  if (!conn_.Bind(params, bound)) return kStatusIoError;
  if (PQsendQueryPrepared(conn_.native(), name.c_str(), static_cast<int>(params.size()),
                          bound.values.data(), bound.lengths.data(), bound.formats.data(),
                          1) != 1) {
    return Fail("the statement could not be sent");
  }
  ++pending_;
  return kStatusOk;
}

Status PgPipeline::Finish() {
  if (!entered_) return kStatusOk;
  PGconn* conn = conn_.native();
  Status outcome = kStatusOk;
  bool failed = false;
  if (PQpipelineSync(conn) != 1) {
    outcome = Fail("the batch could not be sent");
    failed = true;
  }
  // Each statement's answer is followed by a null; the batch's end by the sync's own result.
  // After a failure the rest answer "aborted" and are not run.
  int nullsInARow = 0;
  while (!failed) {
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      // The end of one statement's answers; two in a row mean nothing more is coming.
      if (++nullsInARow > 1) {
        if (outcome.ok()) outcome = Fail("the batch's answers stopped short");
        break;
      }
      continue;
    }
    nullsInARow = 0;
    PgResult result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (status == PGRES_PIPELINE_ABORTED) continue;
    if (result.ok()) {
      affectedRows_ += result.affectedRows();
    } else if (outcome.ok()) {
      conn_.NoteError(result.message().c_str());
      outcome = StatusOfPg(result);
      if (status == PGRES_FATAL_ERROR && PQstatus(conn) != CONNECTION_OK) failed = true;
    }
  }
  pending_ = 0;
  entered_ = false;
  if (PQexitPipelineMode(conn) != 1 && outcome.ok()) outcome = Fail("the batch did not end");
  return outcome;
}

}  // namespace recmgr
