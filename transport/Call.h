// The call mutexes of a connection: how the serving side learns that a caller
// no longer waits for its reply.
//
// Before a caller sends a call it begins the call: it creates the call mutex
// named from the connection and the call identifier and owns it, through a
// Transact, for exactly as long as it waits for the reply. The serving side
// watches the call: it opens the same mutex without owning it and waits on it.
// Acquiring it means the caller gave up: it dropped its Transact (the call
// ended with an error or an interruption) or its process ended (the kernel
// drops the lock with the last descriptor, so an abandoned mutex is acquired
// like a released one).
//
// Names: the connection "<server>:<pid>:<port serial>:<connection number>";
// its call mutexes "Global\rudiv-rpnp7-<connection>-<call id>" (the call id as
// a signed 32-bit number), lock files of Win32::Mutex.
//
// Lock files of named mutexes are otherwise kept for good; a connection makes
// one per call, so these are removed again. The caller removes its file while
// it still owns the lock, then lets go: a watcher that opened it earlier holds
// the same file and acquires it. A watcher that opens the name only after that
// makes a fresh file and acquires it at once, which is right (the caller is
// done). Whoever acquires the mutex of a caller that died removes the file
// that caller left.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Mt.h"

namespace Win32::RpNp2 {

// "<connection base>:<connection number>".
BaseString ConnectionName(const BaseString& connectionBase, uint32_t connectionNumber);
// "Global\rudiv-rpnp7-<connection>-%d": one mutex name per call identifier.
BaseString CallMutexPattern(const BaseString& connectionName);
BaseString CallMutexName(const BaseString& connectionName, uint32_t callId);

// Owns the call mutex of one outgoing call while it lives. Raises
// "call-busy(%s)" (tag "rpnp2", the mutex name) when the mutex is held
// already: another call of the same identifier is still waiting.
//
// How it stays cheap: each thread keeps, per connection, one lock file that
// it holds locked for as long as it lives, and a call gives that file the
// call's name with a hard link; the name goes when the call ends: a link and
// an unlink per call, the folder having been checked when the file was made.
// A link that finds the file gone makes a fresh one. A watcher
// that opens the name while the call runs finds it locked. When a call ends
// without its reply (Complete was not called: an interruption, a broken
// connection), the thread lets go of the lock, so every watcher of its calls
// acquires it, and the thread takes a fresh file for its next call. A name
// that exists already (left by somebody, or opened by a watcher first) is
// locked as a file of its own, the way every call did before.
class Transact {
 public:
  Transact(const BaseString& connectionName, uint32_t callId);
  // Removes the name; when the call was not completed, releases the mutex.
  ~Transact();
  Transact(const Transact&) = delete;
  Transact& operator=(const Transact&) = delete;

  // The reply has come: ending now is not giving up.
  void Complete() noexcept { completed_ = true; }

  struct ThreadLock;

 private:
  std::string path_;
  std::shared_ptr<ThreadLock> lock_;  // the thread's file, when linked
  FacePtr<::Win32::Mutex> mutex_;     // a file of its own otherwise
  bool completed_ = false;
};

// The serving side's view of one incoming call's mutex, open but not owned.
class CallWatch {
 public:
  CallWatch(const BaseString& connectionName, uint32_t callId);
  // Removes the lock file when the caller is known to be gone.
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // True once the caller has stopped waiting (does not wait). Once true it
  // stays true.
  bool CallerGone();
  // Waits until the caller stops waiting; false when timeoutMs passed first.
  // Interruptible (0xE7210003) like any wait.
  bool WaitCallerGone(uint32_t timeoutMs = Mt::kInfinite);
  // The mutex itself, to wait on together with other blockers (a
  // Mt::MultiBlocker). Acquiring it means the caller has gone.
  Mt::Blocker& Blocker() noexcept { return *mutex_; }

 private:
  FacePtr<::Win32::Mutex> mutex_;
};

}  // namespace Win32::RpNp2
