// The last Release of an object against weak locks of the same object.
//
// Method: a few slots each hold a weak reference to a short-lived object. Every
// thread keeps locking random slots through their weak references and dropping
// the reference again, so the release that destroys an object is almost always
// concurrent with weak locks of it on other threads. Each thread owns some
// slots: when it finds one empty it puts a fresh object there, keeps its own
// strong reference for a few rounds and then drops it, leaving the object to
// die in whichever thread releases it last. There are more threads than
// cores, and each thread gets a timer signal every 200 us whose handler gives
// up the processor: threads are stopped at arbitrary instructions far more
// often than by the scheduler alone, also between the steps of a last release,
// while the others go on locking and releasing the same object. A release that
// then works on freed memory is what AddressSanitizer reports, so this test
// belongs in the sanitizer build too. In every build each object must be
// destroyed exactly once.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "durev/Impl.h"

namespace {

struct Probe : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::RaceProbe";
  using Base = BaseFace;
  virtual uint32_t Marker() = 0;
};

constexpr uint32_t kAlive = 0x600DF00D;

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

class ProbeImpl final : public Object::Impl<ProbeImpl, Probe> {
 public:
  ProbeImpl() { ++g_made; }
  ~ProbeImpl() override {
    marker_ = 0;
    ++g_destroyed;
  }
  uint32_t Marker() override { return marker_; }

 private:
  volatile uint32_t marker_ = kAlive;
};

struct Slot {
  BaseFace::WeakReference weak;
  // Touched by the owning thread only.
  FacePtr<Probe> owned;
  int heldFor = 0;
};

void GiveUpTheProcessor(int) { sched_yield(); }

// While it lives, the calling thread is interrupted every 200 us.
class Interruptions {
 public:
  Interruptions() {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGURG;
    event._sigev_un._tid = gettid();
    armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    const itimerspec period{{0, 200000}, {0, 200000}};
    if (armed_) timer_settime(timer_, 0, &period, nullptr);
  }
  ~Interruptions() {
    if (armed_) timer_delete(timer_);
  }
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

 private:
  timer_t timer_{};
  bool armed_ = false;
};

uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

TEST(LastRelease, NeverMeetsAWeakLockOnFreedMemory) {
  constexpr int kThreads = 8;
  constexpr int kSlots = 4;  // few, so that every slot is contended
  constexpr int kRounds = 60000;
  constexpr int kOwnerHolds = 8;
  std::vector<Slot> slots(kSlots);
  const int madeBefore = g_made;
  const int destroyedBefore = g_destroyed;
  std::atomic<int> deadSeen{0};

  struct sigaction action {};
  action.sa_handler = &GiveUpTheProcessor;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGURG, &action, &previous), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Interruptions interruptions;
      uint32_t random = 0x9E3779B9u * uint32_t(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        const int s = int(NextRandom(random) % kSlots);
        Slot& slot = slots[s];
        const bool mine = s == t;  // threads 0 .. kSlots-1 own one slot each
        if (FacePtr<Probe> p = slot.weak.Lock<Probe>()) {
          if (p->Marker() != kAlive) ++deadSeen;
        } else if (mine) {
          slot.owned = MakeObject<ProbeImpl>();
          slot.weak.AttachObject(slot.owned->GetObject());
          slot.heldFor = 0;
        }
        if (mine && slot.owned && ++slot.heldFor >= kOwnerHolds) slot.owned.Reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sigaction(SIGURG, &previous, nullptr);
  for (Slot& slot : slots) {
    slot.owned.Reset();
    slot.weak.DetachObject();
  }
  EXPECT_EQ(deadSeen, 0);
  EXPECT_GT(g_made - madeBefore, kSlots);
  EXPECT_EQ(g_destroyed - destroyedBefore, g_made - madeBefore);
}
