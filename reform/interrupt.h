// SIGINT and SIGTERM as a request to stop: the run looks at it at its own boundaries (before it
// changes anything, and between two records) instead of dying wherever the signal finds it.
#pragma once

namespace reform {

// From now on SIGINT and SIGTERM only note the request.
void CatchStopRequests();

// While `message` is set (text that outlives the call; nullptr to end it), the first stop
// request also writes it to standard error at once: for a step that cannot stop part way, the
// word that the request was seen and when it takes effect.
void SayAtStopRequest(const char* message);

// 0 when no stop was requested, else the first signal that asked (SIGINT or SIGTERM).
int StopRequested();

// The exit code of a run stopped by `signal`: 128 plus the signal number, as a shell reports a
// program killed by it (130 for SIGINT, 143 for SIGTERM).
int ExitCodeForSignal(int signal);

// "SIGINT" or "SIGTERM".
const char* SignalName(int signal);

}  // namespace reform
