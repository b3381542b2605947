// Making our record manager the one behind BTRV.
#pragma once

namespace recmgr {

// Installs the process-wide record manager behind BTRV. Calling it while one is installed does
// nothing; after a stop (operation 25) it installs a fresh one, so position blocks handed out
// before the stop answer 3. Groups of writes still open are committed at process exit.
void MakeResident();

}  // namespace recmgr
