// A failover under load: a primary with a streaming standby (tools/test-server.sh --standby), four
// client processes (a writer, a reader, a lock holder and a transaction) on one server file whose
// link names both servers, the primary killed (-m immediate) and the standby promoted. Every
// acknowledged commit must be there with a synchronous standby; each client sees the statuses it
// should (the reader none, the lock holder and the transaction 100 when theirs went) and goes on
// without a restart. The asynchronous case measures what it loses. Each case prints a line of
// the failover table. Skipped where a second server cannot start.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recmgr/server/pg_connection.h"
#include "recmgr/server/server_address.h"
#include "recmgr/testing/engine_test_fixture.h"
#include "recmgr/testing/test_server.h"

namespace recmgr::testing {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One workload process, its answers logged into a file.
class Client {
 public:
  Client(const std::string& role, const std::string& file, const std::string& log) : role_(role) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::execl(FAILOVER_CLIENT_PATH, FAILOVER_CLIENT_PATH, role.c_str(), file.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    stop_ = in[1];
  }
  ~Client() { Stop(); }

  // Tells it to close its file and end; waits up to 60 s, then kills it.
  void Stop() {
    if (pid_ <= 0) return;
    if (stop_ >= 0) {
      static_cast<void>(::write(stop_, "stop\n", 5));
      ::close(stop_);
      stop_ = -1;
    }
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& role() const { return role_; }

 private:
  std::string role_;
  pid_t pid_ = -1;
  int stop_ = -1;
};

struct Answer {
  int64_t start = 0;
  int64_t ms = 0;  // when it was answered
  std::string op;
  int status = 0;
  std::string id;
};

std::vector<Answer> ReadLog(const std::string& path) {
  std::vector<Answer> answers;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Answer answer;
    if (fields >> answer.start >> answer.ms >> answer.op >> answer.status) {
      fields >> answer.id;
      answers.push_back(answer);
    }
  }
  return answers;
}

// What one client's log says about the failover at `killMs`.
struct Outcome {
  std::map<int, int> statuses;  // every answer other than 0 and 9 after the kill, counted
  int64_t workWentOnMs = -1;    // from the kill to the answer 0 of its first work begun after it
  int64_t longestCallMs = 0;    // the longest call answered after the kill
  int lostAcknowledged = 0;     // answered 0 (and never told lost), not in the file
  int acknowledged = 0;
};

class FailoverOnServer : public EngineFixture {
 protected:
  void SetUp() override {}
  void TearDown() override {
    engine_.reset();
    unsetenv(kServerSettingVariable);
  }

  // The record ids of the history file `name`, read by a fresh engine on the new primary.
  std::set<std::string> IdsIn(const std::string& name) {
    StartEngine();
    Block pos{};
    std::set<std::string> ids;
    EXPECT_EQ(Open(name, pos), 0);
    for (const std::string& id : Walk(rmcall::kOpGetFirst, rmcall::kOpGetNext, pos, 0)) {
      ids.insert(id);
    }
    EXPECT_EQ(Close(pos), 0);
    return ids;
  }

  // Starts a primary and a standby (`mode` sync or async) and points new files at both.
  void StartPair(const std::string& mode);
  void Run(const std::string& mode);

  // Makes every COMMIT on the primary wait for the standby `name` (one that is not there: for
  // ever).
  void WaitForStandby(PgConnection& admin, const std::string& name);
  // On a primary with a synchronous standby: the file t.dat holding `ids`, open at `pos`, a
  // transaction on it that inserts T00001, and its end on a thread of its own (`ended`), its
  // COMMIT waiting for a standby that is not there in the server process `backend`. `admin` is
  // the primary's superuser.
  void LeaveACommitWaiting(const std::vector<std::string>& ids, PgConnection& admin, Block& pos,
                           std::future<int16_t>& ended, int64_t& backend);

  OwnTestServer servers_{TEST_SERVER_SCRIPT};
};

// Writes outside a transaction are committed in groups at most this long after they were
// answered (200 ms, and the flusher's wake-up): older ones were committed before the kill.
constexpr int64_t kGroupMarginMs = 400;

Outcome Judge(const std::string& role, const std::vector<Answer>& log, int64_t killMs,
              const std::set<std::string>& present) {
  Outcome outcome;
  // The writer's first 100 after the kill tells that its group's writes went: those answered 0
  // in the last group before the kill are not acknowledged commits.
  int64_t toldAt = -1;
  for (const Answer& answer : log) {
    if (answer.ms >= killMs && answer.status == 100 && toldAt < 0) toldAt = answer.ms;
  }
  for (const Answer& answer : log) {
    const bool after = answer.ms >= killMs;
    if (after && answer.status != 0 && answer.status != 9) ++outcome.statuses[answer.status];
    const bool work = answer.op != "lock" && answer.op != "begin" && answer.op != "open";
    if (answer.start >= killMs && work && answer.status == 0 && outcome.workWentOnMs < 0) {
      outcome.workWentOnMs = answer.ms - killMs;
    }
    if (after) outcome.longestCallMs = std::max(outcome.longestCallMs, answer.ms - answer.start);
    bool acknowledged = false;
    if (role == "writer" && answer.op == "insert" && answer.status == 0) {
      acknowledged = toldAt < 0 || answer.ms < killMs - kGroupMarginMs || answer.ms > toldAt;
    }
    if (role == "transaction" && answer.op == "end" && answer.status == 0) acknowledged = true;
    if (acknowledged) {
      ++outcome.acknowledged;
      if (present.count(answer.id) == 0) ++outcome.lostAcknowledged;
    }
  }
  return outcome;
}

void FailoverOnServer::StartPair(const std::string& mode) {
  std::string why;
  if (!servers_.Start("--standby " + mode, why)) {
    GTEST_SKIP() << "no primary with a standby here: " << why;
  }
  const std::string setting = servers_.Line("failover");
  ASSERT_FALSE(setting.empty());
  setenv(kServerSettingVariable, setting.c_str(), 1);
  store_ = StoreKind::kServer;
  StartEngine();
}

void FailoverOnServer::Run(const std::string& mode) {
  ASSERT_NO_FATAL_FAILURE(StartPair(mode));
  if (IsSkipped()) return;
  std::string out;
  // A file each: one writer at a time per file would make them wait for each other.
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) ids.push_back((i < 10 ? "R0000" : "R000") + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("writer.dat", {}));
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("reader.dat", ids));
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("locker.dat", {"L00001"}));
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("transaction.dat", {}));
  engine_.reset();

  const std::vector<std::string> roles = {"writer", "reader", "locker", "transaction"};
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string& role : roles) {
    clients.push_back(std::make_unique<Client>(role, Path(role + ".dat"), Path(role + ".log")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(servers_.Command("kill-primary", &out), 0) << out;
  const int64_t killMs = NowMs();  // the primary is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(servers_.Command("promote", &out), 0) << out;
  const int64_t promotedMs = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  for (auto& client : clients) client->Stop();

  std::cout << "failover table (" << mode << " standby; primary gone at 0 ms, promoted at "
            << promotedMs - killMs << " ms)\n"
            << "| workload | acknowledged | acknowledged lost | statuses seen after the kill | "
               "work went on | longest call |\n";
  for (const std::string& role : roles) {
    SCOPED_TRACE(role);
    const std::vector<Answer> log = ReadLog(Path(role + ".log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().status, 0) << "its open";
    EXPECT_EQ(log.back().op, "close");
    const Outcome outcome = Judge(role, log, killMs, IdsIn(role + ".dat"));
    // On a failure, what it answered after the kill besides 0 and 9, and its last answer.
    std::string after;
    for (const Answer& answer : log) {
      if (answer.ms >= killMs && answer.status != 0 && answer.status != 9) {
        after += " " + answer.op + "=" + std::to_string(answer.status) + "@" +
                 std::to_string(answer.ms - killMs);
      }
    }
    SCOPED_TRACE("after the kill:" + after + "; last " + log.back().op + "=" +
                 std::to_string(log.back().status));
    std::string seen;
    for (const auto& [status, count] : outcome.statuses) {
      seen += std::to_string(status) + " x" + std::to_string(count) + " ";
    }
    std::cout << "| " << role << " | " << outcome.acknowledged << " | " << outcome.lostAcknowledged
              << " | " << (seen.empty() ? "none " : seen) << "| " << outcome.workWentOnMs
              << " ms | " << outcome.longestCallMs << " ms |\n";
    // Work goes on without a restart, whatever the standby.
    EXPECT_GE(outcome.workWentOnMs, 0) << "no work answered 0 after the kill";
    EXPECT_EQ(log.back().status, 0) << "its close";
    // A status that says nothing of what went is never answered: 100 for what went, 2 only
    // while no server could be reached.
    for (const auto& [status, count] : outcome.statuses) {
      EXPECT_TRUE(status == 100 || status == 101 || status == 2 || status == 84)
          << "status " << status;
    }
    if (role == "reader") {
      EXPECT_EQ(outcome.statuses.count(100), 0u) << "a reader holds nothing that can go";
    }
    if (mode == "sync") {
      EXPECT_EQ(outcome.lostAcknowledged, 0);
    }
    if (role == "transaction") {
      // An end answered 100 committed nothing, on either standby.
      for (const Answer& answer : log) {
        if (answer.op == "end" && answer.status == 100) {
          EXPECT_EQ(IdsIn("transaction.dat").count(answer.id), 0u) << answer.id;
        }
      }
    }
  }
}

void FailoverOnServer::WaitForStandby(PgConnection& admin, const std::string& name) {
  ASSERT_EQ(admin.Run("ALTER SYSTEM SET synchronous_standby_names = '" + name + "'"), kStatusOk);
  ASSERT_EQ(admin.Run("SELECT pg_reload_conf()"), kStatusOk);
}

void FailoverOnServer::LeaveACommitWaiting(const std::vector<std::string>& ids, PgConnection& admin,
                                           Block& pos, std::future<int16_t>& ended,
                                           int64_t& backend) {
  ASSERT_NO_FATAL_FAILURE(StartPair("sync"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("t.dat", ids));
  ServerAddress address;
  std::string why;
  ASSERT_EQ(ParseServerAddress(servers_.Line("admin"), address, why), kStatusOk) << why;
  ASSERT_EQ(admin.Connect(address), kStatusOk) << admin.lastError();
  ASSERT_NO_FATAL_FAILURE(WaitForStandby(admin, "nobody"));  // every COMMIT now waits

  ASSERT_EQ(Open("t.dat", pos), 0);
  ASSERT_EQ(Service(rmcall::kOpBeginTran, pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("T00001")), 0);
  ended = std::async(std::launch::async, [&pos] { return Service(rmcall::kOpEndTran, pos); });
  backend = 0;
  for (int i = 0; i < 200 && backend == 0; ++i) {
    const PgResult found =
        admin.Exec("SELECT pid::int8 FROM pg_stat_activity WHERE wait_event = 'SyncRep' LIMIT 1");
    if (found.rows() == 1) backend = found.int64(0, 0).value_or(0);
    if (backend == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (backend == 0) WaitForStandby(admin, "standby1");  // the end may finish, and the case fail
  ASSERT_NE(backend, 0) << "no COMMIT waits for the standby";
}

// The connection breaks while the COMMIT waits for the standby, after the primary has committed:
// the answer went with it, and the marker read back on a new connection says 0.
TEST_F(FailoverOnServer, ACommitWhoseAnswerTheBreakTookIsFoundCommitted) {
  PgConnection admin;
  Block pos{};
  std::future<int16_t> ended;
  int64_t waiting = 0;
  ASSERT_NO_FATAL_FAILURE(LeaveACommitWaiting({}, admin, pos, ended, waiting));
  if (IsSkipped()) return;
  const PgParam pid[] = {PgParam::Int64(waiting)};
  ASSERT_EQ(admin.Run("SELECT pg_terminate_backend($1::int4)", pid), kStatusOk);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_NO_FATAL_FAILURE(WaitForStandby(admin, "standby1"));
  EXPECT_EQ(ended.get(), 0) << "committed on the primary, its answer lost with the connection";
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(IdsIn("t.dat").count("T00001"), 1u);
}

// The primary dies while the COMMIT waits for the standby, and the standby is not promoted yet:
// no new connection can read the marker back, so the end answers 101, never 2 or 0. Until a
// server takes connections again the handle's calls answer 2; then it goes on, holding nothing
// (its transaction is over), and the file reads back whichever way the commit went.
TEST_F(FailoverOnServer, ACommitNoNewConnectionCanSettleAnswers101) {
  PgConnection admin;
  Block pos{};
  std::future<int16_t> ended;
  int64_t waiting = 0;
  ASSERT_NO_FATAL_FAILURE(LeaveACommitWaiting({"A00001"}, admin, pos, ended, waiting));
  if (IsSkipped()) return;
  std::string out;
  ASSERT_EQ(servers_.Command("kill-primary", &out), 0) << out;
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ended.get(), rmcall::kStatusCommitUnknown);

  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, rmcall::kStatusIoError)
      << "no server takes connections";
  ASSERT_EQ(servers_.Command("promote", &out), 0) << out;
  EXPECT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);
  EXPECT_EQ(Insert(pos, HistRecord("B00001")), 0);
  EXPECT_EQ(Close(pos), 0);
  const std::set<std::string> ids = IdsIn("t.dat");
  EXPECT_EQ(ids.count("A00001"), 1u);
  EXPECT_EQ(ids.count("B00001"), 1u);
}

// A link that names the primary alone, rewritten to name the promoted standby: the open handle
// follows it on its next call.
TEST_F(FailoverOnServer, ALinkRewrittenToTheNewPrimaryIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(StartPair("sync"));
  if (IsSkipped()) return;
  setenv(kServerSettingVariable, servers_.Line("server").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(CreateHistoryFile("one.dat", {"A00001"}));
  Block pos{};
  ASSERT_EQ(Open("one.dat", pos), 0);
  ASSERT_EQ(Insert(pos, HistRecord("B00001")), 0);
  ASSERT_EQ(Close(pos), 0);
  ASSERT_EQ(Open("one.dat", pos), 0);
  ASSERT_EQ(Get(rmcall::kOpGetEqual, pos, 0, Key("A00001")).status, 0);

  std::string out;
  ASSERT_EQ(servers_.Command("kill-primary", &out), 0) << out;
  ASSERT_EQ(servers_.Command("promote", &out), 0) << out;
  // The standby's port is the second of the failover setting's.
  const std::string failover = servers_.Line("failover");
  const size_t ports = failover.find("port=") + 5;
  const std::string primaryPort = failover.substr(ports, failover.find(',', ports) - ports);
  const size_t second = failover.find(',', ports) + 1;
  const std::string standbyPort = failover.substr(second, failover.find(' ', second) - second);
  std::ifstream linkIn(Path("one.dat"));
  std::stringstream linkText;
  linkText << linkIn.rdbuf();
  std::string text = linkText.str();
  const std::string from = "port=" + primaryPort + " ";
  ASSERT_NE(text.find(from), std::string::npos) << text;
  text.replace(text.find(from), from.size(), "port=" + standbyPort + " ");
  std::ofstream(Path("one.dat.new")) << text;
  ASSERT_EQ(std::rename(Path("one.dat.new").c_str(), Path("one.dat").c_str()), 0);

  const Got next = Get(rmcall::kOpGetNext, pos, 0);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(IdOf(next.data), "B00001");
  EXPECT_EQ(Insert(pos, HistRecord("C00001")), 0);
  EXPECT_EQ(Close(pos), 0);
  EXPECT_EQ(IdsIn("one.dat").count("C00001"), 1u);
}

TEST_F(FailoverOnServer, ASynchronousStandbyKeepsEveryAcknowledgedCommit) {
  Run("sync");
}

TEST_F(FailoverOnServer, AnAsynchronousStandbyIsMeasured) {
  Run("async");
}

}  // namespace
}  // namespace recmgr::testing
