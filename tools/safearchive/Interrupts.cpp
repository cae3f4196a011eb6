#include "tools/safearchive/Interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "durev/Error.h"
#include "tools/safearchive/Cli.h"

namespace Tool {

namespace {

std::atomic<bool> g_stop{false};
// The handler writes a byte here so that a poll in any thread wakes up.
int g_wake[2] = {-1, -1};
// The file a signal removes, or null. A new path is written into the buffer the
// handler does not look at and then published, so the handler never reads a
// half-written path.
std::atomic<const char*> g_cleanup{nullptr};
char g_cleanupPaths[2][4096];
unsigned g_nextBuffer = 0;
std::mutex g_cleanupLock;  // serializes the setters
struct sigaction g_oldInt, g_oldTerm;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  if (const char* path = g_cleanup.load()) {
    if (path[0] != 0) unlink(path);
    _exit(Cli::ExitCancelled);
  }
  g_stop.store(true);
  if (g_wake[1] >= 0) (void)!write(g_wake[1], "x", 1);
  errno = saved;
}

}  // namespace

InterruptGuard::InterruptGuard(const std::string& cleanupPath) {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  if (cleanupPath.empty()) {
    ClearCleanupPath();
  } else {
    SetCleanupPath(cleanupPath);
  }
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
  ClearCleanupPath();
}

void SetCleanupPath(const std::string& path) {
  std::lock_guard lock(g_cleanupLock);
  char* buffer = g_cleanupPaths[g_nextBuffer];
  if (path.size() >= sizeof g_cleanupPaths[0]) {
    g_cleanup.store(nullptr);
    return;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  g_cleanup.store(buffer);
  g_nextBuffer ^= 1;
}

void SetExitOnSignal() {
  static const char kNothing[] = "";
  std::lock_guard lock(g_cleanupLock);
  g_cleanup.store(kNothing);
}

void ClearCleanupPath() {
  std::lock_guard lock(g_cleanupLock);
  g_cleanup.store(nullptr);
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
