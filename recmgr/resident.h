// Our record manager as a program sees it: making it the one behind BTRV, or making one of its
// own. With recmgr/check.h this is the record manager's public surface (the installed headers);
// every other header in recmgr/ is its inside (docs/architecture.md has the map).
#pragma once

#include <memory>

#include "rmcall/btrv.h"

namespace recmgr {

// Installs the process-wide record manager behind BTRV. Calling it while one is installed does
// nothing; after a stop (operation 25) it installs a fresh one, so position blocks handed out
// before the stop answer 3. Groups of writes still open are committed at process exit.
void MakeResident();

// A record manager of the caller's own, not installed: for a program (a benchmark, a test) that
// installs it with rmcall::Install, uninstalls it before it goes, and wants a fresh one each time.
// Its groups of writes are committed when it is destroyed.
std::unique_ptr<rmcall::RecordManager> NewRecordManager();

// True when this process's setting (RECMGR_SERVER) sends the files it creates to a database
// server: they then take no room here but their link's.
bool NewFilesGoToServer();

}  // namespace recmgr
