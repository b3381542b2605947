// The record manager against SQLite used directly: inserting history records through BTRV
// and reading them back with get next on key 0, each beside an anchor that does the same work
// with SQLite's C API in one transaction (same rows, key columns and indexes).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

void BM_GetNext(benchmark::State& state) {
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
    std::string key(30, ' ');
    int read = 0;
    length = static_cast<int16_t>(kHistLength);
    for (int16_t status = Call(rmcall::kOpGetFirst, pos, record, length, key, 0); status == 0;
         status = Call(rmcall::kOpGetNext, pos, record, length, key, 0)) {
      ++read;
      benchmark::DoNotOptimize(record.data());
    }
    if (read != count) state.SkipWithError("get next read the wrong count");
    Call(rmcall::kOpClose, pos, record, length, key, 0);
  }
  rmcall::Install(nullptr);
  state.SetItemsProcessed(state.iterations() * count);
  ReportPeakMemory(state);
}

void BM_AnchorGetNext(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string path = FilledFile(count);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(recmgr::kCacheKiB);
    sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, data, k0 FROM records WHERE k0 IS NOT NULL ORDER BY k0", -1,
                       &scan, nullptr);
    Bytes record(kHistLength, 0);
    std::string key(30, ' ');
    int read = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      std::memcpy(record.data(), sqlite3_column_blob(scan, 1),
                  static_cast<std::size_t>(sqlite3_column_bytes(scan, 1)));
      std::memcpy(key.data(), sqlite3_column_blob(scan, 2), 6);
      ++read;
      benchmark::DoNotOptimize(record.data());
    }
    if (read != count) state.SkipWithError("anchor read the wrong count");
    sqlite3_finalize(scan);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * count);
  ReportPeakMemory(state);
}

BENCHMARK(BM_Insert)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorInsert)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetNext)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorGetNext)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
