// Thread state, interruption, the generic wait, CurrentThreadImpl and started
// threads.
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "durev/Error.h"
#include "durev/Object.h"
#include "framework/mt/ThreadState.h"

namespace Mt {
namespace detail {

// Each thread state owns an eventfd that Interrupt writes to, so any poll made through
// PollInterruptible on that thread wakes up.
ThreadState::ThreadState() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) throw Error::Internal("shared", ErrorCode::Internal, "mt-eventfd(%d)", errno);
}

ThreadState::~ThreadState() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ThreadState::Interrupt() noexcept {
  // Only the first Interrupt writes, so repeated calls do not add to the counter.
  if (interrupted_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool ThreadState::ClearInterruption() noexcept {
  // Resets the flag and drains the counter together, so a later poll is not woken by the old
  // interrupt.
  const bool was = interrupted_.exchange(false);
  uint64_t drained;
  [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
  return was;
}

// Called after the wake descriptor fired. True means a real interruption; false means a stale wake
// that has now been drained.
bool ThreadState::SettleWake() noexcept {
  if (interrupted_.load()) return true;
  uint64_t drained;
  [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
  // An Interrupt may have landed between the load and the read: look again.
  if (interrupted_.load()) {
    const uint64_t one = 1;
    // Re-arms the descriptor the read just emptied, so the next poll also wakes.
    n = write(wakeFd_, &one, sizeof one);
    return true;
  }
  return false;
}

Value ThreadState::GetContext(const BaseString& name) {
  std::lock_guard lock(mutex_);
  auto it = context_.find(name);
  // A missing name yields an empty Value.
  return it == context_.end() ? Value() : it->second;
}

void ThreadState::SetContext(const BaseString& name, const Value& value) {
  Value old;  // released outside the lock: it may run arbitrary destructors
  std::lock_guard lock(mutex_);
  auto it = context_.find(name);
  // Setting an empty value removes the entry, so GetContext returns empty again.
  if (value.IsEmpty()) {
    if (it != context_.end()) {
      old = std::move(it->second);
      context_.erase(it);
    }
  } else if (it != context_.end()) {
    old = std::exchange(it->second, value);
  } else {
    context_.emplace(name, value);
  }
}

void ThreadState::AddNotification(const FacePtr<CurrentThread::Notification>& n) {
  if (!n) return;
  std::lock_guard lock(mutex_);
  notifications_.push_back(n);
}

void ThreadState::RemoveNotification(const FacePtr<CurrentThread::Notification>& n) {
  FacePtr<CurrentThread::Notification> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
    if (it->SameObject(n)) {
      // Only the first matching entry is removed. dropped is declared before the lock, so the
      // notification is released after unlocking.
      dropped = std::move(*it);
      notifications_.erase(it);
      return;
    }
  }
}

void ThreadState::End() noexcept {
  // A notification may register further notifications or set context values:
  // repeat until nothing is left.
  for (;;) {
    std::vector<FacePtr<CurrentThread::Notification>> notes;
    std::map<BaseString, Value> context;
    {
      std::lock_guard lock(mutex_);
      notes.swap(notifications_);
      // Context is taken only once no notifications remain, so OnThreadEnd handlers still see the
      // thread's context values.
      if (notes.empty()) context.swap(context_);
    }
    if (notes.empty() && context.empty()) break;
    for (auto& n : notes) n->OnThreadEnd();
  }
  ended_ = true;
}

namespace {
struct Holder {
  FacePtr<ThreadState> state;
  ~Holder() {
    if (state) state->End();
  }
};
// Its destructor runs at thread exit and calls End for whatever state is installed then.
thread_local Holder t_holder;
}  // namespace

ThreadState& Current() {
  // Created lazily the first time a thread asks for it.
  if (!t_holder.state) t_holder.state = MakeObject<ThreadState>();
  return *t_holder.state;
}

// Replaces the thread's state; only the state held at thread exit gets End from the holder.
void Install(const FacePtr<ThreadState>& state) { t_holder.state = state; }

uint64_t NowMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int PollInterruptible(std::vector<pollfd>& fds, uint32_t timeoutMs) {
  ThreadState& self = Current();
  const uint64_t deadline = timeoutMs == kInfinite ? 0 : NowMs() + timeoutMs;
  // The wake descriptor goes last. PopWake removes it on every exit, even by exception, so the
  // caller's vector comes back as it was given.
  fds.push_back(pollfd{self.WakeFd(), POLLIN, 0});
  struct PopWake {
    std::vector<pollfd>& f;
    ~PopWake() { f.pop_back(); }
  } pop{fds};
  for (;;) {
    if (self.IsInterrupted()) throw InterruptedError();
    int wait = -1;
    if (timeoutMs != kInfinite) {
      const uint64_t now = NowMs();
      // Recomputed on each pass, so retries after EINTR or a stale wake keep the original
      // deadline. Example: timeoutMs 50 at now 1000 gives deadline 1050, and a retry at 1030 waits
      // 20 ms. The cap fits poll's int argument.
      wait = now >= deadline ? 0 : int(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
    }
    // Cleared so results from a previous pass are not read again.
    for (auto& p : fds) p.revents = 0;
    const int n = poll(fds.data(), fds.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::Internal("shared", ErrorCode::Internal, "mt-poll(%d)", errno);
    }
    const bool woken = fds.back().revents != 0;
    if (woken && self.SettleWake()) throw InterruptedError();
    // A closed descriptor would be "ready" forever: fail instead of spinning.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        throw Error::Internal("shared", ErrorCode::Internal, "mt-poll-nval(%d)", fds[i].fd);
      }
    }
    // The wake entry is not the caller's, so it is not counted as ready.
    const int ready = n - (woken ? 1 : 0);
    // A stale wake with nothing ready and time left loops again; once wait is 0 the call returns
    // the count, which may be 0.
    if (ready > 0 || wait == 0) return ready;
  }
}

}  // namespace detail

Error InterruptedError() { return Error(ErrorCode::Interrupted, BaseString()); }

void CheckInterruption() {
  if (detail::Current().IsInterrupted()) throw InterruptedError();
}

void Sleep(uint32_t ms) {
  std::vector<pollfd> none;
  const uint64_t deadline = detail::NowMs() + ms;
  for (;;) {
    const uint64_t now = detail::NowMs();
    // Sleep(0) only checks for interruption.
    if (now >= deadline) {
      CheckInterruption();
      return;
    }
    // With no descriptors this returns only when its deadline passes or throws on interruption;
    // the loop then checks the time again.
    detail::PollInterruptible(none, uint32_t(deadline - now));
  }
}

// Tries the blocker, then polls its descriptor or backs off, then tries again. Success comes only
// from TryAcquire, so readiness alone never counts.
bool WaitForBlocker(Blocker& blocker, uint32_t timeoutMs) {
  const uint64_t start = detail::NowMs();
  uint32_t backoff = 1;
  std::vector<pollfd> fds;
  for (;;) {
    CheckInterruption();
    if (blocker.TryAcquire()) return true;
    uint32_t left = kInfinite;
    if (timeoutMs != kInfinite) {
      const uint64_t spent = detail::NowMs() - start;
      // Example: timeoutMs 40 with 40 ms spent returns false without a last poll.
      if (spent >= timeoutMs) return false;
      left = uint32_t(timeoutMs - spent);
    }
    const PollInfo info = blocker.GetPollInfo();
    fds.clear();
    if (info.fd >= 0) {
      fds.push_back(pollfd{info.fd, info.events, 0});
    } else {
      // Nothing to poll: try again soon, a little later each time.
      left = std::min(left, backoff);
      backoff = std::min<uint32_t>(backoff * 2, 16);
    }
    detail::PollInterruptible(fds, left);
  }
}

// ---- started threads ------------------------------------------------------

namespace {

using detail::ThreadState;

class ThreadImpl final : public Object::Impl<ThreadImpl, Thread> {
 public:
  ThreadImpl() : state_(MakeObject<ThreadState>()) {
    endFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (endFd_ < 0) throw Error::Internal("shared", ErrorCode::Internal, "mt-eventfd(%d)", errno);
  }
  ~ThreadImpl() override { close(endFd_); }

  bool Wait(uint32_t timeoutMs) override { return WaitForBlocker(*this, timeoutMs); }
  PollInfo GetPollInfo() noexcept override { return {endFd_, POLLIN}; }
  // ended_ is set only after Body has finished its cleanup.
  bool TryAcquire() override { return ended_.load(); }
  FacePtr<CurrentThread::Interrupter> GetInterrupter() override {
    // Hands out the started thread's own state, so interrupting through it reaches that thread
    // from anywhere.
    return FacePtr<CurrentThread::Interrupter>(state_.get());
  }
  void Interrupt() noexcept override { state_->Interrupt(); }
  bool HasEnded() noexcept override { return ended_.load(); }
  bool GetError(Error& out) override {
    std::lock_guard lock(mutex_);
    if (!error_) return false;
    out = *error_;
    return true;
  }

  void Launch(FacePtr<Runnable> runnable) {
    // The lambda holds a strong reference that keeps this object alive until Body returns, even if
    // every caller drops theirs. The thread is detached, and its end is reported only through
    // ended_ and endFd_.
    FacePtr<ThreadImpl> self = Self();
    std::thread([self, runnable]() mutable { self->Body(std::move(self), std::move(runnable)); })
        .detach();
  }

 private:
  void Body(FacePtr<ThreadImpl> self, FacePtr<Runnable> runnable) {
    // Makes this state the thread's current one, so CheckInterruption and context calls in the
    // runnable use it and Interrupt from outside reaches it.
    detail::Install(state_);
    try {
      runnable->Started(FacePtr<Thread>(self.get()));
      runnable->Run();
    } catch (const Error& e) {
      // Any exception becomes an Error kept for GetError; the thread still goes through the normal
      // end below.
      Keep(e);
    } catch (const std::exception& e) {
      Keep(Error::Internal("shared", ErrorCode::Internal, "mt-run(%s)", e.what()));
    } catch (...) {
      Keep(Error::Internal("shared", ErrorCode::Internal, "mt-run"));
    }
    // Notifications and context end first, and ended_ and endFd_ are set last, so a waiter that
    // sees the end finds cleanup done. The thread-exit holder calls End again afterwards and finds
    // nothing left.
    state_->End();
    runnable.Reset();  // the module's object goes before anyone learns of the end
    ended_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(endFd_, &one, sizeof one);
  }
  void Keep(const Error& e) {
    std::lock_guard lock(mutex_);
    error_.emplace(e);
  }

  FacePtr<ThreadState> state_;
  int endFd_ = -1;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::optional<Error> error_;
};

class CurrentThreadImpl final : public Object::Impl<CurrentThreadImpl, CurrentThread> {
 public:
  void CheckInterruption() override { Mt::CheckInterruption(); }
  FacePtr<Interrupter> GetInterrupter() override {
    // Each call acts on the calling thread, not on the thread that created this object.
    return FacePtr<Interrupter>(&detail::Current());
  }
  bool ClearInterruption() noexcept override { return detail::Current().ClearInterruption(); }
  Value GetContext(const BaseString& name) override { return detail::Current().GetContext(name); }
  void SetContext(const BaseString& name, const Value& value) override {
    detail::Current().SetContext(name, value);
  }
  void AddNotification(const FacePtr<Notification>& n) override {
    detail::Current().AddNotification(n);
  }
  void RemoveNotification(const FacePtr<Notification>& n) override {
    detail::Current().RemoveNotification(n);
  }
  FacePtr<Thread> Start(const FacePtr<Runnable>& runnable) override {
    // A null runnable is rejected before any thread is made.
    if (!runnable) throw Error::Internal("shared", ErrorCode::Internal, "mt-start-null");
    FacePtr<ThreadImpl> thread = MakeObject<ThreadImpl>();
    thread->Launch(runnable);
    return thread;
  }
  void Sleep(uint32_t ms) override { Mt::Sleep(ms); }
};

// Registers the current-thread object under its class id.
Module::FactoryRegistration g_reg{
    {u"CID_Mt::CurrentThreadImpl", &Object::CreatorOf<CurrentThreadImpl>}};

}  // namespace
}  // namespace Mt
