#include "bench/server_bench_children.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "bench/server_bench_processes.h"
#include "recmgr/resident.h"
#include "recmgr/server/pg_connection.h"
#include "recmgr/testing/definition_builder.h"
#include "rmcall/btrv.h"
#include "rmcall/little_endian.h"

namespace server_bench {
namespace {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;

std::string FileName(const std::string& path) {
  return path + " ";  // a name ends at its first blank
}

int16_t Call(int16_t op, Block& pos, std::span<uint8_t> data, int16_t& length, std::string& key,
             int16_t keyNum = 0) {
  int16_t status = 0;
  BTRV(op, status, pos, data, length, rmcall::KeyOf(key), keyNum);
  return status;
}

void Expect(int16_t status, const char* what) {
  if (status != rmcall::kStatusOk) {
    Fail(std::string(what) + " answered " + std::to_string(status) + " (" +
         std::string(rmcall::StatusReading(status)) + ")");
  }
}

void Open(Block& pos, const std::string& path) {
  std::string name = FileName(path);
  std::vector<uint8_t> owner(8, ' ');
  int16_t length = 0;
  Expect(Call(rmcall::kOpOpen, pos, owner, length, name), "open");
}

void Close(Block& pos) {
  std::vector<uint8_t> none(1);
  std::string key(1, ' ');
  int16_t length = 0;
  Expect(Call(rmcall::kOpClose, pos, none, length, key), "close");
}

// 64-bit FNV-1a over a record's bytes, and so over a whole file read in one order.
struct Fnv {
  uint64_t value = 0xcbf29ce484222325ull;
  void Add(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) value = (value ^ b) * 0x100000001b3ull;
  }
};

}  // namespace

// Reads `path` whole, by get next on key 0 ("next") or by step next ("step"), and prints the
// count of records and a digest of their bytes: in order for get next, and one that does not
// depend on the order for the steps (a file's physical order is the store's own).
int RunScan(const std::string& path, const std::string& how) {
  recmgr::MakeResident();
  Block pos{};
  Open(pos, path);
  const bool keyed = how == "next";
  std::vector<uint8_t> record(kRecordBuffer);
  std::string key(64, ' ');
  Fnv ordered;
  uint64_t unordered = 0;
  long count = 0;
  int16_t op = keyed ? rmcall::kOpGetFirst : rmcall::kOpStepFirst;
  for (;;) {
    auto length = static_cast<int16_t>(record.size());
    const int16_t status = Call(op, pos, record, length, key);
    if (status == rmcall::kStatusEndOfFile) break;
    Expect(status, keyed ? "get next" : "step next");
    const std::span<const uint8_t> bytes(record.data(), static_cast<std::size_t>(length));
    ordered.Add(bytes);
    Fnv one;
    one.Add(bytes);
    unordered += one.value;
    ++count;
    op = keyed ? rmcall::kOpGetNext : rmcall::kOpStepNext;
  }
  Close(pos);
  std::printf("%ld %016llx\n", count,
              static_cast<unsigned long long>(keyed ? ordered.value : unordered));
  return 0;
}

static std::string CounterName(int counter) {
  char name[16];  // room for any int: the compiler checks the format against it
  std::snprintf(name, sizeof(name), "C%03d", counter);
  return name;
}

// Makes the counter file at `path` (on the server when RECMGR_SERVER is set), replacing any
// file of that name: kCounters records, each at 0.
int RunMakeCounters(const std::string& path) {
  recmgr::MakeResident();
  std::vector<uint8_t> definition = recmgr::testing::DefinitionBuilder(kCounterLength)
                                        .Segment(1, 4, 0)  // the name: unique, not modifiable
                                        .Bytes();
  Block pos{};
  std::string name = FileName(path);
  auto length = static_cast<int16_t>(definition.size());
  Expect(Call(rmcall::kOpCreate, pos, definition, length, name), "create");
  Open(pos, path);
  for (int counter = 0; counter < kCounters; ++counter) {
    std::vector<uint8_t> record(kCounterLength, 0);
    const std::string key = CounterName(counter);
    std::copy(key.begin(), key.end(), record.begin());
    std::string keyBuffer = key;
    length = static_cast<int16_t>(record.size());
    Expect(Call(rmcall::kOpInsert, pos, record, length, keyBuffer), "insert");
  }
  Close(pos);
  return 0;
}

// Prints the count of every counter, on one line.
int RunReadCounters(const std::string& path) {
  recmgr::MakeResident();
  Block pos{};
  Open(pos, path);
  for (int counter = 0; counter < kCounters; ++counter) {
    std::vector<uint8_t> record(kCounterLength);
    std::string key = CounterName(counter);
    auto length = static_cast<int16_t>(record.size());
    Expect(Call(rmcall::kOpGetEqual, pos, record, length, key), "get equal");
    std::printf("%s%lld", counter == 0 ? "" : " ",
                static_cast<long long>(rmcall::ReadLittle<int64_t>(record, kCountAt)));
  }
  std::printf("\n");
  Close(pos);
  return 0;
}

// The counter that client `client` increments at its `step`th increment.
int CounterOf(int client, long step) {
  return static_cast<int>((client + step) % kCounters);
}

// One client: opens the file, says it is ready on descriptor 3, waits for the start (the end of
// descriptor 4), then does `increments` locked read-modify-writes. Prints how often a lock
// request had to be asked again (78 or 84), and how often the increments waited for a server's
// answer (its round trips; none on a local file).
int RunClient(const std::string& path, int client, long increments) {
  recmgr::MakeResident();
  Block pos{};
  Open(pos, path);
  const char ready = 'r';
  if (::write(3, &ready, 1) != 1) Fail("client: cannot say it is ready");
  char go = 0;
  while (::read(4, &go, 1) < 0 && errno == EINTR) {
  }
  long again = 0;
  const uint64_t roundTripsBefore = recmgr::ServerRoundTrips();
  std::vector<uint8_t> record(kCounterLength);
  for (long step = 0; step < increments; ++step) {
    std::string key = CounterName(CounterOf(client, step));
    for (;;) {
      auto length = static_cast<int16_t>(record.size());
      const int16_t status =
          Call(rmcall::kOpGetEqual + rmcall::kBiasSingleWait, pos, record, length, key);
      if (status == rmcall::kStatusDeadlock || status == rmcall::kStatusRecordLocked) {
        ++again;
        continue;
      }
      Expect(status, "get equal with a waiting lock");
      break;
    }
    const auto count = rmcall::ReadLittle<int64_t>(record, kCountAt);
    rmcall::WriteLittle<int64_t>(record, kCountAt, count + 1);
    auto length = static_cast<int16_t>(record.size());
    Expect(Call(rmcall::kOpUpdate, pos, record, length, key), "update");
  }
  const uint64_t roundTrips = recmgr::ServerRoundTrips() - roundTripsBefore;
  Close(pos);
  std::printf("%ld %llu\n", again, static_cast<unsigned long long>(roundTrips));
  return 0;
}

}  // namespace server_bench
