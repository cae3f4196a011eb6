// Threads, interruption and waiting. Everything that can be waited on is a
// Mt::Blocker; a wait ends when the blocker is acquired, when its time-out
// passes, or when the waiting thread is interrupted. Interruption is
// cooperative: an Interrupter sets the thread's flag and wakes whatever the
// thread waits on; every wait (and every CheckInterruption) on that thread then
// raises an Error with code 0xE7210003 until the flag is cleared. The flag is
// sticky on purpose: code that catches the error to finish a step cleanly
// still meets it at its next wait.
//
// Objects are created by class identifier (Object::Create<I>(clsid)):
//   "CID_Mt::CurrentThreadImpl"        Mt::CurrentThread
//   "CID_Mt::ManualEventBasedBlocker"  Mt::EventBasedBlocker (manual reset)
//   "CID_Mt::AutoEventBasedBlocker"    Mt::EventBasedBlocker (auto reset)
//   "CID_Mt::Win32::EventFactory"      Mt::Win32::EventFactory (descriptors as blockers)
//   "CID_Mt::MultiBlocker"             Mt::MultiBlocker (any)
//   "CID_Mt::MultiBlockerAll"          Mt::MultiBlocker (all)
//   "CID_Mt::TimeBasedBlocker"         Mt::TimeBasedBlocker
//   "CID_Win32::Mutex_Creator"         Win32::Mutex::Creator (named mutexes)
//   "CID_Mt::EventLoop"                Mt::EventLoop run by the caller's thread
//   "CID_Mt::BackgroundLoop"           Mt::EventLoop on a thread of its own
#pragma once
#include <poll.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Value.h"

class Error;

namespace Mt {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// What a wait polls for a blocker: a descriptor and its poll events. A blocker
// without a descriptor (fd -1) is tried again every few milliseconds.
struct PollInfo {
  int fd = -1;
  short events = POLLIN;
};

struct Blocker : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Mt::Blocker";
  using Base = BaseFace;
  // Waits until the blocker is acquired (an auto-reset event is reset by the
  // acquiring wait, a mutex becomes owned). False when timeoutMs passed first.
  // Raises 0xE7210003 when the calling thread is or becomes interrupted.
  virtual bool Wait(uint32_t timeoutMs = kInfinite) = 0;
  // The descriptor that becomes ready when the blocker may be acquirable.
  virtual PollInfo GetPollInfo() noexcept = 0;
  // Acquires without waiting; false when not signalled (or lost to another waiter).
  virtual bool TryAcquire() = 0;
};

// The generic wait that implementations of Blocker::Wait may call: polls the
// blocker's descriptor and the calling thread's interruption, then TryAcquire.
bool WaitForBlocker(Blocker& blocker, uint32_t timeoutMs);
// Sleeps on the calling thread; an interruption cuts it short with 0xE7210003.
void Sleep(uint32_t ms);
// Raises 0xE7210003 when the calling thread has been interrupted.
void CheckInterruption();
// The error an interrupted wait raises (code 0xE7210003, no text).
Error InterruptedError();

// A work item run on a thread of its own (CurrentThread::Start).
struct Thread;
struct Runnable : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Mt::Runnable";
  using Base = BaseFace;
  // Called on the new thread before Run, with the thread's own object.
  virtual void Started(const FacePtr<Thread>& thread) = 0;
  // The thread's work. An Error it raises is kept by the thread object.
  virtual void Run() = 0;
};

struct CurrentThread : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Mt::CurrentThread";
  using Base = BaseFace;

  // Interrupts one thread from any other thread.
  struct Interrupter : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Mt::CurrentThread::Interrupter";
    using Base = BaseFace;
    virtual void Interrupt() noexcept = 0;
    virtual bool IsInterrupted() noexcept = 0;
  };

  // Told about the end of the thread it was added on.
  struct Notification : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Mt::CurrentThread::Notification";
    using Base = BaseFace;
    // Reserved; called by nobody.
    virtual void OnThreadStart() noexcept = 0;
    // Called on the ending thread after its work, before its context is dropped.
    virtual void OnThreadEnd() noexcept = 0;
  };

  // Every operation acts on the calling thread, whichever thread holds the object.
  // Raises 0xE7210003 when the calling thread has been interrupted.
  virtual void CheckInterruption() = 0;
  // The calling thread's interrupter (valid for as long as it is held, even after
  // the thread ended; interrupting an ended thread does nothing).
  virtual FacePtr<Interrupter> GetInterrupter() = 0;
  // Clears the calling thread's interruption flag; returns whether it was set.
  virtual bool ClearInterruption() noexcept = 0;
  // Named values of the calling thread (an empty value removes the name).
  virtual Value GetContext(const BaseString& name) = 0;
  virtual void SetContext(const BaseString& name, const Value& value) = 0;
  // Registers a notification for the end of the calling thread (held strongly
  // until then); RemoveNotification forgets it again.
  virtual void AddNotification(const FacePtr<Notification>& n) = 0;
  virtual void RemoveNotification(const FacePtr<Notification>& n) = 0;
  // Starts runnable on a new thread (Started, then Run); the thread holds the
  // runnable until Run has returned.
  virtual FacePtr<Thread> Start(const FacePtr<Runnable>& runnable) = 0;
  // Interruptible sleep of the calling thread.
  virtual void Sleep(uint32_t ms) = 0;
};

// A started thread. As a blocker it is signalled once the thread has ended
// (the wait joins it; waiting never resets it).
struct Thread : Blocker {
  static constexpr const char16_t IID[] = u"IID_Mt::Thread";
  using Base = Blocker;
  virtual FacePtr<CurrentThread::Interrupter> GetInterrupter() = 0;
  virtual void Interrupt() noexcept = 0;
  virtual bool HasEnded() noexcept = 0;
  // The Error that ended Run, if one did (copied into out).
  virtual bool GetError(Error& out) = 0;
};

// An event over an eventfd. Set signals it; a manual-reset event stays
// signalled until Reset, an auto-reset event is reset by the one wait that
// acquires it.
struct EventBasedBlocker : Blocker {
  static constexpr const char16_t IID[] = u"IID_Mt::EventBasedBlocker";
  using Base = Blocker;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual bool IsSet() = 0;
  // The event's descriptor (readable while signalled); owned by the event.
  virtual int GetHandle() noexcept = 0;
};

// Waits on several blockers. "Any" ends when one is acquired (the first
// acquirable in the order they were added); "all" ends when every blocker has
// been acquired, each as it becomes ready (not all in one atomic step).
struct MultiBlocker : Blocker {
  static constexpr const char16_t IID[] = u"IID_Mt::MultiBlocker";
  using Base = Blocker;
  virtual void Add(const FacePtr<Blocker>& blocker) = 0;
  // The blockers acquired by the last wait (empty after a time-out).
  virtual std::vector<FacePtr<Blocker>> GetSignalled() = 0;
  // True when blocker (same object) is among GetSignalled().
  virtual bool WasSignalled(const FacePtr<Blocker>& blocker) = 0;
  virtual void Clear() = 0;
};

// Signalled once its time has passed; stays signalled until started again.
struct TimeBasedBlocker : Blocker {
  static constexpr const char16_t IID[] = u"IID_Mt::TimeBasedBlocker";
  using Base = Blocker;
  // Arms the blocker to become signalled ms milliseconds from now.
  virtual void Start(uint32_t ms) = 0;
  // Disarms it (not signalled until started again).
  virtual void Stop() = 0;
};

// A loop that runs posted tasks and descriptor watches on one thread.
struct EventLoop : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Mt::EventLoop";
  using Base = BaseFace;
  using Task = std::function<void()>;
  using WatchCallback = std::function<void(short revents)>;
  // Queues a task (any thread); tasks run in order on the loop's thread.
  virtual void Post(Task task) = 0;
  // Calls back on the loop's thread whenever fd is ready for events (level
  // triggered); returns an identifier for Unwatch.
  virtual uint32_t Watch(int fd, short events, WatchCallback callback) = 0;
  virtual void Unwatch(uint32_t id) = 0;
  // Runs the loop on the calling thread until Quit (an "EventLoop"); a background
  // loop already runs and raises "mt-loop-running" here.
  virtual void Run() = 0;
  // Ends the loop after the task running now; pending tasks are dropped.
  virtual void Quit() = 0;
  virtual bool IsLoopThread() noexcept = 0;
  // A task or callback that raises does not stop the loop: it goes on serving
  // the others and keeps the first exception raised. This hands it to the
  // loop's owner (null when none was raised since the last call) and forgets it.
  virtual std::exception_ptr TakeError() noexcept = 0;
};

namespace Win32 {
// Wraps descriptors as blockers (the stand-in for wrapping system handles).
struct EventFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Mt::Win32::EventFactory";
  using Base = BaseFace;
  // A blocker signalled while fd is ready for events (never consumed by a wait).
  // With takeOwnership the blocker closes fd when it dies.
  virtual FacePtr<Blocker> Wrap(int fd, short events, bool takeOwnership) = 0;
};
}  // namespace Win32

// The per-user runtime folder ($XDG_RUNTIME_DIR/rudiv, else /tmp/rudiv-<uid>),
// created 0700 on first use. Raises "mt-rtdir(%s)" (tag "shared") when it
// cannot be created or is not a directory owned by the user and closed to others.
std::string RuntimeFolder();
// Where that folder is, without making or checking it.
std::string RuntimeFolderPath();

}  // namespace Mt

namespace Win32 {
struct Mutex : Mt::Blocker {
  static constexpr const char16_t IID[] = u"IID_Win32::Mutex";
  using Base = Mt::Blocker;
  // Wait acquires the mutex (a holder that died releases it: that abandoned
  // mutex counts as acquired). Ownership is per object, recursive.
  // Releases one level of ownership; false when this object did not own it.
  virtual bool ReleaseMutex() = 0;
  virtual bool IsOwned() noexcept = 0;
  // The lock file that stands for the mutex.
  virtual std::string GetPath() = 0;

  // Named mutexes as lock files in the runtime folder, held with flock.
  struct Creator : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Win32::Mutex::Creator";
    using Base = BaseFace;
    // Opens (creating when missing) the mutex called name. A "Global\" or
    // "Local\" prefix is dropped: the runtime folder is per user either way, and
    // sessionLocal is accepted for the same reason. With takeOwnership the
    // creator tries to own it at once; createdAndOwned (may be null) tells whether
    // it did (false when another holder has it). securityAttributes is ignored:
    // the folder is closed to other users.
    virtual FacePtr<Mutex> Create(const BaseString& name, bool sessionLocal, bool takeOwnership,
                                  const void* securityAttributes, bool* createdAndOwned) = 0;
  };
};

// The lock file that stands for the named mutex `name` (in Mt::RuntimeFolder,
// which it checks as that does).
std::string MutexFilePath(const BaseString& name);
// The same file's name alone, for a caller that has the folder already.
std::string MutexFileName(const BaseString& name);
}  // namespace Win32
