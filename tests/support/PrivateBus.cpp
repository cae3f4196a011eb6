#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace TestSupport {
namespace {

void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-rc));
}

}  // namespace

PrivateBus::PrivateBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);  // its notes about fd limits are no concern of the test
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
            "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The daemon prints its address once it listens.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  const size_t end = line.find('\n');
  if (pid_ < 0 || end == std::string::npos) {
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

FakeLogind::FakeLogind(const std::string& address, bool ownName) {
  Check(sd_bus_new(&bus_), "sd_bus_new");
  Check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
  Check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  Check(sd_bus_start(bus_), "sd_bus_start");
  if (ownName) Check(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), "request_name");
}

FakeLogind::~FakeLogind() { sd_bus_flush_close_unref(bus_); }

void FakeLogind::PrepareForSleep(bool starting) {
  Check(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", int(starting)),
        "PrepareForSleep");
  Sync();
}

void FakeLogind::SessionNew(const std::string& id) {
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  const int rc = sd_bus_emit_signal(bus_, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "SessionNew", "so", id.c_str(), path);
  std::free(path);
  Check(rc, "SessionNew");
  Sync();
}

void FakeLogind::SessionRemoved(const std::string& id) {
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  const int rc = sd_bus_emit_signal(bus_, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "SessionRemoved", "so", id.c_str(), path);
  std::free(path);
  Check(rc, "SessionRemoved");
  Sync();
}

void FakeLogind::Lock(const std::string& id) { SessionSignal(id, "Lock"); }
void FakeLogind::Unlock(const std::string& id) { SessionSignal(id, "Unlock"); }

void FakeLogind::SessionSignal(const std::string& id, const char* member) {
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  const int rc = sd_bus_emit_signal(bus_, path, "org.freedesktop.login1.Session", member, "");
  std::free(path);
  Check(rc, member);
  Sync();
}

void FakeLogind::Sync() {
  sd_bus_message* reply = nullptr;
  Check(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, &reply, ""),
        "GetId");
  sd_bus_message_unref(reply);
}

std::string OwnSessionId() {
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  in >> id;
  return id.empty() ? "4294967295" : id;
}

}  // namespace TestSupport
