#include "remote/WatchDog.h"

#include "remote/ThisThread.h"

#include <chrono>
#include <vector>

#include "durev/Error.h"
#include "durev/Object.h"

namespace Object::Remote {

struct WatchDog::Watched {
  uint32_t callId = 0;
  FacePtr<Mt::CurrentThread::Interrupter> interrupter;
  std::chrono::steady_clock::time_point since;
  FacePtr<Mt::Blocker> callMutex;  // opened once the request has run kGraceMs
  bool fired = false;
};

namespace {

}  // namespace

class WatchDog::Runner final : public Object::Impl<Runner, Mt::Runnable> {
 public:
  explicit Runner(WatchDog& dog) : dog_(dog) {}
  void Started(const FacePtr<Mt::Thread>&) override {}
  void Run() override { dog_.Run(); }

 private:
  WatchDog& dog_;
};

WatchDog::~WatchDog() {
  FacePtr<Mt::Thread> thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = thread_;
    if (wake_) wake_->Set();
  }
  if (!thread) return;
  while (!thread->HasEnded()) {
    try {
      thread->Wait();
    } catch (const Error&) {
    }
  }
}

std::unique_ptr<WatchDog::Ticket> WatchDog::Watch(uint32_t callId) {
  auto watched = std::make_shared<Watched>();
  watched->callId = callId;
  watched->interrupter = ThisThread().GetInterrupter();
  watched->since = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!thread_) {
    wake_ = Object::Create<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
    thread_ = ThisThread().Start(MakeObject<Runner>(*this));
  }
  watched_.push_back(std::move(watched));
  // A watchdog that waits for nothing but a wake-up must learn of the request;
  // one that waits with a time-out looks at the list when it passes anyway.
  if (idle_) {
    idle_ = false;
    wake_->Set();
  }
  return std::unique_ptr<Ticket>(new Ticket(*this, std::prev(watched_.end())));
}

WatchDog::Ticket::~Ticket() {
  std::shared_ptr<Watched> mine;
  std::lock_guard lock(dog_.mutex_);
  mine = std::move(*it_);
  dog_.watched_.erase(it_);
}

bool WatchDog::Ticket::Fired() const noexcept {
  std::lock_guard lock(dog_.mutex_);
  return (*it_)->fired;
}

void WatchDog::Run() {
  FacePtr<Mt::Blocker> hangUp = channel_->GetHangUp();
  bool hungUp = false;
  for (;;) {
    auto multi = Object::Create<Mt::MultiBlocker>(u"CID_Mt::MultiBlocker");
    std::vector<std::shared_ptr<Watched>> opened;
    uint32_t timeout = Mt::kInfinite;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto& w : watched_) {
        if (w->fired) continue;
        if (hungUp) {
          w->fired = true;
          w->interrupter->Interrupt();
          continue;
        }
        const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->since);
        if (ran.count() < kGraceMs) {
          timeout = std::min<uint32_t>(timeout, uint32_t(kGraceMs - ran.count()) + 1);
          continue;
        }
        if (!w->callMutex) {
          try {
            w->callMutex = channel_->WatchCall(w->callId);
          } catch (const Error&) {
            continue;  // no lock file can be made: this call goes unwatched
          }
        }
        opened.push_back(w);
      }
      idle_ = watched_.empty();
    }
    multi->Add(wake_);
    if (!hungUp) multi->Add(hangUp);
    for (auto& w : opened) multi->Add(w->callMutex);
    if (!opened.empty()) timeout = std::min<uint32_t>(timeout, 1000);
    try {
      multi->Wait(timeout);
    } catch (const Error&) {
      return;
    }
    if (!hungUp && multi->WasSignalled(hangUp)) hungUp = true;
    std::lock_guard lock(mutex_);
    for (auto& w : opened) {
      if (!multi->WasSignalled(w->callMutex)) continue;
      // Only a request still being served is interrupted: one that ended
      // meanwhile has left the list (its caller let go of the mutex after
      // the reply came).
      for (auto& live : watched_) {
        if (live == w && !w->fired) {
          w->fired = true;
          w->interrupter->Interrupt();
        }
      }
    }
  }
}

}  // namespace Object::Remote
