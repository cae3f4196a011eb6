// Ctrl-C and SIGTERM while the tool waits for input or copies: a guard turns
// them into a request to stop that the waiting code sees, whichever thread of
// the process the signal lands on.
#pragma once
#include <string>

namespace Tool {

// While a guard lives, SIGINT and SIGTERM set the stop request and wake
// WaitReadable. With a cleanup path, the signal instead removes that file (a
// half-written target nobody else will clean up) and ends the process with the
// cancelled exit code. Guards do not nest.
// The cleanup path may change while the guard lives (SetCleanupPath), from any
// thread; the handler sees either the old path or the new one.
class InterruptGuard {
 public:
  explicit InterruptGuard(const std::string& cleanupPath = {});
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

void SetCleanupPath(const std::string& path);
// While set, a signal ends the process at once (cancelled exit code) and
// removes nothing: for work whose partial result vanishes with the process.
void SetExitOnSignal();
void ClearCleanupPath();

bool StopRequested();
// Raises Error 0xE7210002 (cancelled) when a signal asked to stop.
void ThrowIfStopRequested();
// Waits until fd has input (or its end): true. False when stopFd (when not -1)
// became readable first. Raises Error 0xE7210002 when a signal asks to stop.
bool WaitReadable(int fd, int stopFd = -1);

}  // namespace Tool
