/*
 * Runs SQL over libpq and turns its raw results and errors into owned objects, one-line messages
 * and statuses. A call goes through Bind, which lays the parameters out as libpq's parallel
 * arrays, then one libpq call, then a PgResult that owns the answer; a failed answer passes
 * through NoteFailure, which sets the connection's last error. Statements run either in one
 * blocking call or in halves, where a send must be followed by reading its answer before anything
 * else uses the connection. Pipelines and COPY follow the same rule over several messages and read
 * up to libpq's closing null, so the connection can take the next statement. A process-wide
 * counter records the waits for an answer.
 */
#include "recmgr/server/pg_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "recmgr/server/pg_status.h"

namespace recmgr {
namespace {

// The server's type numbers for the parameter kinds (fixed in every server's catalog).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// libpq's code for binary, used for parameters sent, results asked for, and the check that a
// column came back that way.
constexpr int kBinaryFormat = 1;
// COPY data goes to libpq in pieces of this size.
constexpr size_t kCopyChunk = 1 << 20;

// libpq's messages span lines ("...failed: ...\n\tIs the server running ..."); a tool shows them
// on one.
std::string OneLine(const char* message) {
  // A run of blanks is only remembered, and written as one space when the next visible character
  // comes. So "failed:\n\tIs" becomes "failed: Is", leading blanks are dropped because the line is
  // still empty, and libpq's trailing newline never gets written.
  std::string line;
  bool blank = false;
  for (const char* c = message == nullptr ? "" : message; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += *c;
  }
  return line;
}

// Shared by every connection in the process, hence atomic. Relaxed order is enough because no
// other data is published through the count.
std::atomic<uint64_t> roundTrips{0};

// Every wait for the server's answer passes here.
void CountRoundTrip() {
  roundTrips.fetch_add(1, std::memory_order_relaxed);
}

// Notices (a table that already exists, ...) are the server talking to a person; a library in
// someone else's program keeps quiet.
void IgnoreNotice(void*, const char*) {}

// Of a fixed size, read with one load: a whole-file read decodes two integers a row.
template <class Unsigned>
Unsigned BigEndian(std::span<const uint8_t> bytes) {
  // Reads sizeof(Unsigned) bytes whatever the span's length, so the caller must have checked the
  // size first, as IntegerOf does. Bytes 00 00 01 00 load as 65536 on a little-endian machine, and
  // the swap makes them 256.
  Unsigned value = 0;
  // memcpy, as the bytes carry no promise of alignment for an integer.
  std::memcpy(&value, bytes.data(), sizeof value);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof value == 8) value = __builtin_bswap64(value);
    if constexpr (sizeof value == 4) value = __builtin_bswap32(value);
    if constexpr (sizeof value == 2) value = __builtin_bswap16(value);
  }
  return value;
}

// What an operator needs when the server asked for a password and libpq had none: the password
// file it read (PGPASSFILE, else ~/.pgpass) and why that gave nothing. The file is only looked
// at, never read.
std::string NoPasswordFound(const ServerAddress& address) {
  const char* named = std::getenv("PGPASSFILE");
  std::string file;
  std::string which;
  // A variable that is set but empty counts as not set.
  if (named != nullptr && *named != '\0') {
    file = named;
    which = "PGPASSFILE";
  } else {
    const char* home = std::getenv("HOME");
    file = std::string(home != nullptr ? home : "~") + "/.pgpass";
    which = "~/.pgpass, as PGPASSFILE is not set";
  }
  struct stat st {};
  std::string state;
  // The first test that matches gives the reason, so each later one may assume the earlier ones
  // passed. The last case is reached by elimination: the file is usable, yet libpq still had no
  // password.
  if (::stat(file.c_str(), &st) != 0) {
    state = "which does not exist";
  } else if (!S_ISREG(st.st_mode)) {
    state = "which is not a plain file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    state = "which libpq ignores because others may read it (chmod 600 it)";
  } else if (::access(file.c_str(), R_OK) != 0) {
    state = "which this user may not read";
  } else {
    state = "which holds no line for host " + address.host + ", port " + address.port +
            ", database " + address.dbname;
    if (!address.user.empty()) state += ", user " + address.user;
  }
  return "the server asks for a password and none was found: libpq looked in " + file + " (" +
         which + "), " + state;
}

}  // namespace

// The count only grows, so the cost of an operation is the difference between a reading before it
// and one after it.
uint64_t ServerRoundTrips() {
  return roundTrips.load(std::memory_order_relaxed);
}

PgParam PgParam::Bytes(std::span<const uint8_t> bytes) {
  return PgParam(Kind::kBytes, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

PgParam PgParam::Bytes(std::string_view bytes) {
  return PgParam(Kind::kBytes, bytes.data(), bytes.size());
}

PgParam PgParam::Int64(int64_t value) {
  // The data pointer stays null: value() takes an Int64's bytes from integer_ inside the object,
  // so a copied parameter points at its own bytes and not at the original's.
  PgParam param(Kind::kInt64, nullptr, 8);
  const auto bits = static_cast<uint64_t>(value);
  // Most significant byte first, shifting by 56 down to 0: 256 becomes 00 00 00 00 00 00 01 00,
  // and -1 becomes eight ff bytes.
  for (size_t i = 0; i < 8; ++i) param.integer_[i] = static_cast<char>(bits >> (56 - 8 * i));
  return param;
}

PgParam PgParam::Text(std::string_view text) {
  return PgParam(Kind::kText, text.data(), text.size());
}

PgParam PgParam::Null() {
  return PgParam(Kind::kNull, nullptr, 0);
}

// The switch has no default, so a compiler can warn when a new Kind is not handled. A null falls
// out to 0, libpq's mark for an unspecified type.
Oid PgParam::TypeOf(Kind kind) {
  switch (kind) {
    case Kind::kBytes:
      return kByteaOid;
    case Kind::kInt64:
      return kInt8Oid;
    case Kind::kText:
      return kTextOid;
    case Kind::kNull:
      break;
  }
  return 0;
}

PgResult::PgResult(PGresult* result)
    : result_(result),
      rows_(result != nullptr ? PQntuples(result) : 0),
      columns_(result != nullptr ? PQnfields(result) : 0) {}

bool PgResult::ok() const {
  // libpq answers a fatal error for a null result, so asking before the null test is allowed.
  // Other statuses, such as a started COPY, a pipeline's sync or a step skipped in a pipeline, are
  // not ok here; code that expects one of them must look at the raw status.
  const ExecStatusType status = PQresultStatus(result_.get());
  return result_ != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

int PgResult::rows() const {
  return rows_;
}

int PgResult::columns() const {
  return columns_;
}

bool PgResult::isNull(int row, int column) const {
  // A result without a PGresult has 0 rows, so every position is out of range and libpq is never
  // asked about a null pointer.
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return true;
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::span<const uint8_t> PgResult::bytes(int row, int column) const {
  // A null and an empty value both give an empty span; isNull or value tells them apart. The span
  // points into the PGresult and ends with it.
  return value(row, column).value_or(std::span<const uint8_t>());
}

std::string_view PgResult::text(int row, int column) const {
  const std::span<const uint8_t> value = bytes(row, column);
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

std::optional<int64_t> PgResult::int64(int row, int column) const {
  // The format must be checked before the size. In text format "42" is two bytes, 34 32, which
  // IntegerOf would take for an int2 of 13362.
  if (!binary(column)) return {};
  const std::optional<std::span<const uint8_t>> bytes = value(row, column);
  return bytes ? IntegerOf(*bytes) : std::nullopt;
}

std::optional<std::span<const uint8_t>> PgResult::value(int row, int column) const {
  if (isNull(row, column)) return {};
  return std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(PQgetvalue(result_.get(), row, column)),
      static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

bool PgResult::binary(int column) const {
  return column >= 0 && column < columns_ && PQfformat(result_.get(), column) == kBinaryFormat;
}

std::optional<int64_t> PgResult::IntegerOf(std::span<const uint8_t> value) {
  // The width alone chooses the type, so the column must be known to hold integers. Each value is
  // cast to the signed type of its own width before it widens: an int2 of ff fd is 65533 unsigned,
  // then -3, and stays -3 as int64.
  switch (value.size()) {
    case 8:
      return static_cast<int64_t>(BigEndian<uint64_t>(value));
    case 4:
      return static_cast<int32_t>(BigEndian<uint32_t>(value));
    case 2:
      return static_cast<int16_t>(BigEndian<uint16_t>(value));
    default:
      return {};
  }
}

int64_t PgResult::affectedRows() const {
  // libpq gives the count as decimal text, and an empty string for commands that have none, which
  // leaves 0.
  const char* touched = result_ ? PQcmdTuples(result_.get()) : "";
  int64_t count = 0;
  for (const char* c = touched; *c >= '0' && *c <= '9'; ++c) count = count * 10 + (*c - '0');
  return count;
}

std::string_view PgResult::sqlstate() const {
  // The field can be missing on a failure too, when libpq itself made the error and not the
  // server. The view returned points into the result.
  const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state == nullptr ? std::string_view() : std::string_view(state);
}

std::string PgResult::message() const {
  return result_ ? OneLine(PQresultErrorMessage(result_.get())) : std::string();
}

Status StatusOfPg(const PgResult& result) {
  if (result.ok()) return kStatusOk;
  // A result made by NotSent has no PGresult, so it is not ok and has no SQLSTATE; its own status
  // has to be taken before the table is asked.
  if (result.notSent() != kStatusOk) return result.notSent();
  return StatusOfSqlstate(result.sqlstate());
}

std::string ConnectFailureText(const ServerAddress& address, Status, const std::string& error) {
  // The error says whether the server was not there or refused (a right, a password, the
  // allowed servers, the connection's security).
  return "cannot reach the server " + ServerAddressText(address) + ": " + error;
}

Status PgConnection::Connect(const ServerAddress& address, std::string_view applicationName) {
  // The old connection goes first, so any failure below leaves none behind, and a break of the new
  // one can be noted again.
  conn_.reset();
  lastError_.clear();
  brokenNoted_ = false;
  // A server the site has not allowed is never reached: a forged link gets no connection, so
  // no password can go to it.
  if (const Status allowed = CheckServerAllowed(address, lastError_); allowed != kStatusOk) {
    return allowed;
  }
  const std::string application(applicationName);
  // Two parallel lists of bare pointers: the strings behind them, the local copies included, must
  // live until PQconnectdbParams returns.
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : ServerAddressKeywords(address)) {
    keywords.push_back(keyword);
    values.push_back(value->c_str());
  }
  // What the address leaves out, the defaults give (server_address.h).
  const std::string targetSessionAttrs = TargetSessionAttrsOf(address);
  // Gives the default only where the address is silent, and otherwise an empty string that the
  // loop below drops. libpq takes the last value of a repeated keyword, so a default pushed after
  // the address's own value would override it.
  auto unless = [](const std::string& given, const char* fallback) {
    return given.empty() ? fallback : "";
  };
  const std::pair<const char*, const char*> settings[] = {
      {"target_session_attrs", unless(address.targetSessionAttrs, targetSessionAttrs.c_str())},
      {"application_name", application.c_str()},
      {"connect_timeout", unless(address.connectTimeout, kDefaultConnectTimeout)},
      // A dead peer (a workstation switched off, a cable pulled) is noticed within
      // kDeadPeerBoundSeconds rather than when the kernel gives up on the connection.
      {"keepalives", "1"},
      {"keepalives_idle", unless(address.keepalivesIdle, kDefaultKeepalivesIdle)},
      {"keepalives_interval", unless(address.keepalivesInterval, kDefaultKeepalivesInterval)},
      {"keepalives_count", unless(address.keepalivesCount, kDefaultKeepalivesCount)},
      {"tcp_user_timeout", unless(address.tcpUserTimeout, kDefaultTcpUserTimeout)},
      {"client_encoding", "UTF8"},
  };
  for (const auto& [keyword, value] : settings) {
    // This also leaves out an empty application name.
    if (*value == '\0') continue;
    keywords.push_back(keyword);
    values.push_back(value);
  }
  // libpq has no count to go by and stops at the null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: a database name is a name, never read as a connection string.
  conn_.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
  // libpq returns null only when it cannot allocate the connection object. Every other failure
  // comes back as an object with a bad status that holds the message.
  if (conn_ == nullptr) {
    lastError_ = "out of memory for a server connection";
    return kStatusIoError;
  }
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // The message and the password flag belong to the connection object, so both are read before
    // the reset frees it.
    lastError_ = OneLine(PQerrorMessage(conn_.get()));
    const bool wantedPassword = PQconnectionNeedsPassword(conn_.get()) != 0;
    if (wantedPassword) lastError_ = NoPasswordFound(address) + " (" + lastError_ + ")";
    // Dropping the failed connection keeps broken() false: that answer is for a connection that
    // was made and then lost.
    conn_.reset();
    return StatusOfConnectFailure(lastError_, wantedPassword);
  }
  PQsetNoticeProcessor(conn_.get(), IgnoreNotice, nullptr);
  return kStatusOk;
}

bool PgConnection::connected() const {
  // PQstatus reports what libpq has noticed so far and asks the server nothing, so a lost
  // connection can still read as connected until a call on it fails.
  return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK;
}

bool PgConnection::broken() const {
  return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_BAD;
}

bool PgConnection::Bind(std::span<const PgParam> params, BoundParams& bound) {
  // Static, because the pointer is used after Bind has returned.
  static const char kEmpty[1] = {};
  // By reference for a reason: an Int64's value() points inside the PgParam itself, so a copy made
  // by the loop would leave a dangling pointer in `bound`. The caller's params must stay in place
  // until the libpq call has taken them.
  for (const PgParam& param : params) {
    // libpq takes each length as an int, so the size is checked before the cast below narrows it.
    if (param.size() > static_cast<size_t>(INT_MAX)) {
      lastError_ = "a value too long for the server";
      return false;
    }
    bound.types.push_back(PgParam::TypeOf(param.kind()));
    // libpq reads a null pointer as SQL null: an empty value still needs one that is not.
    const char* value = param.value();
    if (param.kind() != PgParam::Kind::kNull && value == nullptr) value = kEmpty;
    bound.values.push_back(value);
    bound.lengths.push_back(static_cast<int>(param.size()));
    bound.formats.push_back(kBinaryFormat);
  }
  return true;
}

PgResult PgConnection::Checked(PGresult* raw) {
  // Takes ownership at once, so the result is cleared on every path.
  PgResult result(raw);
  if (!result.ok()) NoteFailure(result);
  return result;
}

void PgConnection::NoteFailure(const PgResult& result) {
  // Only the first failure after a break is noted; later statements on the same dead connection
  // fail too but do not count again. Connect resets the flag.
  if (!brokenNoted_ && broken()) {
    brokenNoted_ = true;
    NoteConnectionEvent();
  }
  // The result's own message comes first, then the connection's, then a fixed text, so lastError_
  // is never empty after a noted failure.
  lastError_ = result.get() != nullptr ? result.message() : std::string();
  if (lastError_.empty() && conn_ != nullptr) lastError_ = OneLine(PQerrorMessage(conn_.get()));
  if (lastError_.empty()) lastError_ = "the server gave no result";
}

PgResult PgConnection::Exec(std::string_view sql, std::span<const PgParam> params) {
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return PgResult();
  }
  BoundParams bound;
  // Bind has already set lastError_. Nothing was sent, so no round trip is counted.
  if (!Bind(params, bound)) return PgResult();
  // A string_view need not end in a null byte, which libpq's C strings require.
  const std::string text(sql);
  CountRoundTrip();
  return Checked(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()),
                              bound.types.data(), bound.values.data(), bound.lengths.data(),
                              bound.formats.data(), kBinaryFormat));
}

Status PgConnection::Run(std::string_view sql, std::span<const PgParam> params) {
  return StatusOfPg(Exec(sql, params));
}

Status PgConnection::RunScript(std::string_view sql) {
  return StatusOfPg(ExecScript(sql));
}

PgResult PgConnection::ExecScript(std::string_view sql) {
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return PgResult();
  }
  const std::string text(sql);
  CountRoundTrip();
  // PQexec accepts several statements, which PQexecParams does not, and the server runs them as
  // one transaction unless the script has its own BEGIN and COMMIT. Its rows come back in text
  // format, so int64() gives nothing for them.
  return Checked(PQexec(conn_.get(), text.c_str()));
}

Status PgConnection::Prepare(const std::string& name, std::string_view sql,
                             std::span<const PgParam::Kind> kinds) {
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return kStatusIoError;
  }
  // The kinds stand in the order $1, $2 and so on. They fix the types here, which is why
  // ExecPrepared passes none.
  std::vector<Oid> types;
  for (PgParam::Kind kind : kinds) types.push_back(PgParam::TypeOf(kind));
  const std::string text(sql);
  CountRoundTrip();
  return StatusOfPg(Checked(PQprepare(conn_.get(), name.c_str(), text.c_str(),
                                      static_cast<int>(types.size()), types.data())));
}

PgResult PgConnection::ExecPrepared(const std::string& name, std::span<const PgParam> params) {
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return PgResult();
  }
  BoundParams bound;
  if (!Bind(params, bound)) return PgResult();
  CountRoundTrip();
  return Checked(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                                bound.values.data(), bound.lengths.data(), bound.formats.data(),
                                kBinaryFormat));
}

// No round trip is counted here, as nothing is waited for; the TakeResult that must follow each
// successful send counts it.
bool PgConnection::SendPrepared(const std::string& name, std::span<const PgParam> params) {
  if (conn_ == nullptr) return false;
  BoundParams bound;
  if (!Bind(params, bound)) return false;
  return PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                             bound.values.data(), bound.lengths.data(), bound.formats.data(),
                             kBinaryFormat) == 1;
}

bool PgConnection::Send(std::string_view sql) {
  if (conn_ == nullptr) return false;
  const std::string text(sql);
  // PQsendQueryParams with no parameters, and not PQsendQuery, because only the former can ask for
  // a binary result.
  return PQsendQueryParams(conn_.get(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                           kBinaryFormat) == 1;
}

PgResult PgConnection::TakeResult() {
  if (conn_ == nullptr) return PgResult();
  CountRoundTrip();
  // When nothing was sent libpq gives null at once, which is recorded as a failure like any other.
  PgResult result(PQgetResult(conn_.get()));
  // Whatever follows the answer (nothing, for one statement) is read to the end, so that the
  // connection is idle again.
  while (PGresult* more = PQgetResult(conn_.get())) PQclear(more);
  if (!result.ok()) NoteFailure(result);
  return result;
}

std::vector<PgResult> PgConnection::Pipeline(std::span<const PgStep> steps) {
  // Every slot starts as an empty result, which is not ok, so a step that is never sent or never
  // answered needs no further handling.
  std::vector<PgResult> results(steps.size());
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return results;
  }
  PGconn* conn = conn_.get();
  if (PQenterPipelineMode(conn) != 1) {
    lastError_ = OneLine(PQerrorMessage(conn));
    return results;
  }
  // Everything is sent before any answer is read.
  std::size_t sent = 0;
  // True while no queued statement waits for a sync. If the third of four steps cannot be bound
  // and none asked for a sync, two are sent, this is false, and the sync after the loop closes
  // them.
  bool synced = true;
  std::string sendError;
  for (const PgStep& step : steps) {
    BoundParams bound;
    if (!Bind(step.params, bound)) {
      // Kept aside, since an earlier step may turn out to have failed on the server, and that
      // error takes precedence at the end.
      sendError = lastError_;
      break;
    }
    const auto count = static_cast<int>(step.params.size());
    const int queued =
        step.prepared != nullptr
            ? PQsendQueryPrepared(conn, step.prepared->c_str(), count, bound.values.data(),
                                  bound.lengths.data(), bound.formats.data(), kBinaryFormat)
            : PQsendQueryParams(conn, std::string(step.sql).c_str(), count, bound.types.data(),
                                bound.values.data(), bound.lengths.data(), bound.formats.data(),
                                kBinaryFormat);
    if (queued != 1) {
      sendError = OneLine(PQerrorMessage(conn));
      break;
    }
    ++sent;
    synced = false;
    // The last step always gets a sync, asked for or not; without one the server need not send its
    // answers.
    if (step.syncAfter || sent == steps.size()) {
      if (PQpipelineSync(conn) != 1) {
        sendError = OneLine(PQerrorMessage(conn));
        break;
      }
      synced = true;
    }
  }
  // What was sent is ended by a sync, so that its answers come.
  if (!synced && PQpipelineSync(conn) != 1 && sendError.empty()) {
    sendError = OneLine(PQerrorMessage(conn));
  }
  // One count for the whole batch, whatever the number of steps or syncs.
  if (sent > 0) CountRoundTrip();
  bool failed = false;
  for (std::size_t i = 0; i < sent; ++i) {
    // Each statement gives its result and then a null, while a sync gives a single result with no
    // null after it. The reads below must follow that pattern exactly.
    PgResult result(PQgetResult(conn));
    if (result.get() == nullptr) break;  // the connection broke: no answers
    // A statement's answer ends with nothing.
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
    // Only the first failure is noted. The steps the server skips after it are not ok either, and
    // would replace the real reason.
    if (!result.ok() && !failed) {
      failed = true;
      NoteFailure(result);
    }
    results[i] = std::move(result);
    // Mirrors the rule for sending: one sync after each step that asked for it and one after the
    // last step sent. With four steps and a sync asked after the third, syncs are read at i = 2
    // and i = 3. If the two rules differed, a sync would be taken for a statement's answer.
    if (steps[i].syncAfter || i + 1 == sent) {
      PgResult sync(PQgetResult(conn));
      if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) break;
    }
  }
  if (PQexitPipelineMode(conn) != 1) {
    // Answers still pending (a broken connection): nothing more can be read from it.
    if (!failed) lastError_ = OneLine(PQerrorMessage(conn));
    failed = true;
  }
  // A send error is reported only when no answer failed, as the server's failure came from an
  // earlier step.
  if (!sendError.empty() && !failed) lastError_ = sendError;
  return results;
}

Status PgConnection::CopyIn(std::string_view sql, std::string_view data) {
  if (const Status status = BeginCopyIn(sql); status != kStatusOk) return status;
  return EndCopyIn(data);
}

Status PgConnection::BeginCopyIn(std::string_view sql) {
  if (conn_ == nullptr) {
    lastError_ = "not connected to a server";
    return kStatusIoError;
  }
  const std::string text(sql);
  CountRoundTrip();
  // Not passed through Checked: a COPY that has started is not ok() and would be noted as a
  // failure.
  PgResult start(PQexec(conn_.get(), text.c_str()));
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    // The statement succeeded as something else, so it has run and no COPY is open.
    if (start.ok()) {
      lastError_ = "the statement is not a COPY from the client";
      return kStatusIoError;
    }
    NoteFailure(start);
    return StatusOfPg(start);
  }
  // SendCopyData refuses to send while this text is set, so one left from an earlier COPY must not
  // reach the new one.
  copySendError_.clear();
  return kStatusOk;
}

bool PgConnection::SendCopyData(std::string_view data) {
  // After one failed piece nothing more is sent, so the stream never continues past a gap.
  if (!copySendError_.empty()) return false;
  while (!data.empty()) {
    // libpq takes the length as an int, which a piece always fits. The server reads one continuous
    // stream, so a cut may fall inside a row: 2.5 MiB goes as 1, 1 and 0.5 MiB.
    const size_t piece = std::min(data.size(), kCopyChunk);
    if (PQputCopyData(conn_.get(), data.data(), static_cast<int>(piece)) != 1) {
      copySendError_ = OneLine(PQerrorMessage(conn_.get()));
      // An empty copySendError_ means that no send has failed, so a failure must leave some text.
      if (copySendError_.empty()) copySendError_ = "the data could not be sent";
      return false;
    }
    data.remove_prefix(piece);
  }
  return true;
}

Status PgConnection::EndCopyIn(std::string_view last) {
  // False also when an earlier piece failed, as SendCopyData then refuses at once, even for an
  // empty `last`.
  const bool sent = SendCopyData(last);
  // Copied before it is cleared, because the text is needed below once the server's answer is
  // known.
  const std::string sendError = copySendError_;
  copySendError_.clear();
  // Ending with an error message makes the server abandon the COPY, so a part is never kept.
  const bool ended = PQputCopyEnd(conn_.get(), sent ? nullptr : "the data was not all sent") == 1;
  // The COPY's own result, then nothing. The server's failure is the outcome when it gave one
  // (a full disk stops a long COPY midway, and the send then fails too); else the send's.
  CountRoundTrip();
  Status status = kStatusOk;
  // Reads on to the null even after a failure, or the next statement would find the connection
  // busy. Only the first failure sets the status.
  while (PGresult* raw = PQgetResult(conn_.get())) {
    PgResult result(raw);
    if (status.ok() && !result.ok()) {
      NoteFailure(result);
      status = StatusOfPg(result);
    }
  }
  if (!status.ok()) return status;
  // The server reported no failure, but success also needs all the data and the end mark to have
  // been sent.
  if (sent && ended) return kStatusOk;
  lastError_ = !sendError.empty() ? sendError : OneLine(PQerrorMessage(conn_.get()));
  return kStatusIoError;
}

}  // namespace recmgr
