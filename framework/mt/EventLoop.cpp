// Event loops: posted tasks and descriptor watches served on one thread. The
// loop's state lives apart from the object, so a background thread never keeps
// its own object alive; the object's end stops and joins that thread.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "durev/Error.h"
#include "durev/Object.h"
#include "framework/mt/ThreadState.h"

namespace Mt {
namespace {

// Holds all loop state shared by the object and its serving thread. Callers change tasks and
// watches under mutex_ and wake the loop through wakeFd_, while Run takes snapshots of both on the
// serving thread.
class LoopCore {
 public:
  LoopCore() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) throw Error::Internal("shared", ErrorCode::Internal, "mt-eventfd(%d)", errno);
  }
  ~LoopCore() { close(wakeFd_); }

  void Post(EventLoop::Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    Wake();
  }
  uint32_t Watch(int fd, short events, EventLoop::WatchCallback cb) {
    uint32_t id;
    {
      std::lock_guard lock(mutex_);
      // Ids start at 1 and grow by one. Unwatch of an unknown or already removed id erases
      // nothing.
      id = ++lastId_;
      // The callback lives in a shared_ptr, so a round that is already polling keeps it alive
      // after Unwatch.
      watches_[id] = {fd, events, std::make_shared<EventLoop::WatchCallback>(std::move(cb))};
    }
    // Wakes the loop so the new descriptor joins the next poll set.
    Wake();
    return id;
  }
  void Unwatch(uint32_t id) {
    {
      std::lock_guard lock(mutex_);
      watches_.erase(id);
    }
    Wake();
  }
  void Quit() {
    // quit_ is atomic, so Run on another thread sees it without the lock.
    quit_ = true;
    Wake();
  }
  std::exception_ptr TakeError() noexcept {
    std::lock_guard lock(mutex_);
    // Hands out the kept error once; later calls return null until another failure is kept.
    return std::exchange(firstError_, nullptr);
  }
  bool IsLoopThread() const noexcept {
    std::lock_guard lock(mutex_);
    return running_ && thread_ == std::this_thread::get_id();
  }

  // Serves tasks and watches on the calling thread until Quit. A task's or
  // callback's exception does not stop the loop: the first one is kept for
  // TakeError, and the loop serves everybody else.
  void Run() {
    {
      std::lock_guard lock(mutex_);
      // Only one thread may run the loop at a time.
      if (running_) throw Error::Internal("shared", ErrorCode::Internal, "mt-loop-running");
      running_ = true;
      thread_ = std::this_thread::get_id();
    }
    struct Done {
      LoopCore* c;
      // Runs on every exit from Run, normal or by exception. It marks the loop idle, drops
      // unserved tasks outside the lock and resets quit_ so the loop can run again.
      ~Done() {
        std::deque<EventLoop::Task> dropped;  // destroyed outside the lock
        std::lock_guard lock(c->mutex_);
        c->running_ = false;
        dropped.swap(c->tasks_);
        c->quit_ = false;
      }
    } done{this};
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<EventLoop::WatchCallback>> callbacks;
    while (!quit_) {
      std::deque<EventLoop::Task> tasks;
      {
        std::lock_guard lock(mutex_);
        // Takes the whole batch at once; tasks posted while it runs wait for the next round.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) {
        // After Quit, the rest of the batch is dropped along with the local deque.
        if (quit_) return;
        Guarded([&] { t(); });
      }
      if (quit_) return;
      fds.clear();
      callbacks.clear();
      fds.push_back(pollfd{wakeFd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        // Tasks posted meanwhile are served first instead of blocking in poll.
        if (!tasks_.empty()) continue;
        for (auto& [id, w] : watches_) {
          fds.push_back(pollfd{w.fd, w.events, 0});
          callbacks.push_back(w.callback);
        }
      }
      // Entry 0 is the wake descriptor, so Post, Watch, Unwatch or Quit ends the wait. An
      // interruption of the serving thread throws out of Run.
      detail::PollInterruptible(fds, kInfinite);
      if (fds[0].revents) {
        uint64_t v;
        // Draining resets the counter so the next poll blocks again.
        [[maybe_unused]] ssize_t n = read(wakeFd_, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size() && !quit_; ++i) {
        // callbacks[i - 1] matches fds[i] because entry 0 is the wake descriptor. A callback
        // removed during this round still runs once from the snapshot.
        if (fds[i].revents) Guarded([&] { (*callbacks[i - 1])(fds[i].revents); });
      }
    }
  }

 private:
  struct WatchEntry {
    int fd;
    short events;
    std::shared_ptr<EventLoop::WatchCallback> callback;
  };
  template <class F>
  void Guarded(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!firstError_) firstError_ = std::current_exception();
    }
  }
  void Wake() noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

  int wakeFd_;
  mutable std::mutex mutex_;
  std::deque<EventLoop::Task> tasks_;
  std::map<uint32_t, WatchEntry> watches_;
  uint32_t lastId_ = 0;
  std::atomic<bool> quit_{false};
  bool running_ = false;
  std::thread::id thread_;
  std::exception_ptr firstError_;
};

class EventLoopImpl : public Object::Impl<EventLoopImpl, EventLoop> {
 public:
  void Post(Task task) override { core_->Post(std::move(task)); }
  uint32_t Watch(int fd, short events, WatchCallback cb) override {
    return core_->Watch(fd, events, std::move(cb));
  }
  void Unwatch(uint32_t id) override { core_->Unwatch(id); }
  void Run() override { core_->Run(); }
  void Quit() override { core_->Quit(); }
  bool IsLoopThread() noexcept override { return core_->IsLoopThread(); }
  std::exception_ptr TakeError() noexcept override { return core_->TakeError(); }

 protected:
  // Shared with the background thread, so the core outlives the object while that thread still
  // runs.
  std::shared_ptr<LoopCore> core_ = std::make_shared<LoopCore>();
};

class BackgroundLoopImpl final : public EventLoopImpl {
 public:
  BackgroundLoopImpl() {
    std::shared_ptr<LoopCore> core = core_;
    // The thread captures the core, not this, so it never keeps the object alive.
    thread_ = std::thread([core] {
      try {
        core->Run();
      } catch (...) {
        // Interrupted from outside: the loop simply ends.
      }
    });
  }
  void Run() override {
    // The background thread already runs the loop; LoopCore would refuse a second Run anyway.
    throw Error::Internal("shared", ErrorCode::Internal, "mt-loop-running");
  }
  ~BackgroundLoopImpl() override {
    core_->Quit();
    // Joining from the loop's own thread would wait on itself forever.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // released by one of its own tasks: the core outlives us
    } else {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

Module::FactoryRegistration g_reg{
    {u"CID_Mt::EventLoop", &Object::CreatorOf<EventLoopImpl>},
    {u"CID_Mt::BackgroundLoop", &Object::CreatorOf<BackgroundLoopImpl>},
};

}  // namespace
}  // namespace Mt
