/*
 * Turns SIGINT and SIGTERM into a flag that the run polls. The handler shares its volatile
 * variables with ordinary code and limits itself to storing the flag and calling write, which is
 * allowed in a signal handler.
 */
#include "reform/interrupt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace reform {
namespace {

volatile std::sig_atomic_t requested = 0;
const char* volatile sayAtRequest = nullptr;
volatile std::size_t sayLength = 0;

extern "C" void NoteStopRequest(int signal) {
  if (requested != 0) return;
  requested = signal;
  const char* message = sayAtRequest;
  if (message != nullptr) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    static_cast<void>(::write(STDERR_FILENO, message, sayLength));
    errno = saved;
  }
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

void SayAtStopRequest(const char* message) {
  // Cleared first and set last, so a signal arriving in between never pairs one text with
  // another's length.
  sayAtRequest = nullptr;
  sayLength = message == nullptr ? 0 : std::strlen(message);
  sayAtRequest = message;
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
