/*
 * Shares one server connection, and at most one open transaction on it, between the participants
 * that use the same server. For hands out the session registered under the server's address,
 * connecting or reconnecting as needed. Participants enter the transaction by Join or BeginWith;
 * Commit, Rollback or the last Leave ends it, and Ended tells the others the outcome. A commit
 * also writes a counter, the marker, into a table set, so that when the connection breaks during
 * the COMMIT, SettleCommit can reconnect and read whether it was made. Lock releases queued by
 * ReleaseWithCommit travel in the same round trip.
 */
#include "recmgr/server/server_session.h"

#include <algorithm>
#include <thread>

#include "recmgr/server/link_file.h"

#include "recmgr/server/server_catalog.h"

namespace recmgr {
namespace {

// Held by For through the whole look-up and connect, so two callers asking for one server get one
// session and not two.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Weak, so the registry keeps no session alive: the connection goes with the last holder.
std::map<std::string, std::weak_ptr<ServerSession>>& Registry() {
  static std::map<std::string, std::weak_ptr<ServerSession>> registry;
  return registry;
}

}  // namespace

Status ServerSession::For(const ServerAddress& address, std::shared_ptr<ServerSession>& out,
                          std::string& why) {
  const std::string name = ServerAddressText(address);
  std::lock_guard guard(RegistryMutex());
  auto& registry = Registry();
  // `registry[name]` adds an empty entry for a new name. A failed connect removes it again; one
  // left by a failed token is swept by the loop below on a later call.
  std::shared_ptr<ServerSession> session = registry[name].lock();
  if (!session) {
    const std::optional<std::string> token = NewTableSetName();
    if (!token) {
      why = "no random bytes for the session's commit marker";
      return kStatusIoError;
    }
    session.reset(new ServerSession());
    session->address_ = address;
    session->name_ = name;
    // A random name for each session, so that sessions writing to the same table set do not
    // overwrite each other's counter.
    session->markerName_ = std::string(server_catalog::kCommitMarkerPrefix) + token->substr(3);
    if (const Status status = session->Connect(why); status != kStatusOk) {
      registry.erase(name);
      return status;
    }
    registry[name] = session;
  } else if (session->lost()) {
    // The files open on it learn what went with the old connection (Engine::ProcessLosses).
    session->Abandon();
    if (const Status status = session->Reconnect(why); status != kStatusOk) return status;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  out = std::move(session);
  return kStatusOk;
}

// Files the session under another address; the live connection is kept and the new address is used
// at the next Connect. The old entry goes only when it is this session's, and a live session
// already under the new name keeps its place.
void ServerSession::MoveTo(const ServerAddress& address) {
  const std::string from = ServerAddressText(address_);
  const std::string to = ServerAddressText(address);
  if (from == to) return;
  std::lock_guard guard(RegistryMutex());
  auto& registry = Registry();
  const auto found = registry.find(from);
  if (found != registry.end() && found->second.lock().get() == this) registry.erase(found);
  address_ = address;
  if (registry[to].expired()) registry[to] = weak_from_this();
}

Status ServerSession::Connect(std::string& why) {
  if (const Status status = db_.Connect(address_); status != kStatusOk) {
    why = db_.lastError();
    return status;
  }
  ++epoch_;
  prepared_.clear();  // prepared on the connection before
  releases_.clear();  // the locks went with it
  readUnderLock_.reset();
  // Only a tuning: a server that refuses it works the same, more slowly.
  const PgParam memory[] = {PgParam::Text(server_catalog::kWorkMemory),
                            PgParam::Text(server_catalog::kBuildMemory)};
  static_cast<void>(db_.Run(server_catalog::kSetWorkMemory, memory));
  return kStatusOk;
}

void ServerSession::Abandon() {
  // A read sent ahead gets its answer from the broken connection at once (none).
  Settle();
  if (!open_) return;
  Ended(nullptr, false, kStatusConnectionRemade);
}

Status ServerSession::Reconnect(std::string& why) {
  Abandon();
  const auto deadline = std::chrono::steady_clock::now() + kReconnectWindow;
  // The pauses run 100, 200, 400, 800 ms and then 1000 ms each. A pause that would reach the
  // deadline is not begun, and the last attempt's status and `why` are the answer.
  auto pause = std::chrono::milliseconds(100);
  for (;;) {
    const Status status = Connect(why);
    if (status == kStatusOk) {
      NoteConnectionEvent();
      return kStatusOk;
    }
    // A refused password or role does not mend by trying again.
    if (status == kStatusAccessDenied) return status;
    if (std::chrono::steady_clock::now() + pause >= deadline) return status;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

bool ServerSession::HasMarkerIn(const std::string& tableSet) const {
  return std::find(markedTableSets_.begin(), markedTableSets_.end(), tableSet) !=
         markedTableSets_.end();
}

void ServerSession::ForgetMarker(const std::string& tableSet) {
  markedTableSets_.erase(std::remove(markedTableSets_.begin(), markedTableSets_.end(), tableSet),
                         markedTableSets_.end());
}

ServerSession::~ServerSession() {
  // A transaction nobody ended takes nothing with it: the server rolls it back when the
  // connection closes.
}

// Sends the BEGIN and the caller's steps in one round trip. The status speaks only for the BEGIN:
// a step that failed shows in `results`, where entry i answers `steps[i]`, and the transaction
// still counts as open with `who` in it.
Status ServerSession::BeginWith(Participant* who, std::span<const PgStep> steps,
                                std::vector<PgResult>& results) {
  std::vector<PgStep> all;
  all.reserve(steps.size() + 1);
  all.push_back({nullptr, server_catalog::kBegin, {}, false});
  all.insert(all.end(), steps.begin(), steps.end());
  std::vector<PgResult> answers = db().Pipeline(all);
  results.clear();
  for (std::size_t i = 1; i < answers.size(); ++i) results.push_back(std::move(answers[i]));
  if (const Status status = StatusOfPg(answers.front()); status != kStatusOk) {
    // Not begun: nothing after the BEGIN ran in a transaction of ours that goes on.
    if (!lost() && PQtransactionStatus(db_.native()) != PQTRANS_IDLE) {
      static_cast<void>(db().Run(server_catalog::kRollback));
    }
    return status;
  }
  open_ = true;
  participants_.push_back(who);
  return kStatusOk;
}

Status ServerSession::Join(Participant* who) {
  if (Joined(who)) return kStatusOk;
  if (!open_) {
    if (const Status status = db().Run(server_catalog::kBegin); status != kStatusOk) return status;
    open_ = true;
  }
  participants_.push_back(who);
  return kStatusOk;
}

bool ServerSession::Joined(const Participant* who) const {
  return std::find(participants_.begin(), participants_.end(), who) != participants_.end();
}

bool ServerSession::OthersJoined(const Participant* who) const {
  return std::any_of(participants_.begin(), participants_.end(),
                     [&](const Participant* p) { return p != who; });
}

// The answer to a read sent ahead is collected first, since the transaction's state is known only
// once nothing is outstanding.
bool ServerSession::Failed() {
  Settle();
  return db_.native() == nullptr || PQtransactionStatus(db_.native()) == PQTRANS_INERROR ||
         !db_.connected();
}

Status ServerSession::Commit(Participant* who) {
  if (!open_) return kStatusOk;
  Status status = kStatusOk;
  // Over a copy, so that a participant joining or leaving from BeforeSharedCommit does not upset
  // the loop. The first refusal stops the asking, and the whole transaction is rolled back.
  for (Participant* other : std::vector<Participant*>(participants_)) {
    if (other == who || status != kStatusOk) continue;
    status = other->BeforeSharedCommit();
  }
  if (status == kStatusOk && Failed()) status = lost() ? kStatusConnectionRemade : kStatusIoError;
  if (status == kStatusOk) {
    // Without a `who` the first participant hosts the marker. There is one, as Leave ends the
    // transaction when the last goes.
    const Participant* host = who != nullptr ? who : participants_.front();
    const std::string tableSet = host->tableSetName();
    status = CommitWithMarker(*host);
    if (status != kStatusOk && lost()) {
      // The COMMIT may have been made: only the marker can say.
      open_ = false;
      // With `open_` already false, the Abandon inside Reconnect tells nobody, so the participants
      // hear one outcome, the settled one.
      status = SettleCommit(tableSet);
      if (status == kStatusOk) {
        Ended(who, true, kStatusOk);
        return kStatusOk;
      }
    }
  }
  if (status != kStatusOk) {
    // Writes that went with a broken connection are answered as such.
    if (lost() && status != kStatusCommitUnknown) status = kStatusConnectionRemade;
    if (!lost()) static_cast<void>(db().Run(server_catalog::kRollback));
    Ended(who, false, status);
    return status;
  }
  Ended(who, true, kStatusOk);
  return kStatusOk;
}

// Appends the marker, the COMMIT and one step for each queued release, in the order CommitAnswered
// counts on. `values` holds what the steps refer to, so it has to outlive the pipeline.
void ServerSession::AddCommit(const Participant& host, bool syncAfter, CommitValues& values,
                              std::vector<PgStep>& steps) {
  // Raised even when the commit then fails, so no two attempts write the same number and an older
  // marker cannot pass for this one.
  ++commits_;
  values.putMarker = server_catalog::PutMeta(host.tableSetName());
  values.count = std::to_string(commits_);
  values.marker = {PgParam::Text(markerName_), PgParam::Bytes(values.count)};
  const PgParam::Kind markerKinds[] = {PgParam::Kind::kText, PgParam::Kind::kBytes};
  const std::string* upsert = PreparedName(values.putMarker, markerKinds);
  steps.push_back({upsert, upsert == nullptr ? values.putMarker : "", values.marker, false});
  steps.push_back({nullptr, server_catalog::kCommit, {}, syncAfter});
  for (const Release& release : releases_) {
    const std::vector<PgParam::Kind> kinds(release.keys.size(), PgParam::Kind::kInt64);
    const std::string* name = PreparedName(release.give, kinds);
    steps.push_back({name, name == nullptr ? release.give : "", release.keys, false});
  }
}

void ServerSession::ForgetMarkerStatement(const std::string& tableSet) {
  ForgetPrepared(server_catalog::PutMeta(tableSet));
}

void ServerSession::ForgetPrepared(const std::string& sql) {
  const auto found = prepared_.find(sql);
  if (found == prepared_.end()) return;
  if (!lost()) static_cast<void>(db().Run("DEALLOCATE " + found->second));
  prepared_.erase(found);
}

// `commit` is the COMMIT's place in `results`; the answer to `releases_[i]` is at `commit + 1 +
// i`, so `releases_` must be the same as when AddCommit ran.
Status ServerSession::CommitAnswered(const std::vector<PgResult>& results, std::size_t commit,
                                     const std::string& tableSet) {
  Status status = kStatusOk;
  for (std::size_t i = 0; i <= commit && status == kStatusOk; ++i) status = StatusOfPg(results[i]);
  // A transaction the server had already given up reports its COMMIT as a rollback.
  if (status == kStatusOk && PQcmdStatus(results[commit].get()) != std::string_view("COMMIT")) {
    status = kStatusIoError;
  }
  // A release that did not run (skipped, or refused in a transaction left in error) stays for
  // its owner.
  std::vector<Release> kept;
  for (std::size_t i = 0; i < releases_.size(); ++i) {
    if (!results[commit + 1 + i].ok()) kept.push_back(std::move(releases_[i]));
  }
  releases_ = std::move(kept);
  if (status == kStatusOk && !HasMarkerIn(tableSet)) markedTableSets_.push_back(tableSet);
  return status;
}

Status ServerSession::CommitWithMarker(const Participant& host) {
  // The marker, the COMMIT and the locks that go with it, in one round trip. A sync after the
  // COMMIT lets the releases run whatever it answered.
  CommitValues values;
  std::vector<PgStep> steps;
  AddCommit(host, true, values, steps);
  const std::vector<PgResult> results = db().Pipeline(steps);
  return CommitAnswered(results, 1, host.tableSetName());
}

// A whole transaction in one round trip: it is over on return, so `open_` is not set and nobody
// joins it.
Status ServerSession::BeginAndCommit(const Participant& host, std::span<const PgStep> steps,
                                     std::vector<PgResult>& results) {
  // One segment, no sync inside: a failure skips everything after it, the COMMIT and the
  // releases included.
  std::vector<PgStep> all = {{nullptr, server_catalog::kBegin, {}, false}};
  all.insert(all.end(), steps.begin(), steps.end());
  CommitValues values;
  AddCommit(host, false, values, all);
  std::vector<PgResult> answers = db().Pipeline(all);
  const std::string& tableSet = host.tableSetName();
  Status status = kStatusOk;
  if (lost()) {
    status = SettleCommit(tableSet);  // the COMMIT may have been made: only the marker can say
  } else {
    // BEGIN is at 0, the steps at 1 to n, the marker at n + 1 and the COMMIT at n + 2: with 3
    // steps, at 5.
    status = CommitAnswered(answers, steps.size() + 2, tableSet);
    if (status != kStatusOk && PQtransactionStatus(db_.native()) != PQTRANS_IDLE) {
      static_cast<void>(db().Run(server_catalog::kRollback));
    }
  }
  results.clear();
  for (std::size_t i = 0; i < steps.size(); ++i) results.push_back(std::move(answers[1 + i]));
  return status;
}

// Reconnects and looks for the marker: kStatusOk when the commit was made, kStatusConnectionRemade
// when it was not, kStatusCommitUnknown when the server cannot be reached or asked.
Status ServerSession::SettleCommit(const std::string& tableSet) {
  std::string why;
  if (Reconnect(why) != kStatusOk) return kStatusCommitUnknown;
  const std::string sql = server_catalog::GetMeta(tableSet);
  const PgParam name[] = {PgParam::Text(markerName_)};
  const PgResult marker = db_.Exec(sql, name);
  if (!marker.ok()) return kStatusCommitUnknown;
  // If this was attempt 7, a marker of 7 proves the commit, as both went in one transaction; 6 or
  // no row means it was not made.
  const std::string expected = std::to_string(commits_);
  const std::span<const uint8_t> value = marker.bytes(0, 0);
  const bool committed = marker.rows() == 1 && std::string(value.begin(), value.end()) == expected;
  if (committed && !HasMarkerIn(tableSet)) markedTableSets_.push_back(tableSet);
  return committed ? kStatusOk : kStatusConnectionRemade;
}

void ServerSession::Rollback(Participant* who, Status cause) {
  if (!open_) return;
  static_cast<void>(db().Run(server_catalog::kRollback));
  Ended(who, false, cause);
}

void ServerSession::Leave(Participant* who) {
  participants_.erase(std::remove(participants_.begin(), participants_.end(), who),
                      participants_.end());
  if (participants_.empty() && open_) {
    static_cast<void>(db().Run(server_catalog::kRollback));  // nothing was written in it
    open_ = false;
  }
}

// The state is cleared before anyone is told, so a participant may begin a new transaction from
// its callback. `who` is not called, as it has the outcome from its own call; with a null `who`
// each participant is told.
void ServerSession::Ended(Participant* who, bool committed, Status cause) {
  open_ = false;
  const std::vector<Participant*> told = std::move(participants_);
  participants_.clear();
  for (Participant* other : told) {
    if (other != who) other->SharedTransactionEnded(committed, cause);
  }
}

PgResult ServerSession::ExecFixed(const char* sql, std::span<const PgParam> params) {
  std::vector<PgParam::Kind> kinds;
  for (const PgParam& param : params) kinds.push_back(param.kind());
  const std::string* name = PreparedName(sql, kinds);
  if (name == nullptr) return db().Exec(sql, params);
  return db().ExecPrepared(*name, params);
}

// Prepares a text once for each connection and keeps it by the text alone, so one text must come
// with the same kinds each time. Null when the server refuses: callers then send the full text.
const std::string* ServerSession::PreparedName(std::string_view sql,
                                               std::span<const PgParam::Kind> kinds) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    std::string name = StatementName();
    if (db().Prepare(name, std::string(sql), kinds) != kStatusOk) return nullptr;
    found = prepared_.emplace(std::string(sql), std::move(name)).first;
  }
  return &found->second;
}

void ServerSession::ReleaseWithCommit(const void* owner, uint64_t slot, const char* give,
                                      std::vector<PgParam> keys) {
  releases_.push_back({owner, slot, give, std::move(keys)});
}

// True leaves the release to the caller. False means it is not queued, for instance because it
// went with a commit.
bool ServerSession::TakeBackRelease(const void* owner, uint64_t slot) {
  const auto found = std::find_if(releases_.begin(), releases_.end(), [&](const Release& r) {
    return r.owner == owner && r.slot == slot;
  });
  if (found == releases_.end()) return false;
  releases_.erase(found);
  return true;
}

void ServerSession::KeepReadUnderLock(uint32_t oid, int64_t id, PgResult row) {
  readUnderLock_.emplace(ReadUnderLock{oid, id, uses_, std::move(row)});
}

// The kept row serves once, and only for the same `oid` and `id`, while `uses_` has not moved and
// no read is sent ahead. It is given up even when it does not fit.
std::optional<PgResult> ServerSession::TakeReadUnderLock(uint32_t oid, int64_t id) {
  std::optional<ReadUnderLock> kept = std::move(readUnderLock_);
  readUnderLock_.reset();
  if (!kept || kept->oid != oid || kept->id != id || kept->use != uses_ || ahead_ != nullptr) {
    return std::nullopt;
  }
  return std::move(kept->row);
}

std::string ServerSession::StatementName() {
  return "s" + std::to_string(++statements_);
}

}  // namespace recmgr
