#include "tools/safearchive/Interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "durev/Error.h"
#include "tools/safearchive/Cli.h"

namespace Tool {

namespace {

std::atomic<bool> g_stop{false};
// The handler writes a byte here so that a poll in any thread wakes up.
int g_wake[2] = {-1, -1};
char g_cleanupPath[4096];  // set before the handler is installed
struct sigaction g_oldInt, g_oldTerm;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  if (g_cleanupPath[0] != 0) {
    unlink(g_cleanupPath);
    _exit(Cli::ExitCancelled);
  }
  g_stop.store(true);
  if (g_wake[1] >= 0) (void)!write(g_wake[1], "x", 1);
  errno = saved;
}

}  // namespace

InterruptGuard::InterruptGuard(const std::string& cleanupPath) {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  g_cleanupPath[0] = 0;
  if (!cleanupPath.empty() && cleanupPath.size() < sizeof g_cleanupPath)
    std::memcpy(g_cleanupPath, cleanupPath.c_str(), cleanupPath.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_oldInt);
  sigaction(SIGTERM, &sa, &g_oldTerm);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  g_cleanupPath[0] = 0;
}

bool StopRequested() { return g_stop.load(); }

void ThrowIfStopRequested() {
  if (g_stop.load()) throw Error(ErrorCode::Cancelled, BaseString());
}

bool WaitReadable(int fd, int stopFd) {
  for (;;) {
    ThrowIfStopRequested();
    pollfd fds[3] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int n = poll(fds, 3, -1);  // negative descriptors are skipped
    if (n < 0 && errno != EINTR) return true;  // let the read itself report the problem
    if (n <= 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      ThrowIfStopRequested();
      return true;
    }
  }
}

}  // namespace Tool
