// Server files against local files, side by side in one run.
//
// Starts a throwaway PostgreSQL server with its durable settings (tools/test-server.sh start
// --durable), or uses the one RECMGR_SERVER and PGPASSFILE name (--use-setting), and measures:
//   - `reform2` of a history file of N records, local to local and local to server (the same
//     program, with RECMGR_SERVER set for the second), and `rmutil copy` of the local result to
//     a server file (written, read back, compared and checked) against reform2 to the server;
//   - reading the upgraded file whole, by get next on key 0 and by step next, on the local file
//     and on the server file;
//   - 8 client processes each doing M locked read-modify-write increments (get equal with a
//     waiting single lock, +1 on a counter field, update, which lets the lock go) on a few
//     shared counter records, on a local file and on a server file. The counts are read back
//     afterwards and must add up exactly, or the run fails.
// Every side runs as child processes of this program, alternating which goes first; the
// clients run first, on a server not yet busy writing out the upgrades. The server
// is stopped at the end, also when a run fails or the program is interrupted. The last lines
// are the ratios, server over local.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/server_bench_children.h"
#include "bench/server_bench_processes.h"
#include "recmgr/resident.h"
#include "recmgr/testing/definition_builder.h"
#include "recmgr/testing/server_file.h"
#include "recmgr/testing/temp_dir.h"
#include "rmcall/btrv.h"
#include "rmcall/little_endian.h"

namespace {

namespace fs = std::filesystem;
using bench::FindInsensitive;
using bench::FreshCopy;
using bench::Measure;
using bench::Median;
using bench::MedianOf;
using namespace server_bench;  // NOLINT: the program and its parts

constexpr const char* kUsage =
    "Usage: server_bench [--records N] [--runs K] [--increments M] [--use-setting]\n"
    "  Compares files on a PostgreSQL server with local files: reform2 of N records (default\n"
    "  1000000) local to local and local to server, and rmutil copy of the local result to a\n"
    "  server file against reform2 to the server; reading the result whole by get next on\n"
    "  key 0 and by step next; 8 client processes each doing M (default 500) locked\n"
    "  read-modify-write increments on shared counter records, whose final counts must be\n"
    "  exact. K runs of each (default 3), alternating; medians, then the ratios.\n"
    "  The server is a throwaway one started with durable settings (tools/test-server.sh start\n"
    "  --durable) and stopped at the end; --use-setting uses the server RECMGR_SERVER names\n"
    "  instead (its password from PGPASSFILE or ~/.pgpass), and drops the tables it made there.\n";

struct Options {
  long records = 1'000'000;
  int runs = 3;
  long increments = 500;
  bool useSetting = false;
};

// ---- The measurements. ----

struct Bench {
  Options options;
  std::string self;
  std::string server;  // the setting's text
  std::string admin;   // the throwaway server's superuser setting (empty: statements not counted)
  fs::path scratch;

  ChildSetup Local(const fs::path& dir) const { return {dir, nullptr}; }
  ChildSetup OnServer(const fs::path& dir) const { return {dir, &server}; }

  void DropTablesAt(const fs::path& link) {
    if (fs::exists(link) && recmgr::testing::IsServerLink(link.string()) &&
        !recmgr::testing::DropServerTables(link.string())) {
      std::fprintf(stderr, "server_bench: the tables of %s could not be dropped\n", link.c_str());
    }
  }
};

void PrintRun(const char* what, int run, const char* side, const Measure& m, long units,
              const char* unit) {
  std::printf("run %d  %-10s %-7s wall %8.3f s  cpu %8.3f s  %7.2f us/%s  peak %6.1f MiB", run,
              what, side, m.wall, m.cpu, m.wall * 1e6 / double(units), unit, m.peakMiB);
  if (m.serverCpu >= 0 && std::strcmp(side, "server") == 0) {
    std::printf("  server cpu %7.3f s", m.serverCpu);
  }
  std::printf("\n");
  std::fflush(stdout);
}

struct Pair {
  std::vector<Measure> local, server;
};

struct UpgradeResult {
  Pair reform2;               // local to local, local to server
  std::vector<Measure> copy;  // rmutil copy of the local result to a server file
};

// reform2 of the source, local to local and local to server, and rmutil copy of the first
// local result to a server file; each run takes the three in turn, the order alternating (the
// first run upgrades locally first, to have the copy's source). Leaves the last run's results
// in scratch/local, scratch/server and scratch/copy.
UpgradeResult MeasureUpgrade(Bench& bench, const fs::path& source) {
  UpgradeResult result;
  const fs::path localDir = bench.scratch / "local";
  const fs::path serverDir = bench.scratch / "server";
  const fs::path copyDir = bench.scratch / "copy";
  const fs::path copySource = bench.scratch / "copy-source" / "UPSHIST.DAT";
  enum Turn { kLocal, kServer, kCopy };
  for (int run = 1; run <= bench.options.runs; ++run) {
    const std::array<Turn, 3> order =
        run % 2 == 1 ? std::array{kLocal, kServer, kCopy} : std::array{kCopy, kServer, kLocal};
    for (const Turn turn : order) {
      if (turn == kServer) {
        bench.DropTablesAt(FindInsensitive(serverDir, "UpsHist.dat"));
        FreshCopy(source, serverDir);
        result.reform2.server.push_back(RunChild({REFORM2_PATH}, bench.OnServer(serverDir)));
        PrintRun("reform2", run, "server", result.reform2.server.back(), bench.options.records,
                 "record");
      } else if (turn == kLocal) {
        FreshCopy(source, localDir);
        result.reform2.local.push_back(RunChild({REFORM2_PATH}, bench.Local(localDir)));
        PrintRun("reform2", run, "local", result.reform2.local.back(), bench.options.records,
                 "record");
        if (!fs::exists(copySource)) {
          fs::create_directories(copySource.parent_path());
          fs::copy_file(FindInsensitive(localDir, "UpsHist.dat"), copySource);
        }
      } else {
        bench.DropTablesAt(copyDir / "COPY.DAT");
        fs::remove_all(copyDir);
        fs::create_directories(copyDir);
        result.copy.push_back(RunChild({RMUTIL_PATH, "copy", copySource.string(), "COPY.DAT"},
                                       bench.OnServer(copyDir)));
        PrintRun("copy", run, "server", result.copy.back(), bench.options.records, "record");
      }
    }
  }
  for (const fs::path& link : {FindInsensitive(serverDir, "UpsHist.dat"), copyDir / "COPY.DAT"}) {
    if (!recmgr::testing::IsServerLink(link.string())) {
      Fail(link.string() + " is no server file: reform2 or rmutil copy made none");
    }
  }
  return result;
}

struct ScanResult {
  Pair next, step;
};

// Reads both results whole, each way; the two stores must hand out the same records.
ScanResult MeasureScans(Bench& bench) {
  ScanResult result;
  const fs::path localDir = bench.scratch / "local";
  const fs::path serverDir = bench.scratch / "server";
  const std::string expected = std::to_string(bench.options.records) + " ";
  for (const char* how : {"next", "step"}) {
    Pair& pair = std::string(how) == "next" ? result.next : result.step;
    std::string localDigest, serverDigest;
    for (int run = 1; run <= bench.options.runs; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool serverTurn = (turn == 0) == (run % 2 == 0);
        const fs::path dir = serverTurn ? serverDir : localDir;
        std::string output;
        const Measure m = RunChild({bench.self, "--scan", "UpsHist.dat", how},
                                   serverTurn ? bench.OnServer(dir) : bench.Local(dir), &output);
        (serverTurn ? pair.server : pair.local).push_back(m);
        (serverTurn ? serverDigest : localDigest) = output;
        if (output.rfind(expected, 0) != 0) {
          Fail(std::string(how) + " read " + output + " records, not " + expected);
        }
        PrintRun(how[0] == 'n' ? "get-next" : "step-next", run, serverTurn ? "server" : "local", m,
                 bench.options.records, "record");
      }
    }
    if (localDigest != serverDigest) {
      Fail(std::string("the server file's records differ from the local file's (") + how +
           "): " + serverDigest + " against " + localDigest);
    }
  }
  return result;
}

// The statements the server runs for the clients, counted by the server itself: the throwaway
// durable server loads pg_stat_statements. Several statements may share a round trip (a
// pipeline): the clients count their round trips themselves.
class StatementCount {
 public:
  // Counts the statements of the database `server` names, through the superuser setting
  // `admin`; counts nothing (-1) when `admin` is empty or the module is not there.
  StatementCount(const std::string& admin, const std::string& server) {
    if (admin.empty()) return;
    PQconninfoOption* options = PQconninfoParse(server.c_str(), nullptr);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "dbname") == 0 && o->val != nullptr) database_ = o->val;
    }
    PQconninfoFree(options);
    db_ = PQconnectdb(admin.c_str());
    if (PQstatus(db_) != CONNECTION_OK ||
        !Ok("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) {
      PQfinish(db_);
      db_ = nullptr;
    }
  }
  ~StatementCount() { PQfinish(db_); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;

  void Start() {
    if (db_ != nullptr && !Ok("SELECT pg_stat_statements_reset()")) Stop();
  }
  // The statements run in the database since Start, or -1.
  double Count() {
    if (db_ == nullptr) return -1;
    const char* values[] = {database_.c_str()};
    PGresult* result =
        PQexecParams(db_,
                     "SELECT coalesce(sum(calls), 0)::int8 FROM pg_stat_statements WHERE dbid ="
                     " (SELECT oid FROM pg_database WHERE datname = $1)",
                     1, nullptr, values, nullptr, nullptr, 0);
    double count = -1;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
      count = std::atof(PQgetvalue(result, 0, 0));
    }
    PQclear(result);
    return count;
  }

 private:
  bool Ok(const char* sql) {
    PGresult* result = PQexec(db_, sql);
    const bool ok =
        PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
  }
  void Stop() {
    PQfinish(db_);
    db_ = nullptr;
  }

  PGconn* db_ = nullptr;
  std::string database_;
};

// What the clients of one run counted: locks asked again, and the round trips of their
// increments (their waits for the server's answer).
struct ClientCounts {
  long again = 0;
  long long roundTrips = 0;
};

// `clients` clients on one counter file at once: from the moment every client has the file
// open to the last one's end. On a server, `statements` counts what the server ran for them
// from the start on (their increments and their closes).
Measure RunClients(const Bench& bench, const ChildSetup& setup, int clients, ClientCounts& counts,
                   StatementCount* statements) {
  const long increments = bench.options.increments;
  int ready[2];
  int go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) Fail("pipe failed");
  std::vector<pid_t> children;
  std::vector<int> outputs;
  for (int client = 0; client < clients; ++client) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) Fail("fork failed");
    if (child == 0) {
      EnterChild(setup);
      if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(ready[1], 3) < 0 || ::dup2(go[0], 4) < 0) {
        ::_exit(126);
      }
      Exec({bench.self, "--client", "counters.dat", std::to_string(client),
            std::to_string(increments)});
    }
    ::close(out[1]);
    Running().push_back(child);
    children.push_back(child);
    outputs.push_back(out[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int client = 0; client < clients; ++client) {
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) Fail("a client ended before it had the file open");
  }
  if (statements != nullptr) statements->Start();
  const double serverStart = ServerPid() != 0 ? ServerCpuNow() : 0;
  const auto start = std::chrono::steady_clock::now();
  ::close(go[1]);  // every client starts
  double cpu = 0;
  double peak = 0;
  counts = ClientCounts();
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(outputs[i], buffer, sizeof(buffer))) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(outputs[i]);
    int status = 0;
    rusage usage{};
    if (::wait4(children[i], &status, 0, &usage) != children[i]) Fail("wait failed");
    std::erase(Running(), children[i]);
    CheckExit(status, "client " + std::to_string(i) + " in " + setup.dir.string());
    cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    peak = std::max(peak, double(usage.ru_maxrss) / 1024.0);
    char* end = nullptr;
    counts.again += std::strtol(text.c_str(), &end, 10);
    counts.roundTrips += std::strtoll(end, nullptr, 10);
  }
  const auto end = std::chrono::steady_clock::now();
  ::close(ready[0]);
  return {std::chrono::duration<double>(end - start).count(), cpu, peak,
          ServerPid() != 0 ? ServerCpuNow() - serverStart : -1};
}

void CheckCounts(const Bench& bench, const ChildSetup& setup, int clients) {
  std::string output;
  RunChild({bench.self, "--read-counters", "counters.dat"}, setup, &output);
  std::vector<long long> expected(kCounters, 0);
  for (int client = 0; client < clients; ++client) {
    for (long step = 0; step < bench.options.increments; ++step) {
      ++expected[static_cast<std::size_t>(CounterOf(client, step))];
    }
  }
  std::string want;
  long long total = 0;
  long long wantTotal = 0;
  for (int counter = 0; counter < kCounters; ++counter) {
    want += (counter == 0 ? "" : " ") + std::to_string(expected[static_cast<std::size_t>(counter)]);
    wantTotal += expected[static_cast<std::size_t>(counter)];
  }
  for (const char* p = output.c_str(); *p != '\0';) {
    char* end = nullptr;
    total += std::strtoll(p, &end, 10);
    if (end == p) break;
    p = end;
  }
  if (output != want + "\n" || total != wantTotal) {
    Fail("LOST INCREMENTS in " + setup.dir.string() + ": the counters hold " + output + " (total " +
         std::to_string(total) + "), expected " + want + " (total " + std::to_string(wantTotal) +
         " = " + std::to_string(clients) + " x " + std::to_string(bench.options.increments) + ")");
  }
}

struct ClientResult {
  Pair pair;
  long localAgain = 0, serverAgain = 0;
  std::vector<double> statementsPerIncrement;  // on the server, each run (when counted)
  std::vector<double> roundTripsPerIncrement;  // on the server, each run
  // One client alone on the server, where no lock is ever waited for.
  double aloneStatements = -1, aloneRoundTrips = -1;
};

ClientResult MeasureClients(Bench& bench) {
  ClientResult result;
  const fs::path localDir = bench.scratch / "counters-local";
  const fs::path serverDir = bench.scratch / "counters-server";
  fs::create_directories(localDir);
  fs::create_directories(serverDir);
  const long total = kClients * bench.options.increments;
  StatementCount statements(bench.admin, bench.server);
  for (int run = 1; run <= bench.options.runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool serverTurn = (turn == 0) == (run % 2 == 0);
      const ChildSetup setup = serverTurn ? bench.OnServer(serverDir) : bench.Local(localDir);
      // A fresh file each run: a create over a server file's link drops its tables.
      RunChild({bench.self, "--make-counters", "counters.dat"}, setup);
      ClientCounts counts;
      const Measure m =
          RunClients(bench, setup, kClients, counts, serverTurn ? &statements : nullptr);
      if (serverTurn && statements.Count() >= 0) {
        result.statementsPerIncrement.push_back(statements.Count() / double(total));
      }
      if (serverTurn)
        result.roundTripsPerIncrement.push_back(double(counts.roundTrips) / double(total));
      CheckCounts(bench, setup, kClients);
      (serverTurn ? result.pair.server : result.pair.local).push_back(m);
      (serverTurn ? result.serverAgain : result.localAgain) += counts.again;
      PrintRun("8 clients", run, serverTurn ? "server" : "local", m, total, "increment");
    }
  }
  // One client alone: a locked increment that never waits for another's lock.
  const ChildSetup alone = bench.OnServer(serverDir);
  RunChild({bench.self, "--make-counters", "counters.dat"}, alone);
  ClientCounts counts;
  RunClients(bench, alone, 1, counts, &statements);
  CheckCounts(bench, alone, 1);
  const double increments = double(bench.options.increments);
  if (statements.Count() >= 0) result.aloneStatements = statements.Count() / increments;
  result.aloneRoundTrips = double(counts.roundTrips) / increments;
  return result;
}

// ---- The server. ----

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) Fail("cannot read " + path.string());
  return line;
}

void StartServer(Bench& bench) {
  const fs::path state = bench.scratch / "server-state";
  AddCleanup({"/bin/bash", TEST_SERVER_SCRIPT, "stop", state.string()});
  std::string output;
  RunChild({"/bin/bash", TEST_SERVER_SCRIPT, "start", "--durable", state.string()},
           bench.Local(bench.scratch), &output);
  bench.server = ReadLine(state / "server");
  // Its postmaster, to count the server's CPU time: the control file names the scratch
  // directory, whose data directory's lock file begins with the postmaster's id.
  std::ifstream control(state / "control");
  for (std::string line; std::getline(control, line);) {
    if (line.rfind("scratch=", 0) != 0) continue;
    std::ifstream pidFile(fs::path(line.substr(8)) / "data" / "postmaster.pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0) ServerPid() = static_cast<pid_t>(pid);
  }
  bench.admin = ReadLine(state / "admin");
  ::setenv("PGPASSFILE", (state / "pgpass").c_str(), 1);
  std::printf("server: a throwaway durable server (fsync on), %s", output.c_str());
}

// ---- The table. ----

std::string Figure(double value, const char* unit, int decimals = 3) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f %s", decimals, value, unit);
  return text;
}

// A count per increment: two decimals, no unit.
std::string PerIncrement(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

void Row(const char* what, const std::string& local, const std::string& server,
         const std::string& ratio) {
  std::printf("%-34s %16s %16s %10s\n", what, local.c_str(), server.c_str(), ratio.c_str());
}

std::string Ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

int Compare(Bench& bench) {
  const Options& options = bench.options;
  std::printf(
      "server_bench: %ld records, %d runs each, alternating; %d clients x %ld increments on %d "
      "counters\n",
      options.records, options.runs, kClients, options.increments, kCounters);
  if (options.useSetting) {
    std::printf("server: the one RECMGR_SERVER names (%s)\n", bench.server.c_str());
  } else {
    StartServer(bench);
  }

  const Measure made = RunChild({HISTTOOL_PATH, "gen", "--layout", "1", "--records",
                                 std::to_string(options.records), "source.dat"},
                                bench.Local(bench.scratch));
  const fs::path source = FindInsensitive(bench.scratch, "source.dat");
  std::printf("source: histtool gen in %.2f s, %ju bytes\n", made.wall,
              static_cast<uintmax_t>(fs::file_size(source)));

  // The clients first: their commits wait for the server's log flush, and the checkpoint that
  // follows the upgrades' gigabytes of log would slow them (to a third, measured) long after.
  const ClientResult clients = MeasureClients(bench);
  const UpgradeResult upgrade = MeasureUpgrade(bench, source);
  const ScanResult scans = MeasureScans(bench);

  const fs::path localFile = FindInsensitive(bench.scratch / "local", "UpsHist.dat");
  std::string why;
  const std::optional<uint64_t> serverBytes = recmgr::testing::ServerFileBytes(
      FindInsensitive(bench.scratch / "server", "UpsHist.dat").string(), why);

  const double records = double(options.records);
  const double increments = double(kClients * options.increments);
  const Measure ul = MedianOf(upgrade.reform2.local), us = MedianOf(upgrade.reform2.server);
  const Measure cp = MedianOf(upgrade.copy);
  const Measure nl = MedianOf(scans.next.local), ns = MedianOf(scans.next.server);
  const Measure sl = MedianOf(scans.step.local), ss = MedianOf(scans.step.server);
  const Measure cl = MedianOf(clients.pair.local), cs = MedianOf(clients.pair.server);

  std::printf("\nmedians of %d runs (%ld records)\n", options.runs, options.records);
  Row("", "local", "server", "ratio");
  Row("reform2 wall", Figure(ul.wall, "s"), Figure(us.wall, "s"), Ratio(us.wall / ul.wall));
  const auto serverCpu = [](const Measure& m) {
    return m.serverCpu >= 0 ? Figure(m.serverCpu, "s") : std::string("?");
  };
  Row("reform2 cpu (client)", Figure(ul.cpu, "s"), Figure(us.cpu, "s"), Ratio(us.cpu / ul.cpu));
  Row("reform2 cpu (server)", "", serverCpu(us), "");
  Row("reform2 per record", Figure(ul.wall * 1e6 / records, "us"),
      Figure(us.wall * 1e6 / records, "us"), "");
  Row("reform2 peak memory", Figure(ul.peakMiB, "MiB", 1), Figure(us.peakMiB, "MiB", 1), "");
  Row("rmutil copy to server wall", "", Figure(cp.wall, "s"), "");
  Row("rmutil copy cpu (client)", "", Figure(cp.cpu, "s"), "");
  Row("rmutil copy cpu (server)", "", serverCpu(cp), "");
  Row("rmutil copy peak memory", "", Figure(cp.peakMiB, "MiB", 1), "");
  Row("upgraded file size", Figure(double(fs::file_size(localFile)) / 1048576.0, "MiB", 1),
      serverBytes ? Figure(double(*serverBytes) / 1048576.0, "MiB", 1) : "? (" + why + ")", "");
  Row("get-next key 0 wall", Figure(nl.wall, "s"), Figure(ns.wall, "s"), Ratio(ns.wall / nl.wall));
  Row("get-next key 0 per record", Figure(nl.wall * 1e6 / records, "us"),
      Figure(ns.wall * 1e6 / records, "us"), "");
  Row("get-next key 0 cpu (client)", Figure(nl.cpu, "s"), Figure(ns.cpu, "s"), "");
  Row("get-next key 0 cpu (server)", "", serverCpu(ns), "");
  Row("step-next wall", Figure(sl.wall, "s"), Figure(ss.wall, "s"), Ratio(ss.wall / sl.wall));
  Row("step-next per record", Figure(sl.wall * 1e6 / records, "us"),
      Figure(ss.wall * 1e6 / records, "us"), "");
  Row("step-next cpu (client)", Figure(sl.cpu, "s"), Figure(ss.cpu, "s"), "");
  Row("step-next cpu (server)", "", serverCpu(ss), "");
  Row("8 clients wall", Figure(cl.wall, "s"), Figure(cs.wall, "s"), Ratio(cs.wall / cl.wall));
  Row("8 clients cpu (clients)", Figure(cl.cpu, "s"), Figure(cs.cpu, "s"), "");
  Row("8 clients cpu (server)", "", serverCpu(cs), "");
  Row("8 clients increments/s", Figure(increments / cl.wall, "/s", 0),
      Figure(increments / cs.wall, "/s", 0), Ratio(cl.wall / cs.wall));
  Row("8 clients locks asked again", std::to_string(clients.localAgain),
      std::to_string(clients.serverAgain), "");
  const std::string perIncrement = clients.statementsPerIncrement.empty()
                                       ? std::string("not counted")
                                       : PerIncrement(Median(clients.statementsPerIncrement));
  const std::string tripsPerIncrement = PerIncrement(Median(clients.roundTripsPerIncrement));
  const std::string aloneStatements = clients.aloneStatements < 0
                                          ? std::string("not counted")
                                          : PerIncrement(clients.aloneStatements);
  const std::string aloneTrips = PerIncrement(clients.aloneRoundTrips);
  Row("statements per increment (server)", "", perIncrement, "");
  Row("round trips per increment (server)", "", tripsPerIncrement, "");
  Row("1 client alone: statements per incr.", "", aloneStatements, "");
  Row("1 client alone: round trips per incr.", "", aloneTrips, "");
  std::printf("counts exact: %d x %ld increments on each side, every run\n", kClients,
              options.increments);
  std::printf("ratio reform2 server/local %.2f (goal: within 1.2)\n", us.wall / ul.wall);
  std::printf("ratio rmutil copy to server / reform2 to server %.2f (goal: within 1.5)\n",
              cp.wall / us.wall);
  std::printf(
      "locked increment on the server: %s statements and %s round trips with 8 clients"
      " (waits included), %s and %s for one client alone\n",
      perIncrement.c_str(), tripsPerIncrement.c_str(), aloneStatements.c_str(), aloneTrips.c_str());
  std::printf("8 clients' increments: local %.0f/s, server %.0f/s\n", increments / cl.wall,
              increments / cs.wall);
  std::printf("ratio 8 clients' time server/local %.2f (goal: within 3)\n", cs.wall / cl.wall);
  // The whole-file reads last: the program's own CPU time on each side (the server's is above).
  const auto reads = [](const char* what, const Measure& local, const Measure& server) {
    std::printf("%s: local %.3f s wall, %.3f s cpu; server %.3f s wall, %.3f s cpu\n", what,
                local.wall, local.cpu, server.wall, server.cpu);
    std::printf("ratio %s server/local wall %.2f, cpu %.2f (goal: within 1.2)\n", what,
                server.wall / local.wall, server.cpu / local.cpu);
  };
  reads("get-next", nl, ns);
  reads("step-next", sl, ss);
  std::fflush(stdout);

  return 0;
}

int Usage(int code) {
  std::fputs(kUsage, code == 0 ? stdout : stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The child programs.
  if (args.size() == 3 && args[0] == "--scan") return RunScan(args[1], args[2]);
  if (args.size() == 2 && args[0] == "--make-counters") return RunMakeCounters(args[1]);
  if (args.size() == 2 && args[0] == "--read-counters") return RunReadCounters(args[1]);
  if (args.size() == 4 && args[0] == "--client") {
    return RunClient(args[1], std::atoi(args[2].c_str()), std::atol(args[3].c_str()));
  }

  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--help") return Usage(0);
    if (arg == "--records" && hasValue) {
      options.records = std::atol(args[++i].c_str());
    } else if (arg == "--runs" && hasValue) {
      options.runs = std::atoi(args[++i].c_str());
    } else if (arg == "--increments" && hasValue) {
      options.increments = std::atol(args[++i].c_str());
    } else if (arg == "--use-setting") {
      options.useSetting = true;
    } else {
      return Usage(2);
    }
  }
  if (options.records < 1 || options.records > 2'600'000 || options.runs < 1 ||
      options.increments < 1 || options.increments > 10'000'000) {
    return Usage(2);
  }

  Bench bench;
  bench.options = options;
  bench.self = fs::read_symlink("/proc/self/exe").string();
  if (options.useSetting) {
    const char* setting = std::getenv("RECMGR_SERVER");
    if (setting == nullptr || *setting == '\0') {
      std::fputs(
          "server_bench: --use-setting needs RECMGR_SERVER (host=... port=... dbname=... "
          "user=...), and the password in PGPASSFILE or ~/.pgpass\n",
          stderr);
      return 2;
    }
    bench.server = setting;
  }
  // Only the children that should make server files get the setting.
  ::unsetenv("RECMGR_SERVER");

  const recmgr::testing::TempDir scratch("server_bench_");
  bench.scratch = scratch.path();
  InstallCleanup();
  AddCleanup({"/bin/rm", "-rf", bench.scratch.string()});
  TheCleanup().links = {bench.scratch / "server" / "UpsHist.dat",
                        bench.scratch / "copy" / "COPY.DAT",
                        bench.scratch / "counters-server" / "counters.dat"};
  const int code = Compare(bench);
  CleanUp();
  return code;
}
