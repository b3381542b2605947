// A load whose index build ends in a crash: creates the history file FILE, loads RECORDS
// records into it (the indexes of its keys with duplicates put off) and commits them, then
// closes it, which builds those indexes. With N, the process ends at the Nth write of the
// close, as if killed there (exit code 3); without, it prints how many writes the close made.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "recmgr/testing/faulty_vfs.h"
#include "recmgr/testing/history_file.h"
#include "rmcall/btrv.h"

namespace {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;
using recmgr::testing::FaultyVfs;

std::string IdOf(int n) {
  return "C" + std::to_string(10000 + n);
}

// Text1 and Long1 scattered, so that no index is built in the records' order.
std::vector<uint8_t> Record(int n) {
  const int scattered = (n * 7919) % 101;
  return recmgr::testing::HistRecord(IdOf(n), "t" + std::to_string(scattered), "", scattered - 50,
                                     n % 3);
}

int16_t Call(int16_t op, Block& pos, std::vector<uint8_t>& data, std::string key) {
  int16_t status = 0;
  auto length = static_cast<int16_t>(data.size());
  BTRV(op, status, pos, data, length, rmcall::KeyOf(key), 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr,
                 "usage: %s FILE RECORDS [N]\nloads RECORDS records into FILE and closes it, "
                 "ending the process at the Nth write of the close\n",
                 argv[0]);
    return 2;
  }
  FaultyVfs::Install();
  recmgr::MakeResident();
  const int records = std::atoi(argv[2]);
  Block pos{};
  if (recmgr::testing::CreateAndOpenHistoryFile(argv[1], pos) != 0) return 1;
  for (int n = 0; n < records; ++n) {
    std::vector<uint8_t> record = Record(n);
    if (Call(rmcall::kOpInsert, pos, record, std::string(30, ' ')) != 0) return 1;
  }
  // An update without a lock commits at once, with the load's group, and the load goes on.
  std::vector<uint8_t> last = Record(records - 1);
  if (Call(rmcall::kOpGetEqual, pos, last, IdOf(records - 1)) != 0) return 1;
  if (Call(rmcall::kOpUpdate, pos, last, IdOf(records - 1)) != 0) return 1;
  if (argc == 4) {
    FaultyVfs::Arm(
        {recmgr::testing::FaultOp::kWrite, std::strtoull(argv[3], nullptr, 10), 0, false, true});
  } else {
    FaultyVfs::Count();
  }
  std::vector<uint8_t> none;
  if (Call(rmcall::kOpClose, pos, none, "") != 0) return 1;
  std::printf("%ju\n", static_cast<uintmax_t>(FaultyVfs::Calls(recmgr::testing::FaultOp::kWrite)));
  return 0;
}
