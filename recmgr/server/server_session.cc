#include "recmgr/server/server_session.h"

#include <algorithm>

#include "recmgr/server/server_catalog.h"

namespace recmgr {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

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
  std::shared_ptr<ServerSession> session = registry[name].lock();
  // A session whose connection broke serves nobody: files opened from now on get a new one.
  if (!session || !session->db_.connected()) {
    session.reset(new ServerSession());
    session->name_ = name;
    if (const Status status = session->db_.Connect(address); status != kStatusOk) {
      why = session->db_.lastError();
      registry.erase(name);
      return status;
    }
    // Only a tuning: a server that refuses it works the same, more slowly.
    const PgParam memory[] = {PgParam::Text(server_catalog::kWorkMemory)};
    static_cast<void>(session->db_.Run(server_catalog::kSetWorkMemory, memory));
    registry[name] = session;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  out = std::move(session);
  return kStatusOk;
}

ServerSession::~ServerSession() {
  // A transaction nobody ended takes nothing with it: the server rolls it back when the
  // connection closes.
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

bool ServerSession::Failed() {
  Settle();
  return db_.native() == nullptr || PQtransactionStatus(db_.native()) == PQTRANS_INERROR ||
         !db_.connected();
}

Status ServerSession::Commit(Participant* who) {
  if (!open_) return kStatusOk;
  Status status = kStatusOk;
  for (Participant* other : std::vector<Participant*>(participants_)) {
    if (other == who || status != kStatusOk) continue;
    status = other->BeforeSharedCommit();
  }
  if (status == kStatusOk && Failed()) status = kStatusIoError;
  if (status == kStatusOk) {
    // A transaction the server had already given up reports its COMMIT as a rollback.
    const PgResult result = db().Exec(server_catalog::kCommit);
    status = StatusOfPg(result);
    if (status == kStatusOk && PQcmdStatus(result.get()) != std::string_view("COMMIT")) {
      status = kStatusIoError;
    }
  }
  if (status != kStatusOk) {
    static_cast<void>(db().Run(server_catalog::kRollback));
    Ended(who, false, status);
    return status;
  }
  Ended(who, true, kStatusOk);
  return kStatusOk;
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

void ServerSession::Ended(Participant* who, bool committed, Status cause) {
  open_ = false;
  const std::vector<Participant*> told = std::move(participants_);
  participants_.clear();
  for (Participant* other : told) {
    if (other != who) other->SharedTransactionEnded(committed, cause);
  }
}

PgResult ServerSession::ExecFixed(const char* sql, std::span<const PgParam> params) {
  auto found = fixed_.find(sql);
  if (found == fixed_.end()) {
    std::vector<PgParam::Kind> kinds;
    for (const PgParam& param : params) kinds.push_back(param.kind());
    const std::string name = StatementName();
    if (db().Prepare(name, sql, kinds) != kStatusOk) return db().Exec(sql, params);
    found = fixed_.emplace(sql, name).first;
  }
  return db().ExecPrepared(found->second, params);
}

std::string ServerSession::StatementName() {
  return "s" + std::to_string(++statements_);
}

}  // namespace recmgr
