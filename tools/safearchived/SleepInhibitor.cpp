/*
 * Asks systemd-logind over the system bus for a delay lock on sleep and keeps its own copy of the
 * descriptor logind returns. Release closes that copy, and Held says whether one is kept. One
 * mutex guards the descriptor, so the three methods may be called from different threads.
 */
#include "tools/safearchived/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace Daemon {
namespace {

// Five seconds in microseconds, the timeout sd_bus_call takes.
constexpr uint64_t kAnswerWaitUsec = 5 * 1000 * 1000;

// The texts logind shows for the lock (`systemd-inhibit --list`).
constexpr char kWhat[] = "sleep";
constexpr char kWho[] = "safearchived";
constexpr char kWhy[] = "Locking the open archives and wiping their working copies";
constexpr char kMode[] = "delay";

// sd-bus functions return negative errno values, so a result of -EACCES gives the text of EACCES.
std::string Errno(const char* what, int rc) {
  return std::string(what) + ": " + std::strerror(-rc);
}

}  // namespace

bool SleepInhibitor::Take(std::string& why) {
  std::lock_guard lock(mutex_);
  // When a lock is already held, a second Take succeeds without any bus traffic.
  if (fd_ >= 0) return true;
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) {
    why = Errno("no system bus", rc);
    return false;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  rc = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                      "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "Inhibit");
  // Each step runs only if the one before succeeded, so rc holds the first failure.
  if (rc >= 0) rc = sd_bus_message_append(call, "ssss", kWhat, kWho, kWhy, kMode);
  if (rc >= 0) rc = sd_bus_call(bus, call, kAnswerWaitUsec, &error, &reply);
  if (rc < 0) {
    // A failure that set no D-Bus error came from this side, so only its errno is told. Otherwise
    // the text is logind's error name and message.
    if (!sd_bus_error_is_set(&error)) {
      why = Errno("logind", rc);
    } else {
      why = std::string("logind: ") + error.name;
      if (error.message) why += std::string(": ") + error.message;
    }
  } else {
    int fd = -1;
    rc = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor: a copy of our own is kept.
    if (rc >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (rc < 0) {
      why = Errno("logind's answer", rc);
    } else if (fd_ < 0) {
      // fd_ can be negative here only when fcntl failed, so errno still holds that failure. It is
      // negated to fit Errno.
      why = Errno("the lock's descriptor", -errno);
    }
  }
  // Runs on success and failure alike. The lock stays with fd_, not with the connection closed
  // here.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd_ >= 0;
}

void SleepInhibitor::Release() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SleepInhibitor::Held() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

}  // namespace Daemon
