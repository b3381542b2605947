// Helper program for multi-process tests through BTRV: our record manager made resident, one
// handle on one history file, one answer line per command read from standard input.
//
//   open PATH       -> status
//   get OP ID       -> status, then Text1 of the record when 0 ("0 text"); a waiting lock
//                      request (+100, +300) first answers "waiting"
//   update TEXT     -> status of an update of the record last read, Text1 set to TEXT
//   delete          -> status
//   unlock KEYNUM   -> status (0 single, -1 unused here, -2 every multiple lock)
//   close           -> status
#include <array>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "recmgr/resident.h"
#include "rmcall/btrv.h"

namespace {

constexpr std::size_t kRecordLength = 241;
constexpr std::size_t kText1 = 6;
constexpr std::size_t kTextWidth = 30;

std::string Trimmed(const std::vector<uint8_t>& record) {
  std::string text(record.begin() + kText1, record.begin() + kText1 + kTextWidth);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace

int main() {
  recmgr::MakeResident();
  std::array<uint8_t, rmcall::kPosBlockSize> pos{};
  std::vector<uint8_t> record(kRecordLength, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    int16_t status = -1;
    std::string key(64, ' ');
    std::vector<uint8_t> data(kRecordLength, 0);
    auto length = static_cast<int16_t>(kRecordLength);
    if (command == "open") {
      std::string path;
      in >> path;
      key = path + " ";
      length = 0;
      BTRV(rmcall::kOpOpen, status, pos, data, length, rmcall::KeyOf(key), 0);
    } else if (command == "get") {
      int op = 0;
      std::string id;
      in >> op >> id;
      key.replace(0, id.size(), id);
      if (op / 100 == 1 || op / 100 == 3) std::cout << "waiting" << std::endl;
      BTRV(static_cast<int16_t>(op), status, pos, data, length, rmcall::KeyOf(key), 0);
      if (status == 0) {
        record = data;
        std::cout << status << " " << Trimmed(record) << std::endl;
        continue;
      }
    } else if (command == "update") {
      std::string text;
      in >> text;
      text.resize(kTextWidth, ' ');
      std::copy(text.begin(), text.end(), record.begin() + kText1);
      data = record;
      BTRV(rmcall::kOpUpdate, status, pos, data, length, rmcall::KeyOf(key), 0);
    } else if (command == "delete") {
      BTRV(rmcall::kOpDelete, status, pos, data, length, rmcall::KeyOf(key), 0);
    } else if (command == "unlock") {
      int keyNum = 0;
      in >> keyNum;
      std::string none;
      BTRV(rmcall::kOpUnlock, status, pos, data, length, rmcall::KeyOf(none),
           static_cast<int16_t>(keyNum));
    } else if (command == "close") {
      BTRV(rmcall::kOpClose, status, pos, data, length, rmcall::KeyOf(key), 0);
    }
    std::cout << status << std::endl;
  }
  return 0;
}
