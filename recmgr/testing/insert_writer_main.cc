// A writer for the failed-commit test: creates the file named on its command line, inserts
// COUNT history records into it, reads its first record and closes it, printing one status a
// line: "insert N STATUS" for each insert, then "read STATUS" and "close STATUS".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "recmgr/testing/history_file.h"
#include "rmcall/btrv.h"

namespace {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;

std::vector<uint8_t> Record(int n) {
  char id[16];
  std::snprintf(id, sizeof(id), "%06d", n);
  // Scattered key values, so that every key's index grows the way a real load's does.
  const auto scattered = static_cast<int32_t>(static_cast<uint32_t>(n) * 2654435761u);
  return recmgr::testing::HistRecord(id, "text " + std::to_string(scattered), "", scattered);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s FILE COUNT\ncreates FILE, inserts COUNT history records, reads the "
                 "first one and closes it, printing each status\n",
                 argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  recmgr::MakeResident();
  Block pos{};
  if (recmgr::testing::CreateAndOpenHistoryFile(argv[1], pos) != 0) return 1;
  int16_t status = 0;
  int16_t length = 0;
  std::string key(30, ' ');
  for (int n = 0; n < count; ++n) {
    std::vector<uint8_t> record = Record(n);
    length = static_cast<int16_t>(record.size());
    BTRV(rmcall::kOpInsert, status, pos, record, length, rmcall::KeyOf(key), 0);
    std::printf("insert %d %d\n", n, status);
  }
  std::vector<uint8_t> record(recmgr::testing::kHistLength, 0);
  length = static_cast<int16_t>(record.size());
  BTRV(rmcall::kOpGetFirst, status, pos, record, length, rmcall::KeyOf(key), 0);
  std::printf("read %d\n", status);
  BTRV(rmcall::kOpClose, status, pos, record, length, rmcall::KeyOf(key), 0);
  std::printf("close %d\n", status);
  return 0;
}
