// A D-Bus bus of the test's own (dbus-daemon started for it, ended with the
// object) and a stand-in for systemd-logind on it: it owns the name
// org.freedesktop.login1 and emits the signals the real one emits, so the
// code under test hears them as it would hear logind on the system bus.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace TestSupport {

class PrivateBus {
 public:
  // Starts the daemon; std::runtime_error when it does not come up.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // The address to give as DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A connection to the bus that emits logind's signals. With ownName it owns
// org.freedesktop.login1 (the stand-in) and answers Manager.Inhibit and the
// properties of the sessions it was given on a thread of its own; without, it is somebody else on the bus sending the same
// signals (which must be ignored).
class FakeLogind {
 public:
  // A lock handed out by Inhibit. The caller got the write end of a pipe;
  // the stand-in watches the read end and sees the lock released when the
  // last copy of the write end is closed, as logind does.
  struct Inhibitor {
    std::string what, who, why, mode;
    bool released = false;
    ino_t pipe = 0;  // the pipe's inode: /proc/<pid>/fd shows "pipe:[inode]"
  };

  FakeLogind(const std::string& address, bool ownName = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  void PrepareForSleep(bool starting);
  void SessionNew(const std::string& id);
  void SessionRemoved(const std::string& id);
  // Lock or Unlock on the object of session id.
  void Lock(const std::string& id);
  void Unlock(const std::string& id);
  // A session object /org/freedesktop/login1/session/<id> whose properties
  // Active, Remote and LockedHint are answered (asked property by property).
  struct SessionState {
    bool active = true, remote = false, lockedHint = false;
  };
  void AddSession(const std::string& id, SessionState state);
  // Sets the session's Active (when it has an object) and emits
  // PropertiesChanged for it (IdleHint changes alongside): with Active's new
  // value, with Active only in the invalidated list, or without Active.
  enum class ActiveIn { Changed, Invalidated, Neither };
  void SetActive(const std::string& id, bool active, ActiveIn in = ActiveIn::Changed);
  // Returns once the bus has taken everything sent so far (a round trip to
  // the daemon), so that it reaches listeners before what is sent later.
  void Sync();

  // From now on Inhibit fails (org.freedesktop.DBus.Error.AccessDenied), or
  // answers again.
  void RefuseInhibit(bool refuse);
  // The locks handed out so far, in order; the number of calls refused.
  std::vector<Inhibitor> Inhibitors() const;
  size_t Refused() const;
  // Called on the stand-in's thread the moment it sees lock `index` released,
  // before Inhibitors() says so: what it finds then is what logind would
  // find before going on to suspend.
  void OnRelease(std::function<void(size_t index)> callback);

 private:
  class Turn;
  struct Held {
    Inhibitor inhibitor;
    int fd;  // the read end, -1 once released
  };
  void SessionSignal(const std::string& id, const char* member);
  void SyncLocked();
  void Wake();
  void Serve();
  // Manager.Inhibit: 1 answered, 0 to be refused, or an errno below 0.
  int Inhibit(sd_bus_message* m);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* vtable_ = nullptr;
  sd_bus_slot* sessionVtable_ = nullptr;
  std::map<std::string, SessionState> sessions_;  // under mutex_
  // The bus is used by the test's thread and the stand-in's, one at a time;
  // after each use the test's thread wakes the other, which may have to
  // answer a call that the test's thread read from the socket meanwhile.
  mutable std::mutex mutex_;
  std::vector<Held> held_;
  bool refuse_ = false;
  size_t refused_ = 0;
  bool stopping_ = false;
  std::function<void(size_t)> onRelease_;
  int wake_ = -1;  // an eventfd
  std::thread thread_;
};

// The audit session number of this process, as text ("4294967295" when it has none).
std::string OwnSessionId();

}  // namespace TestSupport
