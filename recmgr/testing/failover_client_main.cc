// Helper program for the failover test: one workload on one history file through BTRV, run until
// a line arrives on standard input, every call's answer logged on standard output as
//
//   START END OP STATUS [ID]
//
// (when the call began and ended, on the monotonic clock in milliseconds, which every process of
// the machine shares). Workloads:
//   writer       inserts W00001, W00002, ... outside a transaction
//   reader       reads the file by its first key, from the first record to the last, again
//   locker       locks L00001 without waiting, holds it 100 ms, updates it (which lets it go)
//   transaction  begin, insert T00001 (then T00002, ...), end
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "recmgr/resident.h"
#include "recmgr/testing/history_file.h"
#include "rmcall/btrv.h"
#include "rmcall/operations.h"

namespace {

using recmgr::testing::HistRecord;

std::array<uint8_t, rmcall::kPosBlockSize> pos{};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t started = 0;  // when the last call began

int16_t Call(int16_t op, std::vector<uint8_t>& data, std::string key) {
  started = NowMs();
  int16_t status = -1;
  auto length = static_cast<int16_t>(data.size());
  key.resize(64, ' ');
  BTRV(op, status, pos, data, length, rmcall::KeyOf(key), 0);
  return status;
}

void Log(const char* op, int16_t status, const std::string& id = "") {
  std::printf("%lld %lld %s %d %s\n", static_cast<long long>(started),
              static_cast<long long>(NowMs()), op, status, id.c_str());
  std::fflush(stdout);
}

bool Stopped() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return ::poll(&in, 1, 0) > 0;
}

std::string Numbered(char prefix, int n) {
  char id[8];
  std::snprintf(id, sizeof(id), "%c%05d", prefix, n % 100000);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s writer|reader|locker|transaction FILE\n", argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  recmgr::MakeResident();
  std::vector<uint8_t> none(8, ' ');
  Log("open", Call(rmcall::kOpOpen, none, std::string(argv[2]) + " "));
  std::vector<uint8_t> record(recmgr::testing::kHistLength, 0);
  bool atEnd = true;
  for (int n = 1; !Stopped(); ++n) {
    if (role == "writer") {
      std::vector<uint8_t> row = HistRecord(Numbered('W', n));
      Log("insert", Call(rmcall::kOpInsert, row, ""), Numbered('W', n));
    } else if (role == "reader") {
      const int16_t status = Call(atEnd ? rmcall::kOpGetFirst : rmcall::kOpGetNext, record, "");
      Log(atEnd ? "first" : "next", status);
      atEnd = status != 0;
    } else if (role == "locker") {
      const int16_t locked =
          Call(rmcall::kOpGetEqual + rmcall::kBiasSingleNoWait, record, "L00001");
      Log("lock", locked);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (locked == 0) {
        recmgr::testing::PutText(record, 6, 30, "count " + std::to_string(n));
        Log("update", Call(rmcall::kOpUpdate, record, ""));
      }
    } else if (role == "transaction") {
      Log("begin", Call(rmcall::kOpBeginTran, none, ""));
      std::vector<uint8_t> row = HistRecord(Numbered('T', n));
      Log("insert", Call(rmcall::kOpInsert, row, ""), Numbered('T', n));
      Log("end", Call(rmcall::kOpEndTran, none, ""), Numbered('T', n));
    } else {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Log("close", Call(rmcall::kOpClose, none, ""));
  return 0;
}
