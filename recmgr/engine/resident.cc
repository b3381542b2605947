#include "recmgr/resident.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "recmgr/engine/engine.h"
#include "recmgr/store/stores.h"

namespace recmgr {
namespace {

std::unique_ptr<Engine>& TheEngine() {
  static std::unique_ptr<Engine> engine;
  return engine;
}

// At exit the open groups commit and the flusher ends before anything else goes away.
void ShutDownAtExit() {
  std::unique_ptr<Engine>& engine = TheEngine();
  if (rmcall::Installed() == engine.get()) rmcall::Install(nullptr);
  engine.reset();
}

}  // namespace

void MakeResident() {
  std::unique_ptr<Engine>& engine = TheEngine();
  if (engine && rmcall::Installed() == engine.get()) return;
  static const bool registered = [] { return std::atexit(ShutDownAtExit) == 0; }();
  (void)registered;
  engine.reset();  // a stopped one: its position blocks must not be taken for the new one's
  engine = std::make_unique<Engine>();
  rmcall::Install(engine.get());
}

std::unique_ptr<rmcall::RecordManager> NewRecordManager() {
  return std::make_unique<Engine>();
}

bool NewFilesGoToServer() {
  bool onServer = false;
  return NewFilePlace(onServer) == kStatusOk && onServer;
}

}  // namespace recmgr
