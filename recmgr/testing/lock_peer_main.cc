// Helper program for multi-process lock tests: holds one handle's record locks and answers one
// line per command read from standard input.
//
//   open PATH EXCLUSIVE(0|1)         -> status; PATH is the file's (a link names a server file)
//   lock POSITION single|multi MODE  -> status; MODE is nowait, wait or a bound in milliseconds;
//                                       a waiting request first answers "waiting"
//   unlock-single | unlock-all       -> 0
//   locked POSITION                  -> 1 when another handle locks it, else 0
//   layout-begin | layout-end        -> status
//   close                            -> 0
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "recmgr/store/locks.h"
#include "recmgr/store/stores.h"

int main() {
  recmgr::HandleLocks locks;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::string path;
      int exclusive = 0;
      in >> path >> exclusive;
      const auto space = recmgr::LockSpaceOf(path);
      std::cout << (space ? locks.Open(space, exclusive != 0).code() : 2) << std::endl;
    } else if (command == "lock") {
      uint32_t position = 0;
      std::string kind;
      std::string mode;
      in >> position >> kind >> mode;
      recmgr::LockWait wait;
      if (mode != "nowait") {
        wait.wait = true;
        if (mode != "wait") wait.bound = std::chrono::milliseconds(std::stoi(mode));
        std::cout << "waiting" << std::endl;
      }
      const auto lockKind =
          kind == "multi" ? recmgr::LockKind::kMultiple : recmgr::LockKind::kSingle;
      std::cout << locks.Lock(position, lockKind, wait).code() << std::endl;
    } else if (command == "unlock-single") {
      locks.UnlockSingle();
      std::cout << 0 << std::endl;
    } else if (command == "unlock-all") {
      locks.UnlockAllMultiple();
      std::cout << 0 << std::endl;
    } else if (command == "locked") {
      uint32_t position = 0;
      in >> position;
      std::cout << (locks.LockedByOther(position) ? 1 : 0) << std::endl;
    } else if (command == "layout-begin") {
      std::cout << locks.BeginLayoutChange().code() << std::endl;
    } else if (command == "layout-end") {
      locks.EndLayoutChange();
      std::cout << 0 << std::endl;
    } else if (command == "close") {
      locks.Close();
      std::cout << 0 << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
