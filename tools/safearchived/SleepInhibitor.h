// A delay lock of systemd-logind on "sleep". While one is held, logind waits
// before it suspends (at most its InhibitDelayMaxSec) until the descriptor it
// handed out is closed: the service holds one so that every archive is
// locked, and its working copies wiped, before the machine sleeps.
//
// The lock is asked for over the system bus that sd-bus finds
// (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), on a connection made
// for the call alone: the lock lives with the descriptor, not the connection.
// The service learns of PrepareForSleep from the notification source, which
// takes signals from logind's current owner only; nothing listens here.
#pragma once
#include <mutex>
#include <string>

namespace Daemon {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes a lock unless one is held. False when there is no bus, no logind
  // or logind refuses; `why` then says which. Waits for logind's answer a
  // few seconds at most.
  bool Take(std::string& why);
  // Closes the descriptor, if one is held: logind may go on suspending.
  void Release();
  bool Held() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;  // close-on-exec: no program started from here holds up sleep
};

}  // namespace Daemon
