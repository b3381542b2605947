// A server file's lock space: the server's advisory locks, held by this process's session.
//
// The server knows one holder per connection, and every handle of this process shares the
// session's connection; a handle must still meet another handle of this process as it would a
// handle of another process. So the holders of one file are kept here, slot by slot, and the
// server's lock is taken for the process when the first holder takes a slot (shared, or
// exclusive when it asks for that) and given back when the last lets go. A killed process's
// connection closes, and the server drops its locks with it.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "recmgr/server/server_catalog.h"
#include "recmgr/server/server_store.h"
#include "recmgr/store/lock_space.h"

namespace recmgr {
namespace {

// A blocking wait for another machine's lock gives up after this long (84).
constexpr int kLockWaitMs = 60000;

// The statements that take (without waiting), wait for and give back one advisory lock, by
// [record lock or marker][shared or exclusive].
struct LockStatements {
  const char* take;
  const char* wait;
  const char* give;
};
constexpr LockStatements kLockStatements[2][2] = {
    {{server_catalog::kTryMarkerShared, server_catalog::kMarkerShared,
      server_catalog::kUnlockMarkerShared},
     {server_catalog::kTryMarker, server_catalog::kMarker, server_catalog::kUnlockMarker}},
    {{server_catalog::kTryLockShared, server_catalog::kLockShared, server_catalog::kUnlockShared},
     {server_catalog::kTryLock, server_catalog::kLock, server_catalog::kUnlock}},
};

const LockStatements& StatementsFor(uint64_t slot, bool exclusive) {
  return kLockStatements[slot < kOpenMarkerSlot ? 1 : 0][exclusive ? 1 : 0];
}

struct Slot {
  std::map<const void*, bool> holders;  // holder, exclusive
  bool serverShared = false;
  bool serverExclusive = false;
  bool withCommit = false;  // its release waits to go with the next commit
};

// One file's locks in this process.
class FileLocks {
 public:
  FileLocks(std::shared_ptr<ServerSession> session, uint32_t oid, const std::string& tableSet)
      : session_(std::move(session)),
        oid_(oid),
        readById_(server_catalog::RecordById(tableSet)),
        epoch_(session_->epoch()) {}
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;
  ~FileLocks() {
    // A long-lived session keeps no statement of a file that is closed.
    session_->ForgetPrepared(readById_);
  }

  // After the session's connection was made anew: the record locks went with the old one, and
  // the markers are taken again, each in the mode its holders need.
  Status Remade() {
    std::lock_guard guard(mutex_);
    if (epoch_ == session_->epoch()) return kStatusOk;
    epoch_ = session_->epoch();
    Status result = kStatusOk;
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& state = it->second;
      state.serverShared = state.serverExclusive = false;
      if (it->first < kOpenMarkerSlot) {
        it = slots_.erase(it);
        continue;
      }
      bool exclusive = false;
      for (const auto& [holder, holderExclusive] : state.holders) exclusive |= holderExclusive;
      if (Take(it->first, exclusive) == LockTry::kGranted) {
        (exclusive ? state.serverExclusive : state.serverShared) = true;
      } else {
        result = kStatusFileInUse;
      }
      ++it;
    }
    return result;
  }

  std::string name() const { return "server:" + session_->name() + ":" + std::to_string(oid_); }

  LockTry Set(const void* holder, uint64_t slot, bool exclusive) {
    std::lock_guard guard(mutex_);
    Slot& state = slots_[slot];
    Unqueue(slot, state);
    for (const auto& [other, otherExclusive] : state.holders) {
      if (other != holder && (exclusive || otherExclusive)) return LockTry::kBusy;
    }
    if (exclusive && !state.serverExclusive) {
      const LockTry taken = Take(slot, true);
      if (taken != LockTry::kGranted) return Settle(slot, taken);
      state.serverExclusive = true;
    }
    if (!state.serverShared && !state.serverExclusive) {
      const LockTry taken = Take(slot, false);
      if (taken != LockTry::kGranted) return Settle(slot, taken);
      state.serverShared = true;
    }
    state.holders[holder] = exclusive;
    Trim(slot);
    return LockTry::kGranted;
  }

  Status Wait(const void* holder, uint64_t slot, bool exclusive,
              std::optional<std::chrono::milliseconds> bound) {
    // Inside a write transaction a failed statement would end it for every file, and a wait
    // has a bound: both poll.
    if (bound || session_->inTransaction()) {
      const auto deadline =
          std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(kLockWaitMs));
      auto pause = std::chrono::milliseconds(1);
      for (;;) {
        const LockTry attempt = Set(holder, slot, exclusive);
        if (attempt == LockTry::kGranted) return kStatusOk;
        if (attempt == LockTry::kFailed) return kStatusIoError;
        if (std::chrono::steady_clock::now() >= deadline) {
          return bound ? kStatusDeadlock : kStatusRecordLocked;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
    }
    {
      std::lock_guard guard(mutex_);
      Slot& state = slots_[slot];
      for (const auto& [other, otherExclusive] : state.holders) {
        // Another handle of this process: the wait would never end.
        if (other != holder && (exclusive || otherExclusive)) return kStatusDeadlock;
      }
    }
    // The server waits, up to the lock timeout, in one statement that also sets the timeout
    // and sets it back; it answers a deadlock between machines too.
    const Status waited = Block(slot, exclusive);
    if (waited != kStatusOk) return waited;
    std::lock_guard guard(mutex_);
    Slot& state = slots_[slot];
    (exclusive ? state.serverExclusive : state.serverShared) = true;
    state.holders[holder] = exclusive;
    Trim(slot);
    return kStatusOk;
  }

  void Release(const void* holder, uint64_t slot) {
    std::lock_guard guard(mutex_);
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return;
    Unqueue(slot, found->second);
    found->second.holders.erase(holder);
    Trim(slot);
  }

  // `holder` commits now and lets go of `slot` right after: when the server would give the
  // lock back then, the release is sent with the COMMIT, in its round trip.
  void ReleaseWithCommit(const void* holder, uint64_t slot) {
    std::lock_guard guard(mutex_);
    const auto found = slots_.find(slot);
    if (found == slots_.end()) return;
    Slot& state = found->second;
    if (state.withCommit || !state.serverExclusive || state.serverShared ||
        state.holders.size() != 1 || state.holders.count(holder) == 0) {
      return;
    }
    session_->ReleaseWithCommit(this, slot, StatementsFor(slot, true).give, Keys(slot));
    state.withCommit = true;
  }

  // The release that was to go with a commit does not: the slot stays held.
  void KeepAfterAll(uint64_t slot) {
    std::lock_guard guard(mutex_);
    const auto found = slots_.find(slot);
    if (found != slots_.end()) Unqueue(slot, found->second);
  }

  bool HeldByOther(const void* holder, uint64_t slot) {
    {
      std::lock_guard guard(mutex_);
      const auto found = slots_.find(slot);
      if (found != slots_.end()) {
        for (const auto& [other, exclusive] : found->second.holders) {
          if (other != holder) return true;
        }
      }
    }
    int64_t classId = 0;
    int64_t objId = 0;
    int64_t sub = 2;
    if (slot < kOpenMarkerSlot) {
      classId = oid_;
      objId = static_cast<int64_t>(slot);
    } else {
      const auto key = static_cast<uint64_t>(OneKeyLock(oid_, MarkerKind(slot)));
      classId = static_cast<int64_t>(key >> 32);
      objId = static_cast<int64_t>(key & 0xFFFFFFFFu);
      sub = 1;
    }
    const PgParam params[] = {PgParam::Int64(classId), PgParam::Int64(objId), PgParam::Int64(sub)};
    const PgResult result = session_->ExecFixed(server_catalog::kHeldByOther, params);
    if (!result.ok()) return true;  // assume the worst
    return result.int64(0, 0).value_or(0) > 0;
  }

 private:
  static int64_t MarkerKind(uint64_t slot) {
    return slot == kOpenMarkerSlot ? kOpenMarkerKind : kProcessMarkerKind;
  }

  // The parameters of the server's lock for `slot`.
  std::vector<PgParam> Keys(uint64_t slot) const {
    if (slot < kOpenMarkerSlot) {
      // Positions and oids go as 32-bit keys: their bits, read as signed.
      return {PgParam::Int64(static_cast<int32_t>(oid_)),
              PgParam::Int64(static_cast<int32_t>(static_cast<uint32_t>(slot)))};
    }
    return {PgParam::Int64(OneKeyLock(oid_, MarkerKind(slot)))};
  }

  LockTry Take(uint64_t slot, bool exclusive) {
    const std::vector<PgParam> keys = Keys(slot);
    if (slot < kOpenMarkerSlot && exclusive) {
      if (const std::optional<LockTry> taken = TakeAndRead(slot, keys)) return *taken;
    }
    const PgResult result = session_->ExecFixed(StatementsFor(slot, exclusive).take, keys);
    if (!result.ok()) return LockTry::kFailed;
    return result.int64(0, 0).value_or(0) == 1 ? LockTry::kGranted : LockTry::kBusy;
  }

  // A record lock and the record read right after it, in one round trip: whoever asks for a
  // record lock reads the record next, under the lock. Nothing when the read cannot be sent
  // with it (its statement is not prepared yet inside a transaction, where a failure to
  // prepare it would end the transaction).
  std::optional<LockTry> TakeAndRead(uint64_t slot, const std::vector<PgParam>& keys) {
    const PgParam::Kind kinds[] = {PgParam::Kind::kInt64, PgParam::Kind::kInt64};
    const std::string* lock = session_->PreparedName(server_catalog::kTryLock, kinds);
    const std::string* read = lock == nullptr ? nullptr : ReadByPosition();
    if (read == nullptr) return std::nullopt;
    const PgParam id[] = {PgParam::Int64(static_cast<int64_t>(slot))};
    const PgStep steps[] = {{lock, {}, keys, false}, {read, {}, id, false}};
    std::vector<PgResult> results = session_->db().Pipeline(steps);
    if (!results[0].ok()) return LockTry::kFailed;
    const bool granted = results[0].int64(0, 0).value_or(0) == 1;
    if (results[1].ok()) {
      if (granted)
        session_->KeepReadUnderLock(oid_, static_cast<int64_t>(slot), std::move(results[1]));
    } else if (!granted && session_->inTransaction()) {
      // The failed read ended the transaction: that must not go unanswered.
      return LockTry::kFailed;
    }
    return granted ? LockTry::kGranted : LockTry::kBusy;
  }

  // The read by position's prepared name, prepared on the connection unless it is there; none
  // when it is not and a transaction is open.
  const std::string* ReadByPosition() {
    if (session_->inTransaction() && !session_->IsPrepared(readById_)) return nullptr;
    const PgParam::Kind kinds[] = {PgParam::Kind::kInt64};
    return session_->PreparedName(readById_, kinds);
  }

  // A release that was to go with a commit: taken back if it has not gone yet (the server
  // still holds the lock, and Trim gives it back), else the server holds it no longer.
  void Unqueue(uint64_t slot, Slot& state) {
    if (!state.withCommit) return;
    state.withCommit = false;
    if (!session_->TakeBackRelease(this, slot)) state.serverExclusive = false;
  }

  Status Block(uint64_t slot, bool exclusive) {
    std::vector<PgParam> params = Keys(slot);
    const std::string timeout = std::to_string(kLockWaitMs);
    params.push_back(PgParam::Text(timeout));
    const PgResult result = session_->ExecFixed(StatementsFor(slot, exclusive).wait, params);
    if (result.ok()) return kStatusOk;
    return StatusOfPg(result);  // 84 at the lock timeout, 78 for a deadlock, else 2
  }

  void Give(uint64_t slot, bool exclusive) {
    const std::vector<PgParam> keys = Keys(slot);
    static_cast<void>(session_->ExecFixed(StatementsFor(slot, exclusive).give, keys));
  }

  // Gives back what the server holds beyond what the holders of `slot` need.
  void Trim(uint64_t slot) {
    Slot& state = slots_[slot];
    bool anyExclusive = false;
    for (const auto& [holder, exclusive] : state.holders) anyExclusive = anyExclusive || exclusive;
    const bool anyShared = !state.holders.empty() && !anyExclusive;
    if (anyShared && !state.serverShared) {
      // Going back from exclusive to shared: the shared lock first, so the slot is never free.
      if (Take(slot, false) == LockTry::kGranted) state.serverShared = true;
    }
    if (state.serverExclusive && !anyExclusive) {
      Give(slot, true);
      state.serverExclusive = false;
    }
    if (state.serverShared && (state.holders.empty() || (anyExclusive && state.serverExclusive))) {
      Give(slot, false);
      state.serverShared = false;
    }
    if (state.holders.empty()) slots_.erase(slot);
  }

  // A lock not granted leaves no trace.
  LockTry Settle(uint64_t slot, LockTry outcome) {
    Trim(slot);
    return outcome;
  }

  std::mutex mutex_;
  std::shared_ptr<ServerSession> session_;
  const uint32_t oid_;
  const std::string readById_;  // a record by its position
  uint64_t epoch_;              // the connection the server's locks of slots_ are on
  std::map<uint64_t, Slot> slots_;
};

class ServerHolder final : public LockHolder {
 public:
  explicit ServerHolder(std::shared_ptr<FileLocks> locks) : locks_(std::move(locks)) {}
  ~ServerHolder() override {
    for (const uint64_t slot : held_) locks_->Release(this, slot);
  }
  bool writable() const override { return true; }
  LockTry Set(uint64_t slot, bool exclusive) override {
    const LockTry result = locks_->Set(this, slot, exclusive);
    if (result == LockTry::kGranted) held_.insert(slot);
    return result;
  }
  Status Wait(uint64_t slot, bool exclusive,
              std::optional<std::chrono::milliseconds> bound) override {
    const Status status = locks_->Wait(this, slot, exclusive, bound);
    if (status == kStatusOk) held_.insert(slot);
    return status;
  }
  void Release(uint64_t slot) override {
    held_.erase(slot);
    locks_->Release(this, slot);
  }
  void ReleaseWithCommit(uint64_t slot) override {
    if (held_.count(slot) != 0) locks_->ReleaseWithCommit(this, slot);
  }
  void KeepAfterAll(uint64_t slot) override { locks_->KeepAfterAll(slot); }
  bool HeldByOther(uint64_t slot) override { return locks_->HeldByOther(this, slot); }
  std::string TableName() const override { return locks_->name(); }

 private:
  std::shared_ptr<FileLocks> locks_;
  std::set<uint64_t> held_;
};

class ServerSpace final : public LockSpace {
 public:
  explicit ServerSpace(std::shared_ptr<FileLocks> locks) : locks_(std::move(locks)) {}
  Status NewHolder(std::unique_ptr<LockHolder>& out) const override {
    out = std::make_unique<ServerHolder>(locks_);
    return kStatusOk;
  }
  Status Remade() const override { return locks_->Remade(); }

 private:
  std::shared_ptr<FileLocks> locks_;
};

}  // namespace

std::shared_ptr<const LockSpace> ServerLockSpace(std::shared_ptr<ServerSession> session,
                                                 uint32_t oid, const std::string& tableSet) {
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<FileLocks>> registry;
  const std::string name = "server:" + session->name() + ":" + std::to_string(oid);
  std::lock_guard guard(registryMutex);
  std::shared_ptr<FileLocks> locks = registry[name].lock();
  if (!locks) {
    locks = std::make_shared<FileLocks>(std::move(session), oid, tableSet);
    registry[name] = locks;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return std::make_shared<ServerSpace>(std::move(locks));
}

}  // namespace recmgr
