// The caller watchdog of a connection's serving side: it interrupts the thread
// that serves a request once the caller of that request no longer waits for
// the reply (its call mutex becomes free, or the connection hangs up).
//
// One watchdog thread per connection watches every request being served on
// it, started with the first one. A request that ends within kGraceMs costs
// no more than an entry in a list: the watchdog opens a request's call mutex
// only once the request has run that long, so short calls never touch a lock
// file on this side. Opening late is safe: a caller that gave up before has
// removed its lock file, and a fresh one is acquired at once.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "durev/BaseFace.h"
#include "durev/Mt.h"
#include "remote/Remote.h"

namespace Object::Remote {

class WatchDog {
 public:
  static constexpr uint32_t kGraceMs = 50;

  explicit WatchDog(FacePtr<Channel> channel) : channel_(std::move(channel)) {}
  // Stops the watchdog thread and waits for it.
  ~WatchDog();
  WatchDog(const WatchDog&) = delete;
  WatchDog& operator=(const WatchDog&) = delete;

  struct Watched;
  // Watches the request `callId` that the calling thread serves, until the
  // ticket is dropped.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // True when the watchdog interrupted the serving thread for this request.
    bool Fired() const noexcept;

   private:
    friend class WatchDog;
    Ticket(WatchDog& dog, std::list<std::shared_ptr<Watched>>::iterator it) : dog_(dog), it_(it) {}
    WatchDog& dog_;
    std::list<std::shared_ptr<Watched>>::iterator it_;
  };
  std::unique_ptr<Ticket> Watch(uint32_t callId);

 private:
  class Runner;
  void Run();

  FacePtr<Channel> channel_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Watched>> watched_;
  FacePtr<Mt::EventBasedBlocker> wake_;
  FacePtr<Mt::Thread> thread_;
  bool stopping_ = false;
  bool idle_ = true;  // the thread waits for nothing but a wake-up
};

}  // namespace Object::Remote
