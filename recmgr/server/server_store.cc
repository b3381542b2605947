#include "recmgr/server/server_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "recmgr/format/file_format.h"
#include "recmgr/format/key_column.h"
#include "recmgr/server/pg_copy_binary.h"
#include "recmgr/server/server_access.h"
#include "recmgr/server/server_catalog.h"
#include "recmgr/server/server_rows.h"

namespace recmgr {
namespace {

using Kind = PgParam::Kind;

// A read fetches this many rows first, and four times as many each time it reads on, up to the
// most: a get equal costs one small round trip, and reading a file in order one per batch.
constexpr int64_t kFirstBatch = 16;
constexpr int64_t kLargestBatch = 8192;
// A reader that has come this far (a batch this large came back full) has the next batch sent
// ahead of it.
constexpr int64_t kReadAheadFrom = 1024;
// A load sends its rows by one COPY, in pieces of about this many bytes: the server stores
// each piece while the program makes the next.
constexpr std::size_t kLoadPieceBytes = 256 * 1024;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A statement of ours, prepared on the session's connection the first time it runs.
struct Prepared {
  std::string sql;
  std::vector<Kind> kinds;
  std::string name;    // empty until prepared
  uint64_t epoch = 0;  // the session's connection it was prepared on
};

// Statements made per key serial (a key's own column), each prepared on first use.
using PerSerial = std::vector<std::pair<int64_t, Prepared>>;

// The statement of `list` for `serial`, made by `make` the first time it is asked for.
template <class Make>
Prepared& ForSerial(PerSerial& list, int64_t serial, Make&& make) {
  for (auto& [known, statement] : list) {
    if (known == serial) return statement;
  }
  return list.emplace_back(serial, make()).second;
}

class ServerStore;

class ServerScan final : public StoreScan, private ServerSession::ReadAhead {
 public:
  // `keyColumns`: how many keys' columns follow the checksum (a key's read; an id scan has
  // none), the `path`th of them the key read along.
  ServerScan(ServerStore& store, std::string first, std::vector<Kind> firstKinds, std::string next,
             std::size_t keyColumns, std::size_t path)
      : store_(store), keyColumns_(keyColumns), path_(path), row_(keyColumns) {
    first_.sql = std::move(first);
    first_.kinds = std::move(firstKinds);
    next_.sql = std::move(next);
    next_.kinds = {keyed() ? Kind::kBytes : Kind::kInt64, Kind::kInt64};
  }

  ~ServerScan() override;

  void Release() override;
  void RestartAt(std::string_view keyColumn) override {
    Release();
    hasBound_ = true;
    boundKey_.assign(keyColumn);
  }
  void RestartAt(int64_t id) override {
    Release();
    hasBound_ = true;
    boundId_ = id;
  }
  Status Step() override;

  int64_t id() const override { return row_.id; }
  std::span<const uint8_t> data() const override { return row_.data; }
  std::span<const uint8_t> keyColumn() const override { return row_.keyColumn; }
  bool hasChecksum() const override { return row_.checksum.has_value(); }
  int64_t checksum() const override { return row_.checksum.value_or(0); }
  std::size_t keyColumnCount() const override { return keyColumns_; }
  std::optional<std::span<const uint8_t>> keyColumnOf(std::size_t key) const override {
    return key < row_.keyColumns.size() ? row_.keyColumns[key] : std::nullopt;
  }

 private:
  // The values of the row in hand, read out of its batch once: a read asks for most of them
  // more than once, and each ask of the batch is several calls into libpq.
  struct Row {
    explicit Row(std::size_t count) : keyColumns(count) {}
    int64_t id = 0;
    std::span<const uint8_t> data;
    std::optional<int64_t> checksum;
    std::span<const uint8_t> keyColumn;  // the column of the key read along
    std::vector<std::optional<std::span<const uint8_t>>> keyColumns;
  };
  // Reads row `at` of the batch in hand into row_.
  void TakeRow(int at);
  // The answer of the batch sent ahead arrives (another use of the connection comes first).
  void Collect() override;
  // Sends the batch after the one in hand ahead, once the reader has read on for a while: it
  // reads on while the server makes the next batch.
  void ReadOnAhead();
  // The parameters that read on strictly after the last row in hand.
  void ParamsAfterLast(std::vector<PgParam>& params, std::string& lastKey) const;

  bool keyed() const { return keyColumns_ > 0; }

  ServerStore& store_;
  const std::size_t keyColumns_;
  const std::size_t path_;  // in a key's read, the key read along among the key columns
  Prepared first_, next_;
  bool inFlight_ = false;  // a batch was sent ahead and its answer is not read yet
  // The answer of the batch sent ahead, read and taken apart on a thread of its own while the
  // reader works through the batch in hand (invalid: read when collected).
  std::future<PgResult> arriving_;
  bool haveAhead_ = false;
  PgResult ahead_;  // the answer of the batch sent ahead, once collected
  int64_t aheadBatch_ = 0;
  bool hasBound_ = false;
  std::string boundKey_;
  int64_t boundId_ = 0;
  PgResult result_;
  int rows_ = 0;
  int at_ = -1;            // the row in hand, in result_
  bool integers_ = false;  // result_'s id and checksum are in binary format, as asked
  Row row_;
  bool fetched_ = false;
  bool exhausted_ = false;  // the last batch came back short: nothing follows it
  int64_t batch_ = kFirstBatch;
};

class ServerStore final : public Store,
                          private ServerSession::Participant,
                          private ServerSession::ReadAhead {
 public:
  ServerStore(std::shared_ptr<ServerSession> session, std::string tableSet, uint32_t oid)
      : session_(std::move(session)), tableSet_(std::move(tableSet)), oid_(oid) {
    locks_ = ServerLockSpace(session_, oid_, tableSet_);
  }
  ~ServerStore() override;

  Status Open();
  PgConnection& db() { return session_->db(); }
  ServerSession& session() { return *session_; }
  // Prepares `statement` if it is not yet, without running it.
  bool Ready(Prepared& statement);
  // Runs `statement`, preparing it first on its first use.
  PgResult Run(Prepared& statement, std::span<const PgParam> params);
  Status RunStatus(Prepared& statement, std::span<const PgParam> params) {
    return StatusOfPg(Run(statement, params));
  }
  // Ends the load's COPY, if one is open: 0, or how the COPY failed.
  Status FlushLoad();
  // A prepared statement no longer needed: freed on the server when the file closes.
  void Retire(const Prepared& statement) {
    // One prepared on a connection that broke went with it.
    if (!statement.name.empty() && statement.epoch == session_->epoch()) {
      retired_.emplace_back(statement.name, statement.epoch);
    }
  }
  // Retires the statements made per key serial, which a new layout makes anew.
  void RetirePerSerial() {
    for (PerSerial* list : {&distinct_, &setColumn_, &valueExists_}) {
      for (const auto& [serial, statement] : *list) Retire(statement);
      list->clear();
    }
  }

  void SetTransactionListener(TransactionListener* listener) override { listener_ = listener; }
  bool connectionLost() const override { return session_->lost(); }
  uint64_t connectionEpoch() const override { return session_->epoch(); }
  void AbandonConnection() override {
    // A connection made anew already ended the old one's transaction (Reconnect).
    if (session_->lost()) session_->Abandon();
  }
  Status Reconnect(const std::string& linkPath) override {
    if (!session_->lost()) return kStatusOk;
    LinkFile link;
    if (ReadLinkFile(linkPath, link) == kStatusOk && link.tableSet == tableSet_) {
      session_->MoveTo(link.server);
    }
    std::string why;
    return session_->Reconnect(why);
  }
  std::shared_ptr<const LockSpace> lockSpace() const override { return locks_; }
  bool readOnly() const override { return false; }
  bool checksums() const override { return true; }
  Status LoadLayout(FileDef& def, std::vector<int64_t>& serials, std::string& extension) override;
  Status PrepareLayout(const std::vector<int64_t>& serials) override;

  std::unique_ptr<StoreScan> NewKeyScan(int64_t serial, catalog::KeyScan which,
                                        Status& status) override;
  std::unique_ptr<StoreScan> NewIdScan(bool ascending, Status& status) override;
  Status ReadRecord(int64_t id, std::string& data, bool& found, bool& hasChecksum,
                    int64_t& checksum) override;
  Status MaxId(int64_t& out) override;
  Status CountRecords(uint64_t& count) override;
  Status CountDistinct(int64_t serial, bool duplicates, uint64_t& count) override;

  Status Insert(const RecordRow& row) override;
  Status Update(const RecordRow& row, bool& found) override;
  Status Delete(int64_t id, bool& found) override;

  Status GetMeta(std::string_view name, std::string& out, bool& found) override;
  Status PutMeta(std::string_view name, std::span<const uint8_t> value) override;
  Status DeleteMeta(std::string_view name) override;

  Status Begin() override;
  Status HoldWriteLock() override { return beginPutOff_ ? BeginPutOff() : kStatusOk; }
  void CommitWithChange(bool atOnce) override { commitWithChange_ = atOnce; }
  Status BeginAlone() override;
  Status Commit() override;
  void Rollback() override;
  Status BeginBatch() override;
  Status CommitBatch() override;
  void RollbackBatch() override;
  // Begins the write transaction now, with the file's write lock, and runs `first` (when
  // given) in the same round trip: `answer` is its result.
  Status BeginAtOnce(Prepared* first = nullptr, std::span<const PgParam> params = {},
                     PgResult* answer = nullptr);

  Status AddKeyColumn(int64_t serial) override {
    return Write(server_catalog::AddKeyColumn(tableSet_, serial));
  }
  Status DropKeyColumn(int64_t serial) override {
    return Write(server_catalog::DropKeyColumn(tableSet_, serial));
  }
  Status CreateKeyIndex(int64_t serial, bool duplicates, bool ifMissing) override {
    return Write(server_catalog::CreateKeyIndex(tableSet_, serial, duplicates, ifMissing));
  }
  Status DropKeyIndex(int64_t serial) override {
    return Write(server_catalog::DropKeyIndex(tableSet_, serial));
  }
  Status ReadChunk(int64_t after, int limit, std::vector<ChunkRow>& out) override;
  Status SetKeyColumn(int64_t serial, int64_t id, std::string_view column) override;
  Status InsertKey(int64_t keyNumber, int64_t serial, bool supplemental) override;
  Status DeleteKey(int64_t keyNumber) override;
  Status RenumberKey(int64_t from, int64_t to) override;

  Status TuneForWriting() override { return kStatusOk; }
  Status TuneForLoad() override;
  Status TuneForBuild(bool building) override;
  void Checkpoint(bool) override {}
  void Close(bool) override;

 private:
  // The session's participant: another file commits or rolls back the shared transaction.
  Status BeforeSharedCommit() override;
  void SharedTransactionEnded(bool committed, Status cause) override;
  const std::string& tableSetName() const override { return tableSet_; }
  // The load's COPY is ended, for another use of the connection.
  void Collect() override;
  // Ends this store's part in a transaction that is over.
  void LeftTransaction();
  // The begin that Begin put off, made now, before anything of this file reads or writes in
  // the group; `first` goes with it. A failure ends the group: nothing of it was written.
  Status BeginPutOff(Prepared* first = nullptr, std::span<const PgParam> params = {},
                     PgResult* answer = nullptr);
  // BEGIN, the write lock waited for in the server and `first`, in one round trip (no
  // transaction is open on the connection). Nothing when the wait cannot be prepared.
  std::optional<Status> BeginFresh(Prepared* first, std::span<const PgParam> params,
                                   PgResult* answer);
  // An update or delete committed with its begin, its write lock and its commit, in one round
  // trip, when it is the group's first statement and the commit follows at once. Nothing when
  // it touched no row (nothing is committed then; the caller makes it again the usual way) or
  // cannot be sent so.
  std::optional<Status> ChangeAndCommit(Prepared& change, std::span<const PgParam> params);
  // A statement of ours that writes, run once (layout changes).
  Status Write(const std::string& sql);
  // A unique key's value met during a load: is it in the file?
  Status ValueInFile(std::size_t key, const std::string& column, bool& there);
  void StopLoad();
  // During a load: `row`'s unique key values are in the file (or about to be).
  void NoteLoaded(const RecordRow& row);

  std::shared_ptr<ServerSession> session_;
  const std::string tableSet_;
  const uint32_t oid_;
  std::shared_ptr<const LockSpace> locks_;
  TransactionListener* listener_ = nullptr;

  std::vector<int64_t> serials_;
  std::vector<bool> unique_;  // per key: no duplicates allowed
  Prepared insert_, update_, updateOrFail_, exists_, delete_, deleteOrFail_, byId_, maxId_, count_,
      getMeta_, putMeta_, deleteMeta_, chunk_, insertKey_, deleteKey_, renumberKey_;
  PerSerial distinct_, setColumn_, valueExists_;
  // Prepared names of an older layout and the connection they are on, freed at close.
  std::vector<std::pair<std::string, uint64_t>> retired_;

  bool wrote_ = false;      // this store wrote in the open transaction
  bool writeLock_ = false;  // it holds the file's write lock in it
  bool inBatch_ = false;
  // A group's begin, while no transaction was open: BEGIN and the write lock go with the
  // file's next statement, in its round trip.
  bool beginPutOff_ = false;
  // The next update or delete is committed right after it (CommitWithChange).
  bool commitWithChange_ = false;
  // The commit ChangeAndCommit made, answered by the Commit that follows.
  std::optional<Status> committedWithChange_;

  // A load that puts its indexes off sends its rows by a COPY, left open on the connection
  // while rows come (whoever uses the connection next ends it first: Collect), so that the
  // server stores them while the program makes the next ones. Nothing else can write the file
  // meanwhile (no other process has it open, and it was empty), so a
  // unique key's values are checked here: against the hashes of what the load wrote, and on a
  // hash met again against the file itself.
  bool loading_ = false;
  bool copyOpen_ = false;
  Status copyEnded_ = kStatusOk;  // how the COPY a use of the connection ended went
  PgCopyBinary copy_;
  std::string copySql_;
  std::vector<std::unordered_set<uint64_t>> loadedHashes_;  // per key; empty for duplicates
};

ServerScan::~ServerScan() {
  Release();
  store_.Retire(first_);
  store_.Retire(next_);
}

void ServerScan::Release() {
  // A batch sent ahead is read and dropped: the connection must be idle for what comes next.
  if (inFlight_) store_.session().Settle();
  haveAhead_ = false;
  ahead_ = PgResult();
  result_ = PgResult();
  rows_ = 0;
  at_ = -1;
  TakeRow(at_);
  fetched_ = false;
  exhausted_ = false;
  batch_ = kFirstBatch;
}

void ServerScan::Collect() {
  ahead_ = arriving_.valid() ? arriving_.get() : store_.session().connection().TakeResult();
  inFlight_ = false;
  haveAhead_ = true;
}

void ServerScan::TakeRow(int at) {
  using namespace server_catalog;
  const auto integer = [&](int column) -> std::optional<int64_t> {
    const std::optional<std::span<const uint8_t>> value = result_.value(at, column);
    return value && integers_ ? PgResult::IntegerOf(*value) : std::nullopt;
  };
  row_.id = integer(kScanIdColumn).value_or(0);
  row_.data = result_.bytes(at, kScanDataColumn);
  row_.checksum = integer(kScanChecksumColumn);
  for (std::size_t key = 0; key < row_.keyColumns.size(); ++key) {
    row_.keyColumns[key] = result_.value(at, ScanKeyColumnAt(key));
  }
  row_.keyColumn = keyed() ? row_.keyColumns[path_].value_or(std::span<const uint8_t>())
                           : std::span<const uint8_t>();
}

void ServerScan::ParamsAfterLast(std::vector<PgParam>& params, std::string& lastKey) const {
  if (keyed()) {
    const std::span<const uint8_t> column =
        result_.bytes(rows_ - 1, server_catalog::ScanKeyColumnAt(path_));
    lastKey.assign(column.begin(), column.end());
    params.push_back(PgParam::Bytes(std::string_view(lastKey)));
  } else {
    params.push_back(
        PgParam::Int64(result_.int64(rows_ - 1, server_catalog::kScanIdColumn).value_or(0)));
  }
}

void ServerScan::ReadOnAhead() {
  if (exhausted_ || rows_ < kReadAheadFrom || !store_.Ready(next_)) return;
  std::vector<PgParam> params;
  std::string lastKey;
  ParamsAfterLast(params, lastKey);
  const int64_t batch = std::min(batch_ * 4, kLargestBatch);
  params.push_back(PgParam::Int64(batch));
  ServerSession& session = store_.session();
  session.Settle();  // the connection must be idle to send
  if (!session.connection().SendPrepared(next_.name, params)) return;  // read on when needed
  aheadBatch_ = batch;
  inFlight_ = true;
  // Nothing else uses the connection until the answer is collected (ReadingAhead), so another
  // thread may read it meanwhile; without one, Collect reads it.
  PgConnection& connection = session.connection();
  try {
    arriving_ = std::async(std::launch::async, [&connection] { return connection.TakeResult(); });
  } catch (const std::system_error&) {
    arriving_ = {};
  }
  session.ReadingAhead(this);
}

Status ServerScan::Step() {
  if (at_ + 1 < rows_) {
    TakeRow(++at_);
    return kStatusOk;
  }
  if (exhausted_) return kStatusEndOfFile;
  if (const Status status = store_.FlushLoad(); status != kStatusOk) return status;
  if (inFlight_) store_.session().Settle();
  PgResult result;
  if (haveAhead_) {
    result = std::move(ahead_);
    haveAhead_ = false;
    batch_ = aheadBatch_;
  } else {
    std::vector<PgParam> params;
    std::string lastKey;
    Prepared* statement = &first_;
    if (fetched_) {
      // Read on strictly after the last row of the batch before.
      statement = &next_;
      ParamsAfterLast(params, lastKey);
      batch_ = std::min(batch_ * 4, kLargestBatch);
    } else if (hasBound_) {
      params.push_back(keyed() ? PgParam::Bytes(std::string_view(boundKey_))
                               : PgParam::Int64(boundId_));
    }
    params.push_back(PgParam::Int64(batch_));
    result = store_.Run(*statement, params);
  }
  if (const Status status = StatusOfPg(result); status != kStatusOk) {
    Release();
    return status;
  }
  result_ = std::move(result);
  rows_ = result_.rows();
  integers_ = result_.binary(server_catalog::kScanIdColumn) &&
              result_.binary(server_catalog::kScanChecksumColumn);
  at_ = rows_ > 0 ? 0 : -1;
  TakeRow(at_);
  fetched_ = true;
  exhausted_ = rows_ < batch_;
  if (rows_ == 0) return kStatusEndOfFile;
  ReadOnAhead();
  return kStatusOk;
}

ServerStore::~ServerStore() {
  // The connection is shared: an open COPY is ended before it goes with this file.
  if (copyOpen_) session_->Settle();
}

Status ServerStore::Open() {
  // The application mark and the format, as a local file's header: anything else is not ours.
  std::string text;
  bool found = false;
  if (const Status status = GetMeta(server_catalog::kMetaApplication, text, found);
      status != kStatusOk) {
    return status == kStatusFileNotFound || status == kStatusAccessDenied ? status
                                                                          : kStatusNotOurFile;
  }
  if (!found || text != server_catalog::kApplicationText) return kStatusNotOurFile;
  if (const Status status = GetMeta(server_catalog::kMetaFormat, text, found);
      status != kStatusOk) {
    return status;
  }
  if (!found || text != server_catalog::kFormatText) return kStatusNotOurFile;
  return kStatusOk;
}

bool ServerStore::Ready(Prepared& statement) {
  // A statement prepared on a connection that broke is prepared again on the new one.
  if (!statement.name.empty() && statement.epoch == session_->epoch()) return true;
  const std::string name = session_->StatementName();
  if (db().Prepare(name, statement.sql, statement.kinds) != kStatusOk) return false;
  statement.name = name;
  statement.epoch = session_->epoch();
  return true;
}

PgResult ServerStore::Run(Prepared& statement, std::span<const PgParam> params) {
  if (beginPutOff_) {
    PgResult answer;
    if (const Status status = BeginPutOff(&statement, params, &answer); status != kStatusOk) {
      return PgResult::NotSent(status);
    }
    return answer;
  }
  if (!Ready(statement)) return db().Exec(statement.sql, params);  // its failure, as it runs
  return db().ExecPrepared(statement.name, params);
}

Status ServerStore::LoadLayout(FileDef& def, std::vector<int64_t>& serials,
                               std::string& extension) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const PgResult meta = db().Exec(server_catalog::AllMeta(tableSet_));
  if (const Status status = StatusOfPg(meta); status != kStatusOk) return status;
  std::vector<uint8_t> definition;
  for (int r = 0; r < meta.rows(); ++r) {
    const std::string_view name = meta.text(r, 0);
    const std::span<const uint8_t> value = meta.bytes(r, 1);
    if (name == catalog::kMetaDefinition) definition.assign(value.begin(), value.end());
    if (name == catalog::kMetaExtension) extension.assign(value.begin(), value.end());
  }
  if (ParseFileDefinition(definition, def) != kStatusOk) return kStatusIoError;
  const PgResult keys = db().Exec(server_catalog::AllKeys(tableSet_));
  if (const Status status = StatusOfPg(keys); status != kStatusOk) return status;
  if (const Status status = ReconcileKeys(KeyRowsOf(keys), def, serials); status != kStatusOk) {
    return status;
  }
  unique_.assign(def.keys.size(), false);
  for (std::size_t k = 0; k < def.keys.size(); ++k) unique_[k] = !def.keys[k].duplicates;
  return kStatusOk;
}

Status ServerStore::PrepareLayout(const std::vector<int64_t>& serials) {
  serials_ = serials;
  for (Prepared* old : {&insert_, &update_}) {
    Retire(*old);
  }
  std::vector<Kind> row = {Kind::kInt64, Kind::kBytes};
  row.insert(row.end(), serials.size(), Kind::kBytes);
  row.push_back(Kind::kInt64);
  insert_ = {server_catalog::InsertRecord(tableSet_, serials), row, {}};
  update_ = {server_catalog::UpdateRecord(tableSet_, serials, unique_), row, {}};
  Retire(updateOrFail_);
  updateOrFail_ = {server_catalog::ChangedOrFail(update_.sql), row, {}};
  if (exists_.sql.empty()) {
    exists_ = {server_catalog::RecordExists(tableSet_), {Kind::kInt64}, {}};
    delete_ = {server_catalog::DeleteRecord(tableSet_), {Kind::kInt64}, {}};
    deleteOrFail_ = {server_catalog::ChangedOrFail(delete_.sql), {Kind::kInt64}, {}};
    byId_ = {server_catalog::RecordById(tableSet_), {Kind::kInt64}, {}};
    maxId_ = {server_catalog::MaxRecordId(tableSet_), {}, {}};
    count_ = {server_catalog::CountRecords(tableSet_), {}, {}};
    chunk_ = {server_catalog::RecordsInChunks(tableSet_), {Kind::kInt64, Kind::kInt64}, {}};
    insertKey_ = {
        server_catalog::InsertKey(tableSet_), {Kind::kInt64, Kind::kInt64, Kind::kInt64}, {}};
    deleteKey_ = {server_catalog::DeleteKey(tableSet_), {Kind::kInt64}, {}};
    renumberKey_ = {server_catalog::RenumberKey(tableSet_), {Kind::kInt64, Kind::kInt64}, {}};
  }
  RetirePerSerial();
  copySql_ = server_catalog::CopyRecords(tableSet_, serials, false);
  return kStatusOk;
}

std::unique_ptr<StoreScan> ServerStore::NewKeyScan(int64_t serial, catalog::KeyScan which,
                                                   Status& status) {
  using catalog::KeyScan;
  const bool ascending =
      which == KeyScan::kFirst || which == KeyScan::kAtLeast || which == KeyScan::kAbove;
  const bool bounded = which != KeyScan::kFirst && which != KeyScan::kLast;
  const auto path = std::find(serials_.begin(), serials_.end(), serial);
  if (path == serials_.end()) {
    status = kStatusIoError;  // a key this layout does not have
    return nullptr;
  }
  std::vector<Kind> kinds;
  if (bounded) kinds.push_back(Kind::kBytes);
  kinds.push_back(Kind::kInt64);
  status = kStatusOk;
  return std::make_unique<ServerScan>(
      *this, server_catalog::ScanKey(tableSet_, serial, which, serials_), kinds,
      server_catalog::ScanKey(tableSet_, serial, ascending ? KeyScan::kAbove : KeyScan::kBelow,
                              serials_),
      serials_.size(), static_cast<std::size_t>(path - serials_.begin()));
}

std::unique_ptr<StoreScan> ServerStore::NewIdScan(bool ascending, Status& status) {
  status = kStatusOk;
  return std::make_unique<ServerScan>(*this, server_catalog::ScanIds(tableSet_, ascending, false),
                                      std::vector<Kind>{Kind::kInt64, Kind::kInt64},
                                      server_catalog::ScanIds(tableSet_, ascending, true), 0, 0);
}

Status ServerStore::ReadRecord(int64_t id, std::string& data, bool& found, bool& hasChecksum,
                               int64_t& checksum) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const PgParam params[] = {PgParam::Int64(id)};
  // Read with its lock, when the lock was just granted.
  std::optional<PgResult> underLock = session_->TakeReadUnderLock(oid_, id);
  const PgResult result = underLock ? std::move(*underLock) : Run(byId_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  found = result.rows() == 1;
  if (found) {
    const std::span<const uint8_t> bytes = result.bytes(0, 0);
    data.assign(bytes.begin(), bytes.end());
    hasChecksum = !result.isNull(0, 1);
    checksum = result.int64(0, 1).value_or(0);
  }
  return kStatusOk;
}

Status ServerStore::MaxId(int64_t& out) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const PgResult result = Run(maxId_, {});
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  out = result.int64(0, 0).value_or(0);
  return kStatusOk;
}

Status ServerStore::CountRecords(uint64_t& count) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const PgResult result = Run(count_, {});
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  count = static_cast<uint64_t>(result.int64(0, 0).value_or(0));
  return kStatusOk;
}

Status ServerStore::CountDistinct(int64_t serial, bool duplicates, uint64_t& count) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  Prepared& statement = ForSerial(distinct_, serial, [&] {
    return Prepared{server_catalog::DistinctValues(tableSet_, serial, duplicates), {}, {}};
  });
  const PgResult result = Run(statement, {});
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  count = static_cast<uint64_t>(result.int64(0, 0).value_or(0));
  return kStatusOk;
}

// The bound values of an insert or update: id, data, the key columns, the checksum.
std::vector<PgParam> RowParams(const RecordRow& row) {
  std::vector<PgParam> params;
  params.reserve(row.columns->size() + 3);
  params.push_back(PgParam::Int64(row.id));
  params.push_back(PgParam::Bytes(row.data));
  for (std::size_t k = 0; k < row.columns->size(); ++k) {
    params.push_back((*row.present)[k] ? PgParam::Bytes(std::string_view((*row.columns)[k]))
                                       : PgParam::Null());
  }
  params.push_back(PgParam::Int64(row.checksum));
  return params;
}

uint64_t HashOf(const std::string& column) {
  return std::hash<std::string>{}(column);
}

Status ServerStore::ValueInFile(std::size_t key, const std::string& column, bool& there) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const int64_t serial = serials_[key];
  Prepared& statement = ForSerial(valueExists_, serial, [&] {
    return Prepared{server_catalog::KeyValueExists(tableSet_, serial), {Kind::kBytes}, {}};
  });
  const PgParam params[] = {PgParam::Bytes(std::string_view(column))};
  const PgResult result = Run(statement, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  there = result.rows() > 0;
  return kStatusOk;
}

Status ServerStore::Insert(const RecordRow& row) {
  wrote_ = true;
  if (loading_ && !inBatch_) {
    for (std::size_t k = 0; k < unique_.size(); ++k) {
      if (!unique_[k] || !(*row.present)[k]) continue;
      if (loadedHashes_[k].count(HashOf((*row.columns)[k])) == 0) continue;
      bool there = false;
      if (const Status status = ValueInFile(k, (*row.columns)[k], there); status != kStatusOk) {
        return status;
      }
      if (there) return kStatusDuplicateKey;
    }
    NoteLoaded(row);
    if (!copyOpen_) {
      // A COPY another use of the connection ended, and that failed, is answered first.
      if (const Status status = FlushLoad(); status != kStatusOk) return status;
      // The group's begin, put off, goes first: the COPY writes inside it.
      if (beginPutOff_) {
        if (const Status status = BeginPutOff(); status != kStatusOk) return status;
      }
      PgConnection& connection = db();  // idle: a read sent ahead is collected first
      if (const Status status = connection.BeginCopyIn(copySql_); status != kStatusOk) {
        return status;
      }
      copyOpen_ = true;
      session_->ReadingAhead(this);
    }
    copy_.BeginRow(static_cast<int16_t>(row.columns->size() + 3));
    copy_.Int8(row.id);
    copy_.Bytes(row.data);
    for (std::size_t k = 0; k < row.columns->size(); ++k) {
      if ((*row.present)[k]) {
        copy_.Bytes(std::string_view((*row.columns)[k]));
      } else {
        copy_.Null();
      }
    }
    copy_.Int8(row.checksum);
    if (copy_.Piece().size() < kLoadPieceBytes) return kStatusOk;
    // A piece that cannot be sent ends the COPY: the server says why.
    if (!session_->connection().SendCopyData(copy_.Piece())) return FlushLoad();
    copy_.Sent();
    return kStatusOk;
  }
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const std::vector<PgParam> params = RowParams(row);
  const PgResult result = Run(insert_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  // A row that met a unique key's value was left out, and the transaction goes on.
  if (result.affectedRows() != 1) return kStatusDuplicateKey;
  NoteLoaded(row);
  return kStatusOk;
}

Status ServerStore::Update(const RecordRow& row, bool& found) {
  wrote_ = true;
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const std::vector<PgParam> params = RowParams(row);
  if (const std::optional<Status> status = ChangeAndCommit(updateOrFail_, params)) {
    found = *status == kStatusOk;
    return *status;
  }
  const PgResult result = Run(update_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  found = result.affectedRows() == 1;
  if (found) {
    NoteLoaded(row);  // its new values are in the file now: a load's later rows meet them
    return kStatusOk;
  }
  // Not updated: no record at the position, or another one holds a new unique value.
  const PgParam id[] = {PgParam::Int64(row.id)};
  const PgResult exists = Run(exists_, id);
  if (const Status status = StatusOfPg(exists); status != kStatusOk) return status;
  if (exists.rows() == 0) return kStatusOk;
  found = true;
  return kStatusDuplicateKey;
}

Status ServerStore::Delete(int64_t id, bool& found) {
  wrote_ = true;
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const PgParam params[] = {PgParam::Int64(id)};
  if (const std::optional<Status> status = ChangeAndCommit(deleteOrFail_, params)) {
    found = *status == kStatusOk;
    return *status;
  }
  const PgResult result = Run(delete_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  found = result.affectedRows() == 1;
  return kStatusOk;
}

Status ServerStore::GetMeta(std::string_view name, std::string& out, bool& found) {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  if (getMeta_.sql.empty()) getMeta_ = {server_catalog::GetMeta(tableSet_), {Kind::kText}, {}};
  const PgParam params[] = {PgParam::Text(name)};
  const PgResult result = Run(getMeta_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  found = result.rows() == 1;
  if (found) {
    const std::span<const uint8_t> value = result.bytes(0, 0);
    out.assign(value.begin(), value.end());
  }
  return kStatusOk;
}

Status ServerStore::PutMeta(std::string_view name, std::span<const uint8_t> value) {
  wrote_ = true;
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  if (putMeta_.sql.empty()) {
    putMeta_ = {server_catalog::PutMeta(tableSet_), {Kind::kText, Kind::kBytes}, {}};
  }
  const PgParam params[] = {PgParam::Text(name), PgParam::Bytes(value)};
  return RunStatus(putMeta_, params);
}

Status ServerStore::DeleteMeta(std::string_view name) {
  wrote_ = true;
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  if (deleteMeta_.sql.empty()) {
    deleteMeta_ = {server_catalog::DeleteMeta(tableSet_), {Kind::kText}, {}};
  }
  const PgParam params[] = {PgParam::Text(name)};
  return RunStatus(deleteMeta_, params);
}

Status ServerStore::Begin() {
  // A group's first statement carries its begin. Not a load's: its rows wait to be sent, and
  // a begin that failed then would take them.
  if (!session_->inTransaction() && !loading_) {
    beginPutOff_ = true;
    return kStatusOk;
  }
  return BeginAtOnce();
}

Status ServerStore::BeginPutOff(Prepared* first, std::span<const PgParam> params,
                                PgResult* answer) {
  beginPutOff_ = false;
  const Status status = BeginAtOnce(first, params, answer);
  // The group the engine began is over, and lost nothing.
  if (status != kStatusOk && listener_ != nullptr) {
    listener_->SharedTransactionEnded(false, kStatusOk);
  }
  return status;
}

std::optional<Status> ServerStore::BeginFresh(Prepared* first, std::span<const PgParam> params,
                                              PgResult* answer) {
  const PgParam::Kind kinds[] = {Kind::kInt64, Kind::kText};
  const std::string* wait = session_->PreparedName(server_catalog::kWaitWriteLock, kinds);
  if (wait == nullptr) return std::nullopt;
  const std::string timeout = std::to_string(kBusyTimeoutMs);
  const PgParam lock[] = {PgParam::Int64(OneKeyLock(oid_, kWriteLockKind)), PgParam::Text(timeout)};
  std::vector<PgStep> steps = {{wait, {}, lock, false}};
  const bool withFirst = first != nullptr && Ready(*first);
  if (withFirst) steps.push_back({&first->name, {}, params, false});
  std::vector<PgResult> results;
  if (const Status status = session_->BeginWith(this, steps, results); status != kStatusOk) {
    return session_->lost() ? kStatusConnectionRemade : status;
  }
  Status locked = StatusOfPg(results[0]);
  if (locked != kStatusOk) {
    // The wait ran out (the lock timeout): the file is in use, as locally.
    if (locked == kStatusRecordLocked) locked = kStatusFileInUse;
    Rollback();
    return locked;
  }
  writeLock_ = true;
  if (first != nullptr && answer != nullptr) {
    *answer = withFirst ? std::move(results[1]) : Run(*first, params);
  }
  return kStatusOk;
}

std::optional<Status> ServerStore::ChangeAndCommit(Prepared& change,
                                                   std::span<const PgParam> params) {
  if (!std::exchange(commitWithChange_, false) || !beginPutOff_ || session_->inTransaction()) {
    return std::nullopt;
  }
  const PgParam::Kind kinds[] = {Kind::kInt64, Kind::kText};
  const std::string* wait = session_->PreparedName(server_catalog::kWaitWriteLock, kinds);
  if (wait == nullptr || !Ready(change)) return std::nullopt;
  const std::string timeout = std::to_string(kBusyTimeoutMs);
  const PgParam lock[] = {PgParam::Int64(OneKeyLock(oid_, kWriteLockKind)), PgParam::Text(timeout)};
  const PgStep steps[] = {{wait, {}, lock, false}, {&change.name, {}, params, false}};
  std::vector<PgResult> results;
  const Status committed = session_->BeginAndCommit(*this, steps, results);
  const bool changed = results[0].ok() && results[1].ok();
  if (!changed && results[1].sqlstate() == server_catalog::kTouchedNoRow) return std::nullopt;
  if (changed || committed == kStatusOk) {
    // Made, and committed or not: the Commit that follows answers which. The group's later
    // statements, if any, begin anew.
    beginPutOff_ = true;
    committedWithChange_ = committed;
    return kStatusOk;
  }
  beginPutOff_ = false;
  // Not made: the group is over and lost nothing.
  if (listener_ != nullptr) listener_->SharedTransactionEnded(false, kStatusOk);
  Status status = committed;
  if (status == kStatusRecordLocked && !results[0].ok()) status = kStatusFileInUse;
  return status;
}

Status ServerStore::BeginAtOnce(Prepared* first, std::span<const PgParam> params,
                                PgResult* answer) {
  beginPutOff_ = false;
  if (!session_->inTransaction()) {
    if (const std::optional<Status> status = BeginFresh(first, params, answer)) return *status;
  }
  if (const Status status = session_->Join(this); status != kStatusOk) return status;
  if (writeLock_) {
    if (first != nullptr && answer != nullptr) *answer = Run(*first, params);
    return kStatusOk;
  }
  // One writer at a time per file, as a local file's write lock: the lock goes with the
  // transaction. Taken without waiting in the server, so that no wait there can end the
  // transaction of the other files on this connection.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  const PgParam lock[] = {PgParam::Int64(OneKeyLock(oid_, kWriteLockKind))};
  for (;;) {
    const PgResult result = session_->ExecFixed(server_catalog::kTryWriteLock, lock);
    Status status = StatusOfPg(result);
    if (status == kStatusOk && result.int64(0, 0).value_or(0) == 1) {
      writeLock_ = true;
      if (first != nullptr && answer != nullptr) *answer = Run(*first, params);
      return kStatusOk;
    }
    if (status == kStatusOk && std::chrono::steady_clock::now() >= deadline) {
      status = kStatusFileInUse;
    }
    if (status != kStatusOk) {
      Rollback();
      return status;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Status ServerStore::BeginAlone() {
  // Other files' writes on this connection are committed first: a failure of this transaction
  // must not take them back.
  if (session_->inTransaction() && !session_->Joined(this)) {
    if (const Status status = session_->Commit(nullptr); status != kStatusOk) return status;
  }
  return BeginAtOnce();
}

Status ServerStore::Commit() {
  beginPutOff_ = false;
  const std::optional<Status> withChange = std::exchange(committedWithChange_, std::nullopt);
  const Status ahead = withChange.value_or(kStatusOk);
  if (!session_->Joined(this)) return ahead;  // nothing (more) was written
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  const Status status = session_->Commit(this);
  LeftTransaction();
  return ahead != kStatusOk ? ahead : status;
}

void ServerStore::Rollback() {
  beginPutOff_ = false;
  committedWithChange_.reset();
  StopLoad();
  if (!session_->Joined(this)) return;
  if (!wrote_ && !session_->Failed()) {
    session_->Leave(this);  // nothing of this file's to undo
  } else {
    const Status cause = session_->lost()     ? kStatusConnectionRemade
                         : session_->Failed() ? kStatusIoError
                                              : kStatusOk;
    session_->Rollback(this, cause);
  }
  LeftTransaction();
}

void ServerStore::LeftTransaction() {
  beginPutOff_ = false;
  wrote_ = false;
  writeLock_ = false;
  inBatch_ = false;
}

Status ServerStore::BeginBatch() {
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  if (beginPutOff_) {
    if (const Status status = BeginPutOff(); status != kStatusOk) return status;
  }
  inBatch_ = true;
  return db().Run(server_catalog::kSavepoint);
}

Status ServerStore::CommitBatch() {
  inBatch_ = false;
  return db().Run(server_catalog::kReleaseSavepoint);
}

void ServerStore::RollbackBatch() {
  inBatch_ = false;
  // What the batch wrote may be among a load's hashes: the load sends the rest row by row.
  StopLoad();
  static_cast<void>(db().Run(server_catalog::kRollbackToSavepoint));
  static_cast<void>(db().Run(server_catalog::kReleaseSavepoint));
}

Status ServerStore::ReadChunk(int64_t after, int limit, std::vector<ChunkRow>& out) {
  out.clear();
  const PgParam params[] = {PgParam::Int64(after), PgParam::Int64(limit)};
  const PgResult result = Run(chunk_, params);
  if (const Status status = StatusOfPg(result); status != kStatusOk) return status;
  for (int r = 0; r < result.rows(); ++r) {
    ChunkRow row;
    row.id = result.int64(r, 0).value_or(0);
    const std::span<const uint8_t> bytes = result.bytes(r, 1);
    row.data.assign(bytes.begin(), bytes.end());
    row.hasChecksum = !result.isNull(r, 2);
    row.checksum = result.int64(r, 2).value_or(0);
    out.push_back(std::move(row));
  }
  return kStatusOk;
}

Status ServerStore::SetKeyColumn(int64_t serial, int64_t id, std::string_view column) {
  wrote_ = true;
  Prepared& statement = ForSerial(setColumn_, serial, [&] {
    return Prepared{
        server_catalog::SetKeyColumn(tableSet_, serial), {Kind::kInt64, Kind::kBytes}, {}};
  });
  const PgParam params[] = {PgParam::Int64(id), PgParam::Bytes(column)};
  return RunStatus(statement, params);
}

Status ServerStore::InsertKey(int64_t keyNumber, int64_t serial, bool supplemental) {
  wrote_ = true;
  const PgParam params[] = {PgParam::Int64(keyNumber), PgParam::Int64(serial),
                            PgParam::Int64(supplemental ? 1 : 0)};
  return RunStatus(insertKey_, params);
}

Status ServerStore::DeleteKey(int64_t keyNumber) {
  wrote_ = true;
  const PgParam params[] = {PgParam::Int64(keyNumber)};
  return RunStatus(deleteKey_, params);
}

Status ServerStore::RenumberKey(int64_t from, int64_t to) {
  wrote_ = true;
  const PgParam params[] = {PgParam::Int64(to), PgParam::Int64(from)};
  return RunStatus(renumberKey_, params);
}

Status ServerStore::Write(const std::string& sql) {
  wrote_ = true;
  if (const Status status = FlushLoad(); status != kStatusOk) return status;
  if (beginPutOff_) {
    if (const Status status = BeginPutOff(); status != kStatusOk) return status;
  }
  return db().Run(sql);
}

Status ServerStore::TuneForLoad() {
  loading_ = true;
  copy_.Clear();
  loadedHashes_.assign(unique_.size(), {});
  return kStatusOk;
}

Status ServerStore::TuneForBuild(bool building) {
  const Status status = FlushLoad();
  if (building) StopLoad();
  return status;
}

void ServerStore::NoteLoaded(const RecordRow& row) {
  if (!loading_) return;
  for (std::size_t k = 0; k < unique_.size(); ++k) {
    if (unique_[k] && (*row.present)[k]) loadedHashes_[k].insert(HashOf((*row.columns)[k]));
  }
}

void ServerStore::StopLoad() {
  if (copyOpen_) session_->Settle();
  copyEnded_ = kStatusOk;
  loading_ = false;
  copy_.Clear();
  loadedHashes_.clear();
}

Status ServerStore::FlushLoad() {
  if (copyOpen_) session_->Settle();  // Collect ends it
  const Status status = copyEnded_;
  copyEnded_ = kStatusOk;
  return status;
}

void ServerStore::Collect() {
  copyEnded_ = session_->connection().EndCopyIn(copy_.Finish());
  copy_.Clear();
  copyOpen_ = false;
}

Status ServerStore::BeforeSharedCommit() {
  Status status = listener_ != nullptr ? listener_->BeforeSharedCommit() : kStatusOk;
  if (status == kStatusOk) status = FlushLoad();
  return status;
}

void ServerStore::SharedTransactionEnded(bool committed, Status cause) {
  if (!committed) StopLoad();
  LeftTransaction();
  if (listener_ != nullptr) listener_->SharedTransactionEnded(committed, cause);
}

void ServerStore::Close(bool) {
  committedWithChange_.reset();
  if (session_->Joined(this)) Rollback();
  for (Prepared* statement : {&insert_, &update_, &updateOrFail_, &exists_, &delete_,
                              &deleteOrFail_, &byId_, &maxId_, &count_, &getMeta_, &putMeta_,
                              &deleteMeta_, &chunk_, &insertKey_, &deleteKey_, &renumberKey_}) {
    Retire(*statement);
  }
  RetirePerSerial();
  // A long-lived session must not keep every closed file's statements, nor the server this
  // session's commit marker.
  if (session_->lost()) return;
  for (const auto& [name, epoch] : retired_) {
    if (epoch == session_->epoch()) static_cast<void>(db().Run("DEALLOCATE " + name));
  }
  session_->ForgetMarkerStatement(tableSet_);
  if (session_->HasMarkerIn(tableSet_)) {
    const PgParam marker[] = {PgParam::Text(session_->markerName())};
    if (db().Run(server_catalog::DeleteMeta(tableSet_), marker) == kStatusOk) {
      session_->ForgetMarker(tableSet_);
    }
  }
}

// A connection of its own for making and dropping files, so that no write transaction of the
// process's session takes them in.
Status Connect(const ServerAddress& server, PgConnection& db, std::string& why) {
  const Status status = db.Connect(server);
  if (status != kStatusOk) why = db.lastError();
  return status;
}

}  // namespace

Status OpenServerStore(const LinkFile& link, std::unique_ptr<Store>& out, std::string& why) {
  std::shared_ptr<ServerSession> session;
  if (const Status status = ServerSession::For(link.server, session, why); status != kStatusOk) {
    return status;
  }
  const PgParam params[] = {PgParam::Text(link.tableSet)};
  const PgResult found = session->db().Exec(server_catalog::kSchemaOid, params);
  if (const Status status = StatusOfPg(found); status != kStatusOk) {
    why = session->db().lastError();
    return status;
  }
  if (found.rows() != 1) return kStatusFileNotFound;
  const auto oid = static_cast<uint32_t>(found.int64(0, 0).value_or(0));
  auto store = std::make_unique<ServerStore>(session, link.tableSet, oid);
  if (const Status status = store->Open(); status != kStatusOk) {
    // Refused: the reason names the role the file belongs to.
    if (status == kStatusAccessDenied &&
        CheckFileAccess(session->db(), link.tableSet, false, why) == kStatusOk) {
      why = session->db().lastError();
    }
    return status;
  }
  out = std::move(store);
  return kStatusOk;
}

Status RecordServerFileLink(const LinkFile& link, const LinkIdentity& identity, std::string& why) {
  PgConnection db;
  if (const Status status = Connect(link.server, db, why); status != kStatusOk) return status;
  const std::string text = LinkIdentityText(identity);
  const PgParam params[] = {PgParam::Text(server_catalog::kMetaLink), PgParam::Bytes(Bytes(text))};
  const Status status = db.Run(server_catalog::PutMeta(link.tableSet), params);
  if (status != kStatusOk) why = db.lastError();
  return status;
}

Status CheckOriginalLink(const std::string& path, const LinkFile& link, std::string& why) {
  PgConnection db;
  if (const Status status = Connect(link.server, db, why); status != kStatusOk) return status;
  const PgParam schema[] = {PgParam::Text(link.tableSet)};
  const PgResult found = db.Exec(server_catalog::kSchemaOid, schema);
  if (const Status status = StatusOfPg(found); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  if (found.rows() != 1) return kStatusOk;  // nothing left to guard
  const PgParam name[] = {PgParam::Text(server_catalog::kMetaLink)};
  const PgResult recorded = db.Exec(server_catalog::GetMeta(link.tableSet), name);
  if (const Status status = StatusOfPg(recorded); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  if (recorded.rows() != 1) return kStatusOk;
  const std::span<const uint8_t> value = recorded.bytes(0, 0);
  const std::optional<LinkIdentity> original =
      ParseLinkIdentity({reinterpret_cast<const char*>(value.data()), value.size()});
  const std::optional<LinkIdentity> here = IdentityOfFile(path);
  if (original && here && SameLinkFile(*original, *here)) return kStatusOk;
  why = "it is a copy of the link the tables " + link.tableSet + " were made through";
  return kStatusLinkIsCopy;
}

Status DropServerFileThrough(const std::string& path, const LinkFile& link, std::string& why) {
  if (!ValidTableSet(link.tableSet)) {
    why = "the link names no valid table set";
    return kStatusNotOurFile;
  }
  {
    // A role that may not remove the file hears so first, whatever link it came through.
    PgConnection db;
    if (const Status status = Connect(link.server, db, why); status != kStatusOk) return status;
    if (const Status status = CheckFileAccess(db, link.tableSet, true, why);
        status != kStatusOk && status != kStatusFileNotFound) {
      return status;
    }
  }
  if (const Status status = CheckOriginalLink(path, link, why); status != kStatusOk) {
    return status;
  }
  PgConnection db;
  if (const Status status = Connect(link.server, db, why); status != kStatusOk) return status;
  const Status status = db.Run(server_catalog::DropFile(link.tableSet));
  if (status != kStatusOk) why = db.lastError();
  return status;
}

Status ListTableSets(const ServerAddress& server, std::vector<std::string>& out, std::string& why) {
  PgConnection db;
  if (const Status status = Connect(server, db, why); status != kStatusOk) return status;
  const PgResult found = db.Exec(server_catalog::kTableSetSchemas);
  if (const Status status = StatusOfPg(found); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  out.clear();
  for (int row = 0; row < found.rows(); ++row) {
    const std::string name(found.text(row, 0));
    if (ValidTableSet(name)) out.push_back(name);
  }
  return kStatusOk;
}

Status DropTableSetNotOpen(const ServerAddress& server, const std::string& tableSet,
                           std::string& why) {
  if (!ValidTableSet(tableSet)) {
    why = "'" + tableSet + "' is not the name of a table set (rm_ and 16 hex digits)";
    return kStatusNotOurFile;
  }
  PgConnection db;
  if (const Status status = Connect(server, db, why); status != kStatusOk) return status;
  const PgParam schema[] = {PgParam::Text(tableSet)};
  const PgResult found = db.Exec(server_catalog::kSchemaOid, schema);
  if (const Status status = StatusOfPg(found); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  if (found.rows() != 1) {
    why = "the server holds no table set " + tableSet;
    return kStatusFileNotFound;
  }
  const PgParam mark[] = {PgParam::Text(server_catalog::kMetaApplication)};
  const PgResult application = db.Exec(server_catalog::GetMeta(tableSet), mark);
  const std::span<const uint8_t> value = application.ok() && application.rows() == 1
                                             ? application.bytes(0, 0)
                                             : std::span<const uint8_t>();
  if (std::string_view(reinterpret_cast<const char*>(value.data()), value.size()) !=
      server_catalog::kApplicationText) {
    why = "the schema " + tableSet + " does not hold a record-manager file";
    return kStatusNotOurFile;
  }
  // Held by this connection until it closes: every open of the file takes the marker, shared.
  const auto oid = static_cast<uint32_t>(found.int64(0, 0).value_or(0));
  const PgParam marker[] = {PgParam::Int64(OneKeyLock(oid, kOpenMarkerKind))};
  const PgResult held = db.Exec(server_catalog::kTryMarker, marker);
  if (const Status status = StatusOfPg(held); status != kStatusOk) {
    why = db.lastError();
    return status;
  }
  if (held.int64(0, 0).value_or(0) != 1) {
    why = "a program has " + tableSet + " open";
    return kStatusFileInUse;
  }
  const Status status = db.Run(server_catalog::DropFile(tableSet));
  if (status != kStatusOk) why = db.lastError();
  return status;
}

bool DropServerFile(const LinkFile& link, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  if (!ValidTableSet(link.tableSet)) {
    reason = "no valid table set";
    return false;
  }
  PgConnection db;
  if (Connect(link.server, db, reason) != kStatusOk) return false;
  if (db.Run(server_catalog::DropFile(link.tableSet)) == kStatusOk) return true;
  reason = db.lastError();
  return false;
}

}  // namespace recmgr
