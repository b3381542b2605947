// This process's connection to one database server, shared by every server file it has open
// there (and by their locks), so that one transaction can take in writes to several of them.
//
// The write transaction is opened by the first file that writes and ended for all of them: a
// commit by one file commits every file's writes (each is asked first to add what it must,
// and told afterwards), and a rollback undoes them all. The engine's mutex serialises every
// use, from the program's calls and from the flusher alike.
//
// A connection that breaks (a restart, a failover, a network failure) is made anew by
// Reconnect, to the same address (the first host in its list that answers as asked). What lived
// on the old one is gone: its transaction (Abandon tells every participant), its locks and its
// prepared statements; epoch() counts the connections, so that those who kept such state know.
// A commit the break leaves in doubt is settled on the new connection: every commit writes a
// marker row of this session into one participant's meta table in the same round trip as the
// COMMIT, and the marker read back says whether it was committed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recmgr/format/status.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_address.h"

namespace recmgr {

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  // One file's part in the shared write transaction.
  class Participant {
   public:
    virtual ~Participant() = default;
    // Another participant is about to commit: everything this one still holds back (rows not
    // yet sent, its high-water mark) goes in now.
    virtual Status BeforeSharedCommit() = 0;
    // Another participant's commit (`committed`) or rollback ended the transaction; `cause` is
    // the failure that took the writes back, 0 for a rollback asked for.
    virtual void SharedTransactionEnded(bool committed, Status cause) = 0;
    // The participant's table set, which can hold the commit's marker row.
    virtual const std::string& tableSetName() const = 0;
  };

  // Tries to make a broken connection anew for this long (then the call answers 2).
  static constexpr auto kReconnectWindow = std::chrono::seconds(5);

  // The session with the server at `address`, connected on first use. 0, or the connection's
  // failure with `why`.
  static Status For(const ServerAddress& address, std::shared_ptr<ServerSession>& out,
                    std::string& why);
  ~ServerSession();

  // A read sent ahead on the connection, whose answer is read later: whoever uses the
  // connection next has it collect its answer first.
  class ReadAhead {
   public:
    virtual ~ReadAhead() = default;
    virtual void Collect() = 0;
  };

  // The connection, idle: a read sent ahead is collected first.
  PgConnection& db() {
    Settle();
    ++uses_;
    return db_;
  }
  // `who` has sent a read ahead; until it is collected nothing else runs on the connection.
  void ReadingAhead(ReadAhead* who) {
    Settle();
    ahead_ = who;
  }
  // Has a read sent ahead collected, if one is.
  void Settle() {
    if (ahead_ == nullptr) return;
    ReadAhead* who = ahead_;
    ahead_ = nullptr;
    who->Collect();
  }
  // The connection as it is, for a read ahead collecting its answer.
  PgConnection& connection() { return db_; }
  const std::string& name() const { return name_; }

  // The connection broke and is not made anew yet (a read sent ahead is collected first: its
  // answer may be arriving on another thread).
  bool lost() {
    Settle();
    return db_.broken() || !db_.connected();
  }
  // Counts the connections made: state kept from an older one is gone.
  uint64_t epoch() const { return epoch_; }
  // The transaction of a broken connection is gone: every participant learns it (with 100).
  void Abandon();
  // A broken session's next connection goes to `address` (its files' link names it now); the
  // files opened by a link naming it from now on share the session.
  void MoveTo(const ServerAddress& address);
  // Makes the connection anew after Abandon, trying for up to kReconnectWindow: 0, or the last
  // attempt's failure (`why` says it).
  Status Reconnect(std::string& why);
  // Whether this session's commit marker is in `tableSet`'s meta table: the file removes it
  // when it closes (ForgetMarker).
  bool HasMarkerIn(const std::string& tableSet) const;
  void ForgetMarker(const std::string& tableSet);
  // The file of `tableSet` closes: the statement that writes this session's marker there goes.
  void ForgetMarkerStatement(const std::string& tableSet);
  const std::string& markerName() const { return markerName_; }

  // Joins `who` to the write transaction, beginning it when none is open.
  Status Join(Participant* who);
  bool Joined(const Participant* who) const;
  bool inTransaction() const { return open_; }
  // True when another participant than `who` has joined.
  bool OthersJoined(const Participant* who) const;
  // Begins the write transaction for `who` (none is open) with `steps` sent after the BEGIN in
  // the same round trip; `results` gets their answers. 0 when the server took the BEGIN: the
  // transaction is then open with `who` joined, whatever the steps answered.
  Status BeginWith(Participant* who, std::span<const PgStep> steps, std::vector<PgResult>& results);
  // BEGIN, `steps`, the commit marker, the COMMIT and the releases waiting for a commit, in one
  // round trip, when no transaction is open: a transaction that begins and commits at once for
  // `host`'s file alone. `results` gets the steps' answers. 0 when it committed; else nothing
  // of it is committed and no transaction is left open: a step's failure (read it from
  // `results`), the COMMIT's, or a broken connection's settled outcome (100, 101).
  Status BeginAndCommit(const Participant& host, std::span<const PgStep> steps,
                        std::vector<PgResult>& results);
  // Commits every participant's writes; `who` has made ready its own.
  Status Commit(Participant* who);
  // Rolls every participant's writes back; the others learn `cause`.
  void Rollback(Participant* who, Status cause);
  // `who` leaves without ending the transaction (it wrote nothing).
  void Leave(Participant* who);
  // True when a statement inside the transaction failed: the server undoes all of it.
  bool Failed();

  // A record lock to let go right after the next COMMIT, in the same round trip: the fixed
  // statement `give` with `keys`. `owner` and `slot` name it for TakeBackRelease.
  void ReleaseWithCommit(const void* owner, uint64_t slot, const char* give,
                         std::vector<PgParam> keys);
  // True when that release still waits for a commit: it is taken back, for the caller to send.
  // False when a commit sent it (or the connection it was for is gone).
  bool TakeBackRelease(const void* owner, uint64_t slot);

  // A record of the file whose locks have `oid`, read right after its lock was granted in the
  // same round trip: it answers the next read of that record, if nothing else went to the
  // server in between (nothing of this process could have changed it, and no one else may
  // while the lock is held).
  void KeepReadUnderLock(uint32_t oid, int64_t id, PgResult row);
  std::optional<PgResult> TakeReadUnderLock(uint32_t oid, int64_t id);

  // A name for a prepared statement, unique on this connection.
  std::string StatementName();
  // The prepared name of `sql` (`kinds` its parameters), prepared on this connection the first
  // time (for a pipeline); nullptr when it cannot be prepared. The name stays valid until the
  // connection is made anew or ForgetPrepared(sql).
  const std::string* PreparedName(std::string_view sql, std::span<const PgParam::Kind> kinds);
  // Whether `sql` is prepared on this connection.
  bool IsPrepared(std::string_view sql) const { return prepared_.find(sql) != prepared_.end(); }
  // Frees `sql`'s prepared statement, if it has one (the statements of a file that closes).
  void ForgetPrepared(const std::string& sql);
  // Runs one of the catalog's fixed statements (locks, probes), prepared on this connection the
  // first time, so that the server parses and plans it once.
  PgResult ExecFixed(const char* sql, std::span<const PgParam> params);

 private:
  ServerSession() = default;
  void Ended(Participant* who, bool committed, Status cause);
  // Connects to address_ and tunes the connection: 0, or the failure with `why`.
  Status Connect(std::string& why);
  // The COMMIT, with this session's marker written into `host`'s meta table first.
  Status CommitWithMarker(const Participant& host);
  // Appends the marker for `host`, the COMMIT (a sync after it when `syncAfter`) and the
  // releases waiting for a commit to `steps`; `values` keeps what they view.
  struct CommitValues {
    std::string putMarker, count;
    std::vector<PgParam> marker;
  };
  void AddCommit(const Participant& host, bool syncAfter, CommitValues& values,
                 std::vector<PgStep>& steps);
  // After a pipeline whose releases begin at `first`: those that ran are done, the others
  // stay for their owners. Answers the COMMIT's status (`commit` its answer).
  Status CommitAnswered(const std::vector<PgResult>& results, std::size_t commit,
                        const std::string& tableSet);
  // After a commit whose answer the broken connection took: reconnects and reads the marker
  // back. 0 when it was committed, 100 when it was not, 101 when no connection can tell.
  Status SettleCommit(const std::string& tableSet);

  PgConnection db_;
  ReadAhead* ahead_ = nullptr;
  ServerAddress address_;
  std::string name_;  // the address's text when it was made: the name of its locks too
  uint64_t epoch_ = 0;
  std::string markerName_;  // this session's marker row: "commit " and random hex digits
  uint64_t commits_ = 0;    // the marker's value: the commits made so far
  std::vector<std::string> markedTableSets_;
  bool open_ = false;
  std::vector<Participant*> participants_;
  uint64_t statements_ = 0;
  // The statements prepared on the connection, by their SQL: their names.
  std::map<std::string, std::string, std::less<>> prepared_;
  uint64_t uses_ = 0;  // the uses of the connection so far

  struct Release {
    const void* owner;
    uint64_t slot;
    const char* give;
    std::vector<PgParam> keys;  // integers: they hold their own bytes
  };
  std::vector<Release> releases_;  // waiting for the next COMMIT

  struct ReadUnderLock {
    uint32_t oid;
    int64_t id;
    uint64_t use;  // uses_ when it was read
    PgResult row;
  };
  std::optional<ReadUnderLock> readUnderLock_;
};

}  // namespace recmgr
