// A writer that never stops: creates the file named on its command line, then inserts, updates
// and deletes history records until it is killed, reporting on stdout how many it inserted.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "recmgr/testing/history_file.h"
#include "rmcall/btrv.h"

namespace {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;

using recmgr::testing::kHistLength;

std::vector<uint8_t> Record(int n) {
  char id[16];
  std::snprintf(id, sizeof(id), "%06d", n);
  return recmgr::testing::HistRecord(id, "text " + std::to_string(n % 97), "",
                                     static_cast<int32_t>(static_cast<uint32_t>(n) * 2654435761u));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s FILE\nwrites history records into FILE until killed\n",
                 argv[0]);
    return argc == 2 ? 0 : 2;
  }
  recmgr::MakeResident();
  Block pos{};
  if (recmgr::testing::CreateAndOpenHistoryFile(argv[1], pos) != 0) return 1;
  int16_t status = 0;
  int16_t length = 0;
  for (int n = 0;; ++n) {
    std::vector<uint8_t> record = Record(n);
    std::string key(30, ' ');
    length = static_cast<int16_t>(record.size());
    BTRV(rmcall::kOpInsert, status, pos, record, length, rmcall::KeyOf(key), 0);
    if (n % 5 == 4) {  // rewrite an earlier record's Text1
      std::string wanted(reinterpret_cast<const char*>(Record(n / 2).data()), 6);
      std::vector<uint8_t> old(kHistLength, 0);
      length = kHistLength;
      BTRV(rmcall::kOpGetEqual, status, pos, old, length, rmcall::KeyOf(wanted), 0);
      if (status == 0) {
        std::memcpy(old.data() + 6, "rewritten", 9);
        BTRV(rmcall::kOpUpdate, status, pos, old, length, rmcall::KeyOf(wanted), 0);
      }
    }
    if (n % 7 == 6) {  // delete the first record
      std::vector<uint8_t> first(kHistLength, 0);
      length = kHistLength;
      BTRV(rmcall::kOpGetFirst, status, pos, first, length, rmcall::KeyOf(key), 0);
      if (status == 0) BTRV(rmcall::kOpDelete, status, pos, first, length, rmcall::KeyOf(key), 0);
    }
    if (n % 500 == 0) {
      std::printf("%d\n", n);
      std::fflush(stdout);
    }
  }
}
