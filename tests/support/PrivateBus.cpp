/*
 * Runs a private dbus-daemon as a child process and a scriptable logind on it. PrivateBus forks
 * the daemon and blocks until the daemon prints its address. FakeLogind opens a client connection
 * to that address; when it owns the name, it registers the Manager and session objects and starts
 * a serving thread. The serving thread and the test's thread share one sd_bus connection under
 * mutex_: each test-side call takes a Turn, sends, ends with a GetId round trip, then wakes the
 * serving thread through an eventfd. Inhibitor locks are pipes whose read ends the serving thread
 * polls for end of file.
 */
#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace TestSupport {
namespace {

// sd-bus reports failure as a negative errno and success as zero or a positive count, so only rc
// below 0 throws, with strerror(-rc) in the message.
void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-rc));
}

}  // namespace

PrivateBus::PrivateBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // In the child the pipe's write end becomes fd 3 for --print-address=3. dup2 leaves that copy
  // without close-on-exec, so it survives execl while the originals close. If the exec fails, the
  // child exits with 127 and the parent sees end of file.
  if (pid_ == 0) {
    ::dup2(fds[1], 3);
    // stdin and stderr point at /dev/null; stdout stays shared with the test.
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
  // The address may arrive over several reads. Reading stops at the first newline, after 30 s
  // without data, or at end of file or a read error.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  const size_t end = line.find('\n');
  // A failed fork (pid_ -1) also lands here: the parent closed the only write end, so read
  // returned 0 at once and no newline came.
  if (pid_ < 0 || end == std::string::npos) {
    // A constructor that throws runs no destructor, so the daemon is stopped and reaped here.
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  // The address is everything before the newline, which is not part of it.
  address_ = line.substr(0, end);
}

// Waiting after SIGTERM reaps the daemon, so it has exited before the object is gone.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// sd_bus_set_bus_client makes sd_bus_start send Hello, which gives the connection a unique name,
// so it can send signals and request names like any client.
FakeLogind::FakeLogind(const std::string& address, bool ownName) {
  Check(sd_bus_new(&bus_), "sd_bus_new");
  Check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
  Check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  Check(sd_bus_start(bus_), "sd_bus_start");
  // Without ownName the object only sends: it has no objects and no thread, and wake_ stays -1, so
  // Wake does nothing and the destructor has no thread to join.
  if (!ownName) return;
  // A captureless lambda, so it converts to the C handler type. Inhibit's 1 (reply sent) or
  // negative errno (turned into an error reply by sd-bus) pass straight through; a 0 becomes an
  // AccessDenied error here.
  static constexpr sd_bus_message_handler_t kInhibit = [](sd_bus_message* m, void* userdata,
                                                          sd_bus_error* error) -> int {
    const int rc = static_cast<FakeLogind*>(userdata)->Inhibit(m);
    if (rc != 0) return rc;
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not allowed to inhibit here");
  };
  static const sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", kInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  // this is the userdata that kInhibit receives; the slot is kept so the destructor can remove the
  // object.
  Check(sd_bus_add_object_vtable(bus_, &vtable_, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManager, this),
        "add_object_vtable");
  // The sessions' objects: answered for the sessions added, unknown otherwise.
  // Called from sd_bus_process on the stand-in's thread, the lock held.
  static constexpr sd_bus_object_find_t kFind = [](sd_bus*, const char* path, const char*,
                                                   void* userdata, void** found,
                                                   sd_bus_error*) -> int {
    auto* self = static_cast<FakeLogind*>(userdata);
    char* id = nullptr;
    // sd_bus_path_decode returns 0 for paths outside the prefix and allocates id, which is freed
    // before the result is used. Returning 0 from kFind means no such object, so sd-bus reports
    // unknown sessions as unknown.
    if (sd_bus_path_decode(path, "/org/freedesktop/login1/session", &id) <= 0) return 0;
    const bool known = self->sessions_.count(id) != 0;
    std::free(id);
    if (!known) return 0;
    *found = self;
    return 1;
  };
  static constexpr sd_bus_property_get_t kGet = [](sd_bus*, const char* path, const char*,
                                                   const char* property, sd_bus_message* reply,
                                                   void* userdata, sd_bus_error*) -> int {
    auto* self = static_cast<FakeLogind*>(userdata);
    char* id = nullptr;
    if (sd_bus_path_decode(path, "/org/freedesktop/login1/session", &id) <= 0) return -ENOENT;
    const auto it = self->sessions_.find(id);
    std::free(id);
    if (it == self->sessions_.end()) return -ENOENT;
    const SessionState& state = it->second;
    // Any property other than Active or Remote yields lockedHint; only the three in kSession reach
    // here. For example, a session added with lockedHint true answers LockedHint with b true.
    const bool value = std::strcmp(property, "Active") == 0   ? state.active
                       : std::strcmp(property, "Remote") == 0 ? state.remote
                                                              : state.lockedHint;
    return sd_bus_message_append(reply, "b", int(value));
  };
  static const sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Active", "b", kGet, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Remote", "b", kGet, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("LockedHint", "b", kGet, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  // A fallback vtable serves every path below the prefix, and kFind decides which of them exist,
  // so sessions added later need no new registration.
  Check(sd_bus_add_fallback_vtable(bus_, &sessionVtable_, "/org/freedesktop/login1/session",
                                   "org.freedesktop.login1.Session", kSession, kFind, this),
        "add_fallback_vtable");
  // The name is requested only after both vtables are registered, so a call to
  // org.freedesktop.login1 finds its objects from the start.
  Check(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), "request_name");
  // Non-blocking because Serve reads it after every poll, whether or not a wake is pending.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::runtime_error("eventfd");
  // Started last, once every member that Serve touches is set up.
  thread_ = std::thread([this] { Serve(); });
}

// stopping_ is set under the lock and followed by Wake, so Serve's poll returns and its next pass
// sees the flag. Joining comes before closing wake_, the lock pipes and the bus, all of which
// Serve uses.
FakeLogind::~FakeLogind() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  // Read ends of locks never released are closed here.
  for (auto& h : held_) {
    if (h.fd >= 0) ::close(h.fd);
  }
  sd_bus_slot_unref(sessionVtable_);
  sd_bus_slot_unref(vtable_);
  // sd_bus_flush_close_unref sends anything still queued before it closes the connection.
  sd_bus_flush_close_unref(bus_);
}

// The test's thread's turn on the bus; the stand-in's thread looks at it
// again afterwards.
class FakeLogind::Turn {
 public:
  // Taking mutex_ waits until Serve has finished processing and is blocked in poll, so the two
  // threads never use bus_ at the same time.
  explicit Turn(FakeLogind& fake) : fake_(fake), lock_(fake.mutex_) {}
  ~Turn() {
    // Unlocked before Wake, so that Serve can take the lock as soon as it wakes.
    lock_.unlock();
    fake_.Wake();
  }

 private:
  FakeLogind& fake_;
  std::unique_lock<std::mutex> lock_;
};

void FakeLogind::Wake() {
  // wake_ is -1 for a connection without ownName. Each write adds 1 to the eventfd's counter, and
  // Serve's single read drains it however many wakes came.
  if (wake_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// Answers calls and watches the locks' pipes until the destructor says stop.
void FakeLogind::Serve() {
  // Each pass processes everything sd-bus has queued, under the lock. It then polls without the
  // lock on the bus fd (with the events sd-bus asks for), the eventfd and every unreleased lock's
  // read end. watched maps poll slot 2 + i back to its index in held_; that index stays valid
  // because held_ is only appended to.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> watched;  // the lock of fds[2 + i]
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      int rc;
      while ((rc = sd_bus_process(bus_, nullptr)) > 0) {
      }
      // A negative result means the connection is broken; the thread ends, and the destructor
      // still joins it.
      if (rc < 0) return;  // the bus went away
      fds.push_back({sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0});
      fds.push_back({wake_, POLLIN, 0});
      for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].fd < 0) continue;
        fds.push_back({held_[i].fd, POLLIN, 0});
        watched.push_back(i);
      }
    }
    // No timeout: only bus traffic, a Wake or a closed lock pipe ends the wait, and an error such
    // as EINTR just starts another pass.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    uint64_t drained;
    (void)!::read(wake_, &drained, sizeof drained);
    for (size_t i = 0; i < watched.size(); ++i) {
      if (!fds[2 + i].revents) continue;
      char byte;
      // Only end of file (read returns 0) means every write end is closed. A -1 with EAGAIN from
      // the non-blocking pipe, or a stray byte, leaves the lock held.
      if (::read(fds[2 + i].fd, &byte, 1) != 0) continue;  // end of file only
      // The callback is copied under the lock but run without it, so it may call Inhibitors() or
      // other locking methods; it runs before released is set.
      std::function<void(size_t)> callback;
      {
        std::lock_guard lock(mutex_);
        callback = onRelease_;
      }
      if (callback) callback(watched[i]);
      // The lock is taken again to close the read end and mark the lock released; fd -1 keeps it
      // out of later poll sets.
      std::lock_guard lock(mutex_);
      ::close(held_[watched[i]].fd);
      held_[watched[i]].fd = -1;
      held_[watched[i]].inhibitor.released = true;
    }
  }
}

// Called from sd_bus_process on the stand-in's thread, the lock held.
int FakeLogind::Inhibit(sd_bus_message* m) {
  // A malformed call fails with the errno from reading its four strings. A refused call sends no
  // reply and returns 0, which kInhibit turns into AccessDenied.
  const char *what, *who, *why, *mode;
  const int rc = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (rc < 0) return rc;
  if (refuse_) {
    ++refused_;
    return 0;
  }
  int fds[2];
  // The read end is non-blocking, so Serve's read never waits on a pipe with nothing in it.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
  // The reply carries its own copy of the write end, so once this copy is closed the pipe ends
  // only when all of the caller's copies are closed.
  const int replied = sd_bus_reply_method_return(m, "h", fds[1]);
  ::close(fds[1]);
  if (replied < 0) {
    ::close(fds[0]);
    return replied;
  }
  // st is zeroed first, so a failed fstat records inode 0.
  struct stat st{};
  ::fstat(fds[0], &st);
  // Appended in the order calls are answered, which is the order Inhibitors() reports.
  held_.push_back({Inhibitor{what, who, why, mode, false, st.st_ino}, fds[0]});
  return 1;
}

void FakeLogind::RefuseInhibit(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<FakeLogind::Inhibitor> FakeLogind::Inhibitors() const {
  std::lock_guard lock(mutex_);
  std::vector<Inhibitor> out;
  for (const auto& h : held_) out.push_back(h.inhibitor);
  return out;
}

size_t FakeLogind::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void FakeLogind::OnRelease(std::function<void(size_t index)> callback) {
  std::lock_guard lock(mutex_);
  onRelease_ = std::move(callback);
}

void FakeLogind::PrepareForSleep(bool starting) {
  // Each emitter follows the same order: send under a Turn, then SyncLocked. The signal is thus on
  // its way to listeners before the call returns, and before anything the test sends next.
  Turn turn(*this);
  Check(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", int(starting)),
        "PrepareForSleep");
  SyncLocked();
}

void FakeLogind::SessionNew(const std::string& id) {
  Turn turn(*this);
  char* path = nullptr;
  // sd_bus_path_encode escapes the id into the last path element; for example, id "c1" gives
  // /org/freedesktop/login1/session/c1.
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  const int rc = sd_bus_emit_signal(bus_, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "SessionNew", "so", id.c_str(), path);
  // path is freed before Check, so a failed emit does not leak it.
  std::free(path);
  Check(rc, "SessionNew");
  SyncLocked();
}

void FakeLogind::SessionRemoved(const std::string& id) {
  Turn turn(*this);
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  const int rc = sd_bus_emit_signal(bus_, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "SessionRemoved", "so", id.c_str(), path);
  std::free(path);
  Check(rc, "SessionRemoved");
  SyncLocked();
}

void FakeLogind::Lock(const std::string& id) { SessionSignal(id, "Lock"); }
void FakeLogind::Unlock(const std::string& id) { SessionSignal(id, "Unlock"); }

void FakeLogind::SessionSignal(const std::string& id, const char* member) {
  Turn turn(*this);
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  // Emitted from the session's own path with an empty signature, as Lock and Unlock carry no
  // arguments.
  const int rc = sd_bus_emit_signal(bus_, path, "org.freedesktop.login1.Session", member, "");
  std::free(path);
  Check(rc, member);
  SyncLocked();
}

void FakeLogind::AddSession(const std::string& id, SessionState state) {
  Turn turn(*this);
  // Overwrites any earlier state for id and sends no signal. The Turn is needed because kFind and
  // kGet read sessions_ on Serve's thread.
  sessions_[id] = state;
}

// Built by hand rather than with sd_bus_emit_properties_changed, so that a
// connection without the objects (somebody else) can send it too.
void FakeLogind::SetActive(const std::string& id, bool active, ActiveIn in) {
  // The body is the interface name, a dict of changed properties and a list of invalidated names.
  // Changed sends {IdleHint: false, Active: active} with no invalidated names; Invalidated sends
  // {IdleHint: false} and ["Active"]; Neither sends {IdleHint: false} and ["LockedHint"]. In
  // "sa{sv}as" each count comes first, so 1, "IdleHint", "b", 0 is one entry whose variant holds
  // false.
  Turn turn(*this);
  // The map changes only for a session that AddSession created; the signal is sent either way.
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.active = active;
  char* path = nullptr;
  Check(sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path), "path");
  sd_bus_message* m = nullptr;
  int rc = sd_bus_message_new_signal(bus_, &m, path, "org.freedesktop.DBus.Properties",
                                     "PropertiesChanged");
  std::free(path);
  Check(rc, "new_signal");
  if (in == ActiveIn::Invalidated) {
    rc = sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.login1.Session", 1, "IdleHint",
                               "b", 0, 1, "Active");
  } else if (in == ActiveIn::Neither) {
    rc = sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.login1.Session", 1, "IdleHint",
                               "b", 0, 1, "LockedHint");
  } else {
    rc = sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.login1.Session", 2, "IdleHint",
                               "b", 0, "Active", "b", int(active), 0);
  }
  // Sent only when every append succeeded; the message is released before Check can throw.
  if (rc >= 0) rc = sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  Check(rc, "PropertiesChanged");
  SyncLocked();
}

void FakeLogind::Sync() {
  Turn turn(*this);
  SyncLocked();
}

// Used only inside a Turn, because the blocking call reads bus_, which Serve also reads.
void FakeLogind::SyncLocked() {
  sd_bus_message* reply = nullptr;
  Check(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, &reply, ""),
        "GetId");
  sd_bus_message_unref(reply);
}

std::string OwnSessionId() {
  // An unreadable or empty file leaves id empty, which selects the fallback; >> stops at
  // whitespace, so a trailing newline is dropped.
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  in >> id;
  return id.empty() ? "4294967295" : id;
}

}  // namespace TestSupport
