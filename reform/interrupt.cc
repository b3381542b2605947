#include "reform/interrupt.h"

#include <csignal>

namespace reform {
namespace {

volatile std::sig_atomic_t requested = 0;

extern "C" void NoteStopRequest(int signal) {
  if (requested == 0) requested = signal;
}

}  // namespace

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = NoteStopRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the file work under way is not cut short by the signal
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int StopRequested() {
  return requested;
}

int ExitCodeForSignal(int signal) {
  return 128 + signal;
}

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace reform
