// The record manager against SQLite used directly: inserting history records through BTRV and
// reading them back (get next on key 0, get equal on key 0 in a scattered order, step next),
// each beside an anchor that does the same work with SQLite's C API (same rows, key columns and
// indexes; the inserts in one transaction). The last lines set each figure per call beside its
// anchor's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "recmgr/local/sqlite_tuning.h"
#include "recmgr/resident.h"
#include "recmgr/testing/history_file.h"
#include "recmgr/testing/temp_dir.h"
#include "rmcall/btrv.h"

namespace {

namespace fs = std::filesystem;
using Block = std::array<uint8_t, rmcall::kPosBlockSize>;
using Bytes = std::vector<uint8_t>;
using recmgr::testing::kHistLength;

// The benchmark's scratch directory, removed when the program ends.
const std::string& BenchDir() {
  static const recmgr::testing::TempDir dir("recmgr_bench_");
  static const std::string path = dir.path().string();
  return path;
}

// History records in HistId order, with texts and numbers that scatter the other keys.
// A cheap, repeatable scatter (splitmix64 steps), so that making records costs little.
struct Scatter {
  uint64_t state;
  uint64_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

Bytes Record(int n) {
  Scatter random{static_cast<uint64_t>(n)};
  char id[16];
  std::snprintf(id, sizeof(id), "%06d", n);
  std::string text1(12, ' ');
  for (char& c : text1) c = static_cast<char>('A' + random() % 26);
  std::string text2(12, ' ');
  for (char& c : text2) c = static_cast<char>('a' + random() % 26);
  const auto long1 = static_cast<int32_t>(static_cast<uint32_t>(random()));
  const auto long2 = static_cast<int32_t>(random() % 1000);
  return recmgr::testing::HistRecord(id, text1, text2, long1, long2);
}

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int16_t Call(int16_t op, Block& pos, Bytes& data, int16_t& length, std::string& key,
             int16_t keyNum) {
  int16_t status = 0;
  BTRV(op, status, pos, data, length, rmcall::KeyOf(key), keyNum);
  return status;
}

// Creates `path` through BTRV and fills it with `count` records; returns the status.
int16_t FillThroughBtrv(const std::string& path, int count) {
  Block pos{};
  Bytes definition = recmgr::testing::HistoryDefinition();
  auto length = static_cast<int16_t>(definition.size());
  std::string name = path + " ";
  if (const int16_t status = Call(rmcall::kOpCreate, pos, definition, length, name, 0);
      status != 0) {
    return status;
  }
  Bytes owner(8, ' ');
  length = 0;
  if (const int16_t status = Call(rmcall::kOpOpen, pos, owner, length, name, 0); status != 0)
    return status;
  std::string key(6, ' ');
  for (int n = 0; n < count; ++n) {
    Bytes record = Record(n);
    length = static_cast<int16_t>(kHistLength);
    if (const int16_t status = Call(rmcall::kOpInsert, pos, record, length, key, 0); status != 0)
      return status;
  }
  Bytes none(4, 0);
  length = 0;
  return Call(rmcall::kOpClose, pos, none, length, key, 0);
}

void BM_Insert(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto engine = recmgr::NewRecordManager();
  rmcall::Install(engine.get());
  const std::string path = BenchDir() + "/insert.dat";
  for (auto _ : state) {
    if (FillThroughBtrv(path, count) != 0) state.SkipWithError("insert failed");
  }
  rmcall::Install(nullptr);
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["calls"] = count;
  ReportPeakMemory(state);
}

void AppendId(std::string& column, int64_t id) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    column.push_back(static_cast<char>(static_cast<uint64_t>(id) >> shift));
  }
}

std::string Reversed(const uint8_t* bytes, std::size_t size) {
  return std::string(std::reverse_iterator(bytes + size), std::reverse_iterator(bytes));
}

void BM_AnchorInsert(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = BenchDir() + "/anchor.db";
  for (auto _ : state) {
    fs::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The same page cache as the record manager gives a connection that writes.
    const std::string cache =
        "PRAGMA cache_size = -" + std::to_string(recmgr::kWriterCacheKiB) + ";";
    sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL, k0 BLOB,"
                 " k1 BLOB, k2 BLOB, k3 BLOB, k4 BLOB);"
                 "CREATE UNIQUE INDEX key0 ON records(k0); CREATE INDEX key1 ON records(k1);"
                 "CREATE INDEX key2 ON records(k2); CREATE INDEX key3 ON records(k3);"
                 "CREATE INDEX key4 ON records(k4);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &insert,
                       nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < count; ++n) {
      const Bytes record = Record(n);
      const int64_t id = n + 1;
      std::string columns[5] = {
          std::string(record.begin(), record.begin() + 6),
          std::string(record.begin() + 6, record.begin() + 36),
          std::string(record.begin() + 36, record.begin() + 66),
          Reversed(record.data() + 221, 4),
          Reversed(record.data() + 225, 4),
      };
      for (int k = 1; k < 5; ++k) AppendId(columns[k], id);
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_blob(insert, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
      for (int k = 0; k < 5; ++k) {
        sqlite3_bind_blob(insert, k + 3, columns[k].data(), static_cast<int>(columns[k].size()),
                          SQLITE_STATIC);
      }
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("anchor insert failed");
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["calls"] = count;
  ReportPeakMemory(state);
}

// A file of `count` records, made once per count.
std::string FilledFile(int count) {
  const std::string path = BenchDir() + "/read" + std::to_string(count) + ".dat";
  if (!fs::exists(path)) {
    const auto engine = recmgr::NewRecordManager();
    rmcall::Install(engine.get());
    if (FillThroughBtrv(path, count) != 0) std::abort();
    rmcall::Install(nullptr);
  }
  return path;
}

// The HistId of the `n`th of `count` keyed lookups: every record once, in a scattered order
// (the stride is prime to both file sizes).
std::string LookupId(int n, int count) {
  char id[16];
  std::snprintf(id, sizeof(id), "%06d", static_cast<int>((static_cast<int64_t>(n) * 7919) % count));
  return id;
}

// The reads through BTRV, each over an open handle; they answer how many records they read.
// (Functions of their own, never inlined, so that a profile can be taken of the reads alone.)
// ReadAll goes through the whole file: get first and get next on key 0, or the steps.
[[gnu::noinline]] int ReadAll(Block& pos, Bytes& record, int16_t first, int16_t next) {
  std::string key(30, ' ');
  int read = 0;
  int16_t length = static_cast<int16_t>(kHistLength);
  for (int16_t status = Call(first, pos, record, length, key, 0); status == 0;
       status = Call(next, pos, record, length, key, 0)) {
    ++read;
    benchmark::DoNotOptimize(record.data());
  }
  return read;
}

[[gnu::noinline]] int GetEqualEach(Block& pos, Bytes& record, int count) {
  int read = 0;
  for (int n = 0; n < count; ++n) {
    std::string key = LookupId(n, count);
    int16_t length = static_cast<int16_t>(kHistLength);
    if (Call(rmcall::kOpGetEqual, pos, record, length, key, 0) == 0) ++read;
    benchmark::DoNotOptimize(record.data());
  }
  return read;
}

enum class Reads { kGetNext, kGetEqual, kStepNext };

// One read pattern through BTRV over the file of `state.range(0)` records, opened and closed
// in each iteration.
void RunReads(benchmark::State& state, Reads reads) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = FilledFile(count);
  const auto engine = recmgr::NewRecordManager();
  rmcall::Install(engine.get());
  std::string name = path + " ";
  for (auto _ : state) {
    Block pos{};
    Bytes record(kHistLength, 0);
    int16_t length = 0;
    Call(rmcall::kOpOpen, pos, record, length, name, 0);
    int read = 0;
    switch (reads) {
      case Reads::kGetNext:
        read = ReadAll(pos, record, rmcall::kOpGetFirst, rmcall::kOpGetNext);
        break;
      case Reads::kGetEqual:
        read = GetEqualEach(pos, record, count);
        break;
      case Reads::kStepNext:
        read = ReadAll(pos, record, rmcall::kOpStepFirst, rmcall::kOpStepNext);
        break;
    }
    if (read != count) state.SkipWithError("the reads found the wrong count");
    std::string key(30, ' ');
    length = 0;
    Call(rmcall::kOpClose, pos, record, length, key, 0);
  }
  rmcall::Install(nullptr);
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["calls"] = count;
  ReportPeakMemory(state);
}

void BM_GetNext(benchmark::State& state) {
  RunReads(state, Reads::kGetNext);
}
void BM_GetEqual(benchmark::State& state) {
  RunReads(state, Reads::kGetEqual);
}
void BM_StepNext(benchmark::State& state) {
  RunReads(state, Reads::kStepNext);
}

// The same reads on SQLite directly, with the same page cache: each call's work done by one
// prepared statement (a scan stepped on, or a lookup bound, stepped and reset).
[[gnu::noinline]] int AnchorScan(sqlite3* db, const char* sql, bool withKey) {
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &scan, nullptr);
  Bytes record(kHistLength, 0);
  std::string key(30, ' ');
  int read = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    std::memcpy(record.data(), sqlite3_column_blob(scan, 1),
                static_cast<std::size_t>(sqlite3_column_bytes(scan, 1)));
    if (withKey) std::memcpy(key.data(), sqlite3_column_blob(scan, 2), 6);
    ++read;
    benchmark::DoNotOptimize(record.data());
  }
  sqlite3_finalize(scan);
  return read;
}

int AnchorGetNextAll(sqlite3* db) {
  return AnchorScan(db, "SELECT id, data, k0 FROM records WHERE k0 IS NOT NULL ORDER BY k0", true);
}

int AnchorStepNextAll(sqlite3* db) {
  return AnchorScan(db, "SELECT id, data FROM records ORDER BY id", false);
}

[[gnu::noinline]] int AnchorGetEqualEach(sqlite3* db, int count) {
  sqlite3_stmt* lookup = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, data FROM records WHERE k0 = ?1", -1, &lookup, nullptr);
  Bytes record(kHistLength, 0);
  int read = 0;
  for (int n = 0; n < count; ++n) {
    const std::string key = LookupId(n, count);
    sqlite3_bind_blob(lookup, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(lookup) == SQLITE_ROW) {
      std::memcpy(record.data(), sqlite3_column_blob(lookup, 1),
                  static_cast<std::size_t>(sqlite3_column_bytes(lookup, 1)));
      ++read;
    }
    sqlite3_reset(lookup);
    benchmark::DoNotOptimize(record.data());
  }
  sqlite3_finalize(lookup);
  return read;
}

void RunAnchorReads(benchmark::State& state, Reads reads) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = FilledFile(count);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(recmgr::kCacheKiB);
    sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
    int read = 0;
    switch (reads) {
      case Reads::kGetNext:
        read = AnchorGetNextAll(db);
        break;
      case Reads::kGetEqual:
        read = AnchorGetEqualEach(db, count);
        break;
      case Reads::kStepNext:
        read = AnchorStepNextAll(db);
        break;
    }
    if (read != count) state.SkipWithError("the anchor read the wrong count");
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["calls"] = count;
  ReportPeakMemory(state);
}

void BM_AnchorGetNext(benchmark::State& state) {
  RunAnchorReads(state, Reads::kGetNext);
}
void BM_AnchorGetEqual(benchmark::State& state) {
  RunAnchorReads(state, Reads::kGetEqual);
}
void BM_AnchorStepNext(benchmark::State& state) {
  RunAnchorReads(state, Reads::kStepNext);
}

// The sizes each benchmark runs at. CPU time is the whole process's, so that the work of the
// record manager's own threads (a read's helper stepping ahead, the flusher) counts as its
// callers' work does.
void Runs(benchmark::internal::Benchmark* runs, int64_t small, int64_t large) {
  runs->Arg(small)->Arg(large)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}
void InsertRuns(benchmark::internal::Benchmark* runs) {
  Runs(runs, 100000, 300000);
}
void ReadRuns(benchmark::internal::Benchmark* runs) {
  Runs(runs, 100000, 1000000);
}

BENCHMARK(BM_Insert)->Apply(InsertRuns);
BENCHMARK(BM_AnchorInsert)->Apply(InsertRuns);
BENCHMARK(BM_GetNext)->Apply(ReadRuns);
BENCHMARK(BM_AnchorGetNext)->Apply(ReadRuns);
BENCHMARK(BM_GetEqual)->Apply(ReadRuns);
BENCHMARK(BM_AnchorGetEqual)->Apply(ReadRuns);
BENCHMARK(BM_StepNext)->Apply(ReadRuns);
BENCHMARK(BM_AnchorStepNext)->Apply(ReadRuns);

// The console report, and beside it each benchmark's wall and CPU time per call (the median of
// the repetitions when there are several), so that every figure can be set beside its anchor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      const auto calls = run.counters.find("calls");
      if (calls == run.counters.end() || calls->second.value <= 0) continue;
      const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      PerCall& figure = perCall_[run.run_name.function_name + "/" + run.run_name.args];
      // A median replaces the single runs it summarises.
      if (median || !figure.median) {
        figure = {run.GetAdjustedRealTime() * toNs / calls->second.value,
                  run.GetAdjustedCPUTime() * toNs / calls->second.value, median};
      }
    }
  }

  // The ratio lines: every benchmark against its anchor, per call.
  void PrintRatios() const {
    std::printf("\nper call, against SQLite used directly (median of the repetitions):\n");
    for (const auto& [name, figure] : perCall_) {
      if (name.rfind("BM_Anchor", 0) == 0) continue;
      const auto anchor = perCall_.find("BM_Anchor" + name.substr(3));
      if (anchor == perCall_.end()) continue;
      std::printf("ratio %-20s %8.0f ns against %8.0f ns: wall %.2f, cpu %.2f\n",
                  name.substr(3).c_str(), figure.wall, anchor->second.wall,
                  figure.wall / anchor->second.wall, figure.cpu / anchor->second.cpu);
    }
  }

 private:
  struct PerCall {
    double wall = 0;
    double cpu = 0;
    bool median = false;
  };
  std::map<std::string, PerCall> perCall_;
};

}  // namespace

// Three repetitions in random interleaving unless the command line says otherwise, so that a
// benchmark and its anchor alternate on a shared machine.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
