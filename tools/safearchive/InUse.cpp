/*
 * Finds which process holds a lock on a file, and retries an open while it fails because the file
 * is in use. LockHolder scans /proc/locks for the file's device and inode. IsInUse recognises the
 * in-use error by its text code. RetryWhileInUse combines them: it reruns the open with growing
 * pauses and names the holder once. On timeout, or when this process is the holder, it adds a
 * refusal layer to the error and rethrows it.
 */
#include "tools/safearchive/InUse.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "tools/safearchive/Interrupts.h"
#include "tools/safearchive/Output.h"

namespace Tool {

pid_t LockHolder(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed has no inode to match, so no holder is reported.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // "1: FLOCK  ADVISORY  WRITE 27971 fe:00:10952971 0 EOF"; a waiter's line
  // has "->" after the number.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    // Waiter lines are skipped, so only a process that already holds the lock can be returned; the
    // first matching line wins.
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> file) || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device numbers are read as hexadecimal and the inode as decimal; a line whose last field
    // does not parse is ignored.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

bool IsInUse(const Error& e) {
  for (const auto& layer : e.GetLayers())
    if (layer.textCode.rfind("fs-in-use(", 0) == 0) return true;
  return false;
}

namespace {

// "process 27971 (safearchive)", or "another process" when none was found.
std::string Describe(pid_t pid) {
  if (pid <= 0) return Say(Msg::Id::ToolAnotherProcess);
  std::string text = Say(Msg::Id::ToolProcess, {pid});
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
  return text;
}

}  // namespace

void RetryWhileInUse(const std::string& path, unsigned waitSeconds,
                     const std::function<void()>& open) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  // Pauses double from 10 ms up to a cap of 200 ms (10, 20, 40, 80, 160, 200, 200, ...), and each
  // sleep is cut short so it ends at the deadline.
  auto pause = std::chrono::milliseconds(10);
  std::unique_ptr<InterruptGuard> ctrlC;  // while waiting: Ctrl-C cancels
  for (;;) {
    try {
      open();
      return;
    } catch (Error& e) {
      if (!IsInUse(e)) throw;
      const pid_t holder = LockHolder(path);
      // This process holding it (an archive copied into itself) would wait
      // for itself.
      if (Clock::now() >= deadline || holder == ::getpid()) {
        std::string text = Say(Msg::Id::ToolInUse, {Arg(path), Arg(Describe(holder))});
        if (holder == ::getpid())
          text = Say(Msg::Id::ToolInUseHere, {Arg(path)});
        else if (waitSeconds > 0)
          text += " " + Say(Msg::Id::ToolStillInUse, {waitSeconds});
        // The original layers stay inside; the refusal text becomes the new outer layer before the
        // same error is rethrown.
        e.AddLayer(ErrorCode::Refused, DiskNames::FromDisk(text));
        throw;
      }
      if (!ctrlC) {
        // Ctrl-C is caught before the user is told to wait: one pressed at
        // once must cancel, not kill.
        ctrlC = std::make_unique<InterruptGuard>();
        Note(Say(Msg::Id::ToolWaiting, {Arg(path), Arg(Describe(holder)), waitSeconds}));
      }
    }
    // The stop request is checked on both sides of the sleep, so a Ctrl-C during the pause cancels
    // before the next open. The guard is destroyed when the function returns or throws, which puts
    // the earlier handlers back.
    ThrowIfStopRequested();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    ThrowIfStopRequested();
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace Tool
