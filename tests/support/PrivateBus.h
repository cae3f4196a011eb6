// A D-Bus bus of the test's own (dbus-daemon started for it, ended with the
// object) and a stand-in for systemd-logind on it: it owns the name
// org.freedesktop.login1 and emits the signals the real one emits, so the
// code under test hears them as it would hear logind on the system bus.
#pragma once
#include <sys/types.h>

#include <string>

struct sd_bus;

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
// org.freedesktop.login1 (the stand-in); without, it is somebody else on the
// bus sending the same signals (which must be ignored).
class FakeLogind {
 public:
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
  // Returns once the bus has taken everything sent so far (a round trip to
  // the daemon), so that it reaches listeners before what is sent later.
  void Sync();

 private:
  void SessionSignal(const std::string& id, const char* member);
  sd_bus* bus_ = nullptr;
};

// The audit session number of this process, as text ("4294967295" when it has none).
std::string OwnSessionId();

}  // namespace TestSupport
