// Per-thread state behind Mt::CurrentThread: the interruption flag with the
// descriptor that wakes the thread's waits, the named context values and the
// end-of-thread notifications. Created lazily for any thread on first use.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "durev/Impl.h"
#include "durev/Mt.h"

namespace Mt::detail {

class ThreadState final : public Object::Impl<ThreadState, CurrentThread::Interrupter> {
 public:
  ThreadState();
  ~ThreadState() override;

  void Interrupt() noexcept override;
  bool IsInterrupted() noexcept override { return interrupted_.load(); }
  bool ClearInterruption() noexcept;
  // Readable while the thread is interrupted (and spuriously right after a clear).
  int WakeFd() const noexcept { return wakeFd_; }
  // Empties the wake descriptor when the flag is not set; true when it is set.
  bool SettleWake() noexcept;

  Value GetContext(const BaseString& name);
  void SetContext(const BaseString& name, const Value& value);
  void AddNotification(const FacePtr<CurrentThread::Notification>& n);
  void RemoveNotification(const FacePtr<CurrentThread::Notification>& n);
  // Runs the end notifications and drops the context (idempotent).
  void End() noexcept;
  bool HasEnded() const noexcept { return ended_.load(); }

 private:
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> ended_{false};
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::map<BaseString, Value> context_;
  std::vector<FacePtr<CurrentThread::Notification>> notifications_;
};

// The calling thread's state (created on first use).
ThreadState& Current();
// Makes state the calling thread's state (a thread started by the framework).
void Install(const FacePtr<ThreadState>& state);

// Milliseconds of CLOCK_MONOTONIC, full width.
uint64_t NowMs() noexcept;

// Polls fds plus the calling thread's wake descriptor for at most timeoutMs
// (kInfinite: no limit). Raises the interruption error when the thread is
// interrupted; returns the number of ready entries of fds (0 on time-out).
int PollInterruptible(std::vector<pollfd>& fds, uint32_t timeoutMs);

}  // namespace Mt::detail
