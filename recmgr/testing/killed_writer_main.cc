// A writer that never stops: creates the file named on its command line, then inserts, updates
// and deletes history records until it is killed, reporting on stdout how many it inserted.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "rmcall/btrv.h"

namespace {

using Block = std::array<uint8_t, rmcall::kPosBlockSize>;

std::vector<uint8_t> Definition() {
  const uint8_t bytes[] = {
      0xF1, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      1,    0, 6, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      7,    0, 30, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      37,   0, 30, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      222,  0, 4, 0, 3, 1, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0,  //
      226,  0, 4, 0, 3, 1, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0,
  };
  return {std::begin(bytes), std::end(bytes)};
}

std::vector<uint8_t> Record(int n) {
  std::vector<uint8_t> record(241, ' ');
  char id[16];
  std::snprintf(id, sizeof(id), "%06d", n);
  std::memcpy(record.data(), id, 6);
  const std::string text = "text " + std::to_string(n % 97);
  std::memcpy(record.data() + 6, text.data(), text.size());
  const auto value = static_cast<uint32_t>(n * 2654435761u);
  std::memcpy(record.data() + 221, &value, 4);
  return record;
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
  std::string name = std::string(argv[1]) + " ";
  std::vector<uint8_t> definition = Definition();
  int16_t status = 0;
  auto length = static_cast<int16_t>(definition.size());
  BTRV(14, status, pos, definition, length, rmcall::KeyOf(name), 0);
  if (status != 0) return 1;
  std::vector<uint8_t> owner(8, ' ');
  length = 0;
  BTRV(0, status, pos, owner, length, rmcall::KeyOf(name), 0);
  if (status != 0) return 1;
  for (int n = 0;; ++n) {
    std::vector<uint8_t> record = Record(n);
    std::string key(30, ' ');
    length = static_cast<int16_t>(record.size());
    BTRV(2, status, pos, record, length, rmcall::KeyOf(key), 0);
    if (n % 5 == 4) {  // rewrite an earlier record's Text1
      std::string wanted(reinterpret_cast<const char*>(Record(n / 2).data()), 6);
      std::vector<uint8_t> old(241, 0);
      length = 241;
      BTRV(5, status, pos, old, length, rmcall::KeyOf(wanted), 0);
      if (status == 0) {
        std::memcpy(old.data() + 6, "rewritten", 9);
        BTRV(3, status, pos, old, length, rmcall::KeyOf(wanted), 0);
      }
    }
    if (n % 7 == 6) {  // delete the first record
      std::vector<uint8_t> first(241, 0);
      length = 241;
      BTRV(12, status, pos, first, length, rmcall::KeyOf(key), 0);
      if (status == 0) BTRV(4, status, pos, first, length, rmcall::KeyOf(key), 0);
    }
    if (n % 500 == 0) {
      std::printf("%d\n", n);
      std::fflush(stdout);
    }
  }
}
