// Event, time, descriptor and multi blockers over eventfd, timerfd and poll.
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "durev/Error.h"
#include "durev/Object.h"
#include "framework/mt/ThreadState.h"

namespace Mt {
namespace {

// Turns a failed system call and its errno into an internal Error. It never returns, so callers
// can use it as the failure branch of an if.
[[noreturn]] void SysFail(const char* what) {
  throw Error::Internal("shared", ErrorCode::Internal, "%s(%d)", what, errno);
}

// A zero-timeout poll that reports whether fd is ready right now without blocking. A hang-up or
// error also counts as ready, so a waiter does not sleep forever on a dead descriptor.
bool Readable(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// ---- events ---------------------------------------------------------------

template <bool Manual>
class EventImpl final : public Object::Impl<EventImpl<Manual>, EventBasedBlocker> {
 public:
  // The eventfd starts at zero and is nonblocking, so a read on an unset event fails instead of
  // blocking and TryAcquire can use the read result directly.
  EventImpl() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) SysFail("mt-eventfd");
  }
  ~EventImpl() override { close(fd_); }

  bool Wait(uint32_t timeoutMs) override { return WaitForBlocker(*this, timeoutMs); }
  PollInfo GetPollInfo() noexcept override { return {fd_, POLLIN}; }
  bool TryAcquire() override {
    // A manual event is only checked, never consumed: the counter stays non-zero until Reset, so
    // every waiter passes.
    if (Manual) return Readable(fd_, POLLIN);
    // Reading empties the counter: exactly one waiter wins however often Set ran.
    uint64_t v;
    return read(fd_, &v, sizeof v) == sizeof v;
  }
  void Set() override {
    const uint64_t one = 1;
    // EAGAIN means the counter is already at its maximum, which still leaves the event set, so it
    // is not treated as a failure.
    if (write(fd_, &one, sizeof one) != sizeof one && errno != EAGAIN) SysFail("mt-evset");
  }
  void Reset() override {
    uint64_t v;
    // One read empties the counter. On an already reset event it fails with EAGAIN and the result
    // is ignored, so a repeated Reset does nothing.
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }
  // Checks without reading, so asking never consumes an auto event's signal.
  bool IsSet() override { return Readable(fd_, POLLIN); }
  int GetHandle() noexcept override { return fd_; }

 private:
  int fd_;
};

// ---- time -----------------------------------------------------------------

class TimeBlockerImpl final : public Object::Impl<TimeBlockerImpl, TimeBasedBlocker> {
 public:
  // The monotonic clock keeps deadlines unaffected by wall-clock changes, and the nonblocking flag
  // keeps Drain from hanging when no expiration is pending.
  TimeBlockerImpl() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ < 0) SysFail("mt-timerfd");
  }
  ~TimeBlockerImpl() override { close(fd_); }

  bool Wait(uint32_t timeoutMs) override { return WaitForBlocker(*this, timeoutMs); }
  PollInfo GetPollInfo() noexcept override { return {fd_, POLLIN}; }
  bool TryAcquire() override {
    std::lock_guard lock(mutex_);
    // The decision comes from the stored deadline, not the descriptor, so a stale expiration left
    // in the timerfd cannot pass early. Before the first Start, armed_ is false and this fails.
    return armed_ && NowNs() >= deadline_;
  }
  void Start(uint32_t ms) override {
    std::lock_guard lock(mutex_);
    // Drops an expiration left by a previous Start so the descriptor does not look ready for the
    // new deadline.
    Drain();
    // Example: now 5000000000 ns and ms 250 give a deadline of 5250000000 ns.
    deadline_ = NowNs() + uint64_t(ms) * 1000000u;
    itimerspec spec{};
    // The same absolute deadline for the timer and for TryAcquire, so a ready
    // descriptor always means a passed time.
    spec.it_value.tv_sec = time_t(deadline_ / 1000000000u);
    spec.it_value.tv_nsec = long(deadline_ % 1000000000u);
    // An all-zero it_value disarms the timer instead of firing it, so the smallest non-zero value
    // is used.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) SysFail("mt-timerset");
    armed_ = true;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    itimerspec off{};
    // A zero it_value disarms the timer, and Drain then clears any expiration that arrived before
    // that.
    timerfd_settime(fd_, 0, &off, nullptr);
    Drain();
    armed_ = false;
  }

 private:
  static uint64_t NowNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  }
  void Drain() noexcept {
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }

  int fd_;
  std::mutex mutex_;
  bool armed_ = false;
  uint64_t deadline_ = 0;
};

// ---- descriptors ------------------------------------------------------------

class FdBlockerImpl final : public Object::Impl<FdBlockerImpl, Blocker> {
 public:
  // owned decides whether the destructor closes fd; a borrowed fd must stay open as long as this
  // blocker is used.
  FdBlockerImpl(int fd, short events, bool owned) : fd_(fd), events_(events), owned_(owned) {}
  ~FdBlockerImpl() override {
    if (owned_) close(fd_);
  }
  bool Wait(uint32_t timeoutMs) override { return WaitForBlocker(*this, timeoutMs); }
  PollInfo GetPollInfo() noexcept override { return {fd_, events_}; }
  // Readiness is only observed, never consumed, so every TryAcquire passes while the descriptor
  // stays ready.
  bool TryAcquire() override { return Readable(fd_, events_); }

 private:
  int fd_;
  short events_;
  bool owned_;
};

class EventFactoryImpl final : public Object::Impl<EventFactoryImpl, Win32::EventFactory> {
 public:
  FacePtr<Blocker> Wrap(int fd, short events, bool takeOwnership) override {
    // Negative descriptors are refused, since WaitForBlocker treats a negative fd as nothing to
    // poll and would only back off.
    if (fd < 0) throw Error::Internal("shared", ErrorCode::Internal, "mt-wrap-fd(%d)", fd);
    return MakeObject<FdBlockerImpl>(fd, events, takeOwnership);
  }
};

// ---- several blockers -------------------------------------------------------

template <bool All>
class MultiBlockerImpl final : public Object::Impl<MultiBlockerImpl<All>, MultiBlocker> {
 public:
  // Works on a snapshot of the items, so Add or Clear during a wait only affect later waits. With
  // All false the first acquired item ends the wait; with All true every item must be acquired.
  bool Wait(uint32_t timeoutMs) override {
    std::vector<FacePtr<Blocker>> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
      // Cleared at the start so GetSignalled never mixes the results of two waits.
      signalled_.clear();
    }
    std::vector<bool> acquired(items.size(), false);
    std::vector<FacePtr<Blocker>> got;
    const uint64_t start = detail::NowMs();
    uint32_t backoff = 1;
    std::vector<pollfd> fds;
    for (;;) {
      CheckInterruption();
      for (size_t i = 0; i < items.size(); ++i) {
        // Items already acquired are skipped on later passes, so an auto event taken once is not
        // taken again.
        if (acquired[i] || !items[i]->TryAcquire()) continue;
        acquired[i] = true;
        got.push_back(items[i]);
        // In any-mode the pass stops at the first success so no second item is consumed.
        if (!All) break;
      }
      if (!got.empty() && (!All || got.size() == items.size())) break;
      // All-of-nothing succeeds at once. In any-mode an empty list can only end by time-out or
      // interruption.
      if (items.empty() && All) break;  // nothing to wait for
      uint32_t left = kInfinite;
      if (timeoutMs != kInfinite) {
        const uint64_t spent = detail::NowMs() - start;
        if (spent >= timeoutMs) {
          // Time-out: what was acquired so far stays acquired but is reported.
          std::lock_guard lock(mutex_);
          signalled_ = std::move(got);
          return false;
        }
        // Example: timeoutMs 100 with 30 ms spent leaves 70 ms for this round's poll.
        left = uint32_t(timeoutMs - spent);
      }
      fds.clear();
      bool unpollable = false;
      for (size_t i = 0; i < items.size(); ++i) {
        if (acquired[i]) continue;
        const PollInfo info = items[i]->GetPollInfo();
        if (info.fd >= 0) fds.push_back(pollfd{info.fd, info.events, 0});
        else unpollable = true;
      }
      // Items without a descriptor are only noticed by trying again, so the poll is capped at 1,
      // 2, 4, 8 and then 16 ms.
      if (unpollable) {
        left = std::min(left, backoff);
        backoff = std::min<uint32_t>(backoff * 2, 16);
      }
      // The result is ignored: success is decided only by TryAcquire at the top of the loop.
      detail::PollInterruptible(fds, left);
    }
    std::lock_guard lock(mutex_);
    signalled_ = std::move(got);
    return true;
  }
  PollInfo GetPollInfo() noexcept override { return {}; }
  // A zero time-out makes Wait a single pass of TryAcquire; spent >= 0 then returns false if the
  // rule was not met.
  bool TryAcquire() override { return Wait(0); }
  void Add(const FacePtr<Blocker>& blocker) override {
    if (!blocker) return;
    std::lock_guard lock(mutex_);
    items_.push_back(blocker);
  }
  std::vector<FacePtr<Blocker>> GetSignalled() override {
    std::lock_guard lock(mutex_);
    return signalled_;
  }
  bool WasSignalled(const FacePtr<Blocker>& blocker) override {
    std::lock_guard lock(mutex_);
    for (auto& s : signalled_) {
      // Compares object identity, not value.
      if (s.SameObject(blocker)) return true;
    }
    return false;
  }
  void Clear() override {
    // The locals are declared before the lock, so the removed blockers are released after it is
    // unlocked.
    std::vector<FacePtr<Blocker>> items, signalled;
    std::lock_guard lock(mutex_);
    items.swap(items_);
    signalled.swap(signalled_);
  }

 private:
  std::mutex mutex_;
  std::vector<FacePtr<Blocker>> items_;
  std::vector<FacePtr<Blocker>> signalled_;
};

// Maps class ids to creators; the bool template argument picks manual or auto event, and any-of or
// all-of multi blocker.
Module::FactoryRegistration g_reg{
    {u"CID_Mt::ManualEventBasedBlocker", &Object::CreatorOf<EventImpl<true>>},
    {u"CID_Mt::AutoEventBasedBlocker", &Object::CreatorOf<EventImpl<false>>},
    {u"CID_Mt::TimeBasedBlocker", &Object::CreatorOf<TimeBlockerImpl>},
    {u"CID_Mt::Win32::EventFactory", &Object::CreatorOf<EventFactoryImpl>},
    {u"CID_Mt::MultiBlocker", &Object::CreatorOf<MultiBlockerImpl<false>>},
    {u"CID_Mt::MultiBlockerAll", &Object::CreatorOf<MultiBlockerImpl<true>>},
};

}  // namespace
}  // namespace Mt
