// Threads, interruption and blockers.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

// Runnable that runs a lambda. It also keeps the thread handed to Started, so a test can compare
// it with the thread that Start returned.
class LambdaRunnable final : public Object::Impl<LambdaRunnable, Mt::Runnable> {
 public:
  explicit LambdaRunnable(std::function<void()> f) : f_(std::move(f)) {}
  void Started(const FacePtr<Mt::Thread>& thread) override { started_ = thread; }
  void Run() override { f_(); }
  FacePtr<Mt::Thread> started_;

 private:
  std::function<void()> f_;
};

// Each call creates a fresh CurrentThread object. Calls inside a started lambda refer to that
// worker thread, since context set there is not visible on the test thread.
FacePtr<Mt::CurrentThread> Current() {
  auto t = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
  EXPECT_TRUE(t);
  return t;
}

FacePtr<Mt::Thread> StartThread(std::function<void()> f) {
  return Current()->Start(MakeObject<LambdaRunnable>(std::move(f)));
}

template <class I>
FacePtr<I> Make(const char16_t* clsid) {
  auto p = Object::Create<I>(clsid);
  EXPECT_TRUE(p) << Narrow(clsid);
  return p;
}

// Gives 0 when the thread recorded no error, otherwise the code of the error its runnable raised.
uint32_t ErrorOf(const FacePtr<Mt::Thread>& t) {
  Error e;
  return t->GetError(e) ? e.GetCode() : 0;
}

// A runtime folder of the test's own, so lock files stay out of the user's.
class RuntimeDir : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ exists before runtime_ reads its path to set
  // XDG_RUNTIME_DIR. The variable is put back when runtime_ is destroyed.
  TestSupport::TempDir tmp_{"mt-test"};
  TestSupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.Path()};
  const std::string dir_ = tmp_.Path();
};

}  // namespace

TEST(Mt, InterruptedWaitRaisesInterrupted) {
  auto event = Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  std::atomic<bool> waiting{false};
  // The flag is set just before Wait, so Interrupt may land before the wait begins. The
  // interruption stays pending, as the next test shows, so Wait still raises.
  auto thread = StartThread([&] {
    waiting = true;
    event->Wait();  // never set
  });
  while (!waiting) std::this_thread::yield();
  thread->Interrupt();
  // The bounded wait turns a hang into a test failure instead of blocking the run.
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(ErrorOf(thread), ErrorCode::Interrupted);
  // The blocker was never set, so only the interruption can have ended the wait.
  EXPECT_FALSE(event->IsSet());
}

TEST(Mt, InterruptionIsStickyUntilClearedAndCutsSleeps) {
  std::vector<uint32_t> codes;
  auto thread = StartThread([&] {
    auto self = Current();
    self->GetInterrupter()->Interrupt();
    // Interrupting the thread's own interrupter before sleeping makes each 60-second Sleep raise
    // at once. The loop runs twice to show the interruption is not consumed by the first raise.
    for (int i = 0; i < 2; ++i) {  // every wait meets it, not just the first
      try {
        self->Sleep(60000);
        codes.push_back(0);
      } catch (const Error& e) {
        codes.push_back(e.GetCode());
      }
    }
    try {
      // CheckInterruption raises too, which gives the third Interrupted code.
      self->CheckInterruption();
    } catch (const Error& e) {
      codes.push_back(e.GetCode());
    }
    // Returns true because an interruption was pending. After it, waits behave normally, which the
    // 1-tick timer wait checks.
    EXPECT_TRUE(self->ClearInterruption());
    EXPECT_FALSE(self->GetInterrupter()->IsInterrupted());
    self->CheckInterruption();  // no longer raises
    auto timer = Make<Mt::TimeBasedBlocker>(u"CID_Mt::TimeBasedBlocker");
    timer->Start(1);
    EXPECT_TRUE(timer->Wait());
  });
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(ErrorOf(thread), 0u);
  EXPECT_EQ(codes, (std::vector<uint32_t>{ErrorCode::Interrupted, ErrorCode::Interrupted,
                                          ErrorCode::Interrupted}));
}

TEST(Mt, InterruptingAnotherThreadsSleep) {
  auto thread = StartThread([] { Current()->Sleep(60000); });
  // The interrupter is taken from the Thread handle on the test thread, so it reaches the worker's
  // Sleep from outside.
  auto interrupter = thread->GetInterrupter();
  interrupter->Interrupt();
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(ErrorOf(thread), ErrorCode::Interrupted);
  interrupter->Interrupt();  // an ended thread: nothing happens
}

// a and b are auto-reset and c is manual-reset. The MultiBlocker ends its wait on the first
// signalled member, and GetSignalled then lists which ones ended it.
TEST(Mt, MultiBlockerReportsTheBlockerThatEndedTheWait) {
  auto a = Make<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  auto b = Make<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  auto c = Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  auto multi = Make<Mt::MultiBlocker>(u"CID_Mt::MultiBlocker");
  multi->Add(a);
  multi->Add(b);
  multi->Add(c);
  // No member is set, so a zero-timeout wait fails and leaves the signalled list empty.
  EXPECT_FALSE(multi->Wait(0));
  EXPECT_TRUE(multi->GetSignalled().empty());

  auto setter = StartThread([&] { b->Set(); });
  ASSERT_TRUE(multi->Wait());
  ASSERT_EQ(multi->GetSignalled().size(), 1u);
  EXPECT_TRUE(multi->WasSignalled(b));
  EXPECT_FALSE(multi->WasSignalled(a));
  EXPECT_FALSE(b->IsSet());  // the wait acquired the auto-reset event
  // Joins the setter thread before c is used, so no set from it can mix into the next wait.
  setter->Wait();

  c->Set();
  ASSERT_TRUE(multi->Wait(0));
  EXPECT_TRUE(multi->WasSignalled(c));
  EXPECT_TRUE(c->IsSet());  // manual reset: stays set
}

// MultiBlockerAll returns only when every member is signalled. a is set before the timer starts,
// and the wait still succeeds, so a stays set until the timer fires and is consumed only by the
// completed wait.
TEST(Mt, MultiBlockerAllWaitsForEveryBlocker) {
  auto a = Make<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  auto timer = Make<Mt::TimeBasedBlocker>(u"CID_Mt::TimeBasedBlocker");
  auto all = Make<Mt::MultiBlocker>(u"CID_Mt::MultiBlockerAll");
  all->Add(a);
  all->Add(timer);
  EXPECT_FALSE(all->Wait(0));
  a->Set();
  timer->Start(5);
  ASSERT_TRUE(all->Wait());
  EXPECT_EQ(all->GetSignalled().size(), 2u);
  EXPECT_TRUE(all->WasSignalled(a));
  EXPECT_TRUE(all->WasSignalled(timer));
  EXPECT_FALSE(a->IsSet());
}

TEST(Mt, MultiBlockerWaitIsInterruptible) {
  auto multi = Make<Mt::MultiBlocker>(u"CID_Mt::MultiBlocker");
  multi->Add(Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker"));
  std::atomic<bool> waiting{false};
  auto thread = StartThread([&] {
    waiting = true;
    multi->Wait();
  });
  while (!waiting) std::this_thread::yield();
  thread->Interrupt();
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(ErrorOf(thread), ErrorCode::Interrupted);
}

TEST(Mt, AutoAndManualEvents) {
  auto autoEvent = Make<Mt::EventBasedBlocker>(u"CID_Mt::AutoEventBasedBlocker");
  autoEvent->Set();
  // An auto-reset event does not count sets: two sets allow one successful wait, and the second
  // wait times out.
  autoEvent->Set();  // still one signal
  EXPECT_TRUE(autoEvent->Wait(0));
  EXPECT_FALSE(autoEvent->Wait(0));

  auto manual = Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  // The manual event exposes a descriptor, so GetHandle is a non-negative value.
  EXPECT_GE(manual->GetHandle(), 0);
  manual->Set();
  EXPECT_TRUE(manual->Wait(0));
  EXPECT_TRUE(manual->Wait(0));
  manual->Reset();
  EXPECT_FALSE(manual->IsSet());
  EXPECT_FALSE(manual->Wait(1));
}

TEST(Mt, TimeBasedBlockerSignalsAfterItsTimeAndCanBeStopped) {
  auto timer = Make<Mt::TimeBasedBlocker>(u"CID_Mt::TimeBasedBlocker");
  EXPECT_FALSE(timer->Wait(0));
  // The first Start leaves the timer unsignalled for now; the second Start(1) replaces that 600000
  // timeout with a short one.
  timer->Start(600000);
  EXPECT_FALSE(timer->Wait(0));
  timer->Start(1);
  EXPECT_TRUE(timer->Wait());
  EXPECT_TRUE(timer->Wait(0));  // stays signalled
  // Stop clears the signalled state as well as the pending time.
  timer->Stop();
  EXPECT_FALSE(timer->Wait(0));
}

TEST(Mt, DescriptorBlockers) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto factory = Make<Mt::Win32::EventFactory>(u"CID_Mt::Win32::EventFactory");
  auto readable = factory->Wrap(p[0], POLLIN, true);
  EXPECT_FALSE(readable->Wait(0));
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_TRUE(readable->Wait());
  // Waiting only polls the descriptor; the byte is never read, so it stays readable.
  EXPECT_TRUE(readable->Wait(0));  // not consumed
  close(p[1]);

  // A descriptor that is not open fails the wait instead of spinning on it.
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  // Both ends are closed, so q[0] names no open descriptor. The error text code then carries that
  // descriptor number.
  close(q[0]);
  close(q[1]);
  auto closed = factory->Wrap(q[0], POLLIN, false);
  try {
    closed->Wait(1000);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "mt-poll-nval(" + std::to_string(q[0]) + ")");
  }
}

TEST(Mt, ThreadContextAndEndNotifications) {
  // OnThreadEnd runs on the ending thread, so it records its thread id and reads that thread's
  // context.
  struct Tracker final : Object::Impl<Tracker, Mt::CurrentThread::Notification> {
    void OnThreadStart() noexcept override {}
    void OnThreadEnd() noexcept override {
      thread = std::this_thread::get_id();
      // The context is still there while notifications run.
      contextSeen = Current()->GetContext(u"Object::Remote::CHANNEL_MANAGER_CONTEXT").GetNumber();
    }
    std::thread::id thread;
    uint32_t contextSeen = 0;
  };
  auto tracker = MakeObject<Tracker>();
  std::thread::id worker;
  auto thread = StartThread([&] {
    worker = std::this_thread::get_id();
    auto self = Current();
    self->SetContext(u"Object::Remote::CHANNEL_MANAGER_CONTEXT", Value(42u));
    self->SetContext(u"gone", Value(1u));
    // Setting an empty Value removes the key; the read afterwards finds nothing.
    self->SetContext(u"gone", Value());
    EXPECT_TRUE(self->GetContext(u"gone").IsEmpty());
    // The notification is added at the end of the run, and OnThreadEnd still fires when the thread
    // finishes.
    self->AddNotification(tracker);
  });
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_EQ(ErrorOf(thread), 0u);
  EXPECT_EQ(tracker->thread, worker);
  EXPECT_EQ(tracker->contextSeen, 42u);
  // Context is per thread.
  EXPECT_TRUE(Current()->GetContext(u"Object::Remote::CHANNEL_MANAGER_CONTEXT").IsEmpty());
}

TEST(Mt, StartedRunnableSeesItsThreadAndErrorsAreKept) {
  auto runnable = MakeObject<LambdaRunnable>(
      [] { throw Error::Internal("remote", ErrorCode::Internal, "stb-weak-call"); });
  // The runnable's error is stored in the thread rather than raised on the starting thread, and
  // GetError returns it after the thread ends.
  auto thread = Current()->Start(runnable);
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_TRUE(thread->HasEnded());
  EXPECT_TRUE(runnable->started_.SameObject(thread));
  Error e;
  ASSERT_TRUE(thread->GetError(e));
  EXPECT_EQ(e.GetTextCode(0), "stb-weak-call");
  runnable->started_.Reset();  // break the cycle the test made
}

TEST_F(RuntimeDir, NamedMutexIsExclusiveAndRecursivePerObject) {
  auto creator = Make<Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
  bool owned = false;
  // The name is mapped to a file under the runtime folder's rudiv directory, as the prefix check
  // below shows. The last argument reports whether this Create acquired the mutex.
  auto first = creator->Create(u"Global\\rudiv-test/one", false, true, nullptr, &owned);
  EXPECT_TRUE(owned);
  EXPECT_EQ(first->GetPath().rfind(dir_ + "/rudiv/", 0), 0u) << first->GetPath();
  auto second = creator->Create(u"Global\\rudiv-test/one", false, true, nullptr, &owned);
  EXPECT_FALSE(owned);  // another holder has it
  EXPECT_EQ(second->GetPath(), first->GetPath());
  EXPECT_FALSE(second->Wait(0));
  // Ownership belongs to the mutex object, not to the name. first may lock again, count 2, and
  // needs two releases; a third release fails. second gets the mutex only after the last release.
  EXPECT_TRUE(first->Wait(0));  // recursive
  EXPECT_TRUE(first->ReleaseMutex());
  EXPECT_FALSE(second->Wait(0));
  EXPECT_TRUE(first->ReleaseMutex());
  EXPECT_FALSE(first->ReleaseMutex());
  EXPECT_TRUE(second->Wait(30000));
  EXPECT_TRUE(second->IsOwned());
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/rudiv").c_str(), &st), 0);
  // The rudiv folder is created private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDir, AbandonedNamedMutexCountsAsAcquired) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child process holds the named mutex and reports through the pipe whether it acquired it.
  // The parent only reads after the child has created the mutex.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto creator = Object::Create<Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
    bool owned = false;
    auto m = creator->Create(u"Global\\abandoned", false, true, nullptr, &owned);
    const char c = owned ? '1' : '0';
    // _exit ends the forked child without running the parent's test machinery or atexit handlers.
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();  // held until killed
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, '1');

  auto creator = Make<Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
  bool owned = true;
  auto m = creator->Create(u"Global\\abandoned", false, true, nullptr, &owned);
  // The child still holds the mutex, so this Create does not acquire it.
  EXPECT_FALSE(owned);
  // A multi-blocker over the mutex (nothing to poll) and an event.
  auto multi = Make<Mt::MultiBlocker>(u"CID_Mt::MultiBlocker");
  multi->Add(Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker"));
  multi->Add(m);
  EXPECT_FALSE(multi->Wait(0));
  // SIGKILL gives the child no chance to release, so the mutex is abandoned. The wait below must
  // still succeed and leave the parent owning it.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(multi->Wait(10000));
  EXPECT_TRUE(multi->WasSignalled(m));
  EXPECT_TRUE(m->IsOwned());
}

TEST_F(RuntimeDir, RuntimeFolderOpenToOthersIsRefused) {
  ASSERT_EQ(mkdir((dir_ + "/rudiv").c_str(), 0755), 0);
  // mkdir applies the umask, so chmod sets the mode to exactly 0755 before the folder is checked.
  ASSERT_EQ(chmod((dir_ + "/rudiv").c_str(), 0755), 0);
  try {
    // An existing rudiv folder that others can read is refused, and the text code names its path.
    Mt::RuntimeFolder();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetTextCode(0), "mt-rtdir(" + dir_ + "/rudiv)");
  }
}

TEST(Mt, BackgroundLoopRunsTasksInOrderOnItsThread) {
  auto loop = Make<Mt::EventLoop>(u"CID_Mt::BackgroundLoop");
  auto done = Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  std::vector<int> order;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 5; ++i) {
    loop->Post([&, i] {
      order.push_back(i);
      if (!loop->IsLoopThread()) onLoop = false;
    });
  }
  // The throwing task does not stop the loop: the watch and the later tasks still run.
  loop->Post([] { throw std::runtime_error("ignored"); });
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::atomic<int> seen{0};
  uint32_t id = 0;
  // Watch returns an id for Unwatch. The callback gets a short argument and runs when the read end
  // becomes readable, and it reads the byte so the descriptor does not stay readable.
  id = loop->Watch(p[0], POLLIN, [&](short) {
    char c;
    if (read(p[0], &c, 1) == 1) ++seen;
    done->Set();
  });
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_TRUE(done->Wait(10000));
  loop->Unwatch(id);
  done->Reset();
  // The loop runs tasks in order, so this task runs only after every earlier task, which makes the
  // order and flag checks below race-free.
  loop->Post([&] { done->Set(); });
  ASSERT_TRUE(done->Wait(10000));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(loop->IsLoopThread());
  // Resetting the last reference stops the loop and joins its thread before the pipe is closed.
  loop.Reset();  // stops and joins its thread
  close(p[0]);
  close(p[1]);
}

TEST(Mt, EventLoopRunsOnTheCallingThreadUntilQuit) {
  auto loop = Make<Mt::EventLoop>(u"CID_Mt::EventLoop");
  int ran = 0;
  loop->Post([&] { ++ran; });
  loop->Post([&] {
    EXPECT_TRUE(loop->IsLoopThread());
    loop->Quit();
  });
  loop->Post([&] { ran += 100; });  // dropped: after Quit
  loop->Run();
  // Only the first task added to ran; the task posted after the quitting one never ran.
  EXPECT_EQ(ran, 1);
}

namespace {
// The text code of the Error an exception_ptr holds ("" when null or another kind).
std::string TextCodeOf(const std::exception_ptr& error) {
  // A null pointer gives "", as does an exception that is not an Error.
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.GetTextCode(0);
  } catch (...) {
  }
  return "";
}
}  // namespace

// A background loop keeps the first error thrown by a task or watch callback for TakeError and
// goes on running later tasks. TakeError hands the error over once and then returns null.
TEST(Mt, LoopKeepsTheFirstErrorForItsOwnerAndServesTheRest) {
  auto loop = Make<Mt::EventLoop>(u"CID_Mt::BackgroundLoop");
  auto done = Make<Mt::EventBasedBlocker>(u"CID_Mt::ManualEventBasedBlocker");
  EXPECT_FALSE(loop->TakeError());
  loop->Post([] { throw Error::Internal("shared", ErrorCode::Internal, "first-task"); });
  loop->Post([] { throw Error::Internal("shared", ErrorCode::Internal, "second-task"); });
  bool after = false;
  loop->Post([&] {
    after = true;
    done->Set();
  });
  ASSERT_TRUE(done->Wait(10000));
  EXPECT_TRUE(after);
  // The second task's error did not replace the first one.
  EXPECT_EQ(TextCodeOf(loop->TakeError()), "first-task");
  EXPECT_FALSE(loop->TakeError());  // handed over once

  // A watch callback's error is kept the same way.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  done->Reset();
  // The callback sets done before it throws, so the posted task below is needed to be sure the
  // error has been stored before TakeError.
  const uint32_t id = loop->Watch(p[0], POLLIN, [&](short) {
    char c;
    [[maybe_unused]] ssize_t n = read(p[0], &c, 1);
    done->Set();
    throw Error::Internal("shared", ErrorCode::Internal, "in-callback");
  });
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_TRUE(done->Wait(10000));
  loop->Unwatch(id);
  done->Reset();
  loop->Post([&] { done->Set(); });  // runs only after the callback has returned
  ASSERT_TRUE(done->Wait(10000));
  EXPECT_EQ(TextCodeOf(loop->TakeError()), "in-callback");
  loop.Reset();
  close(p[0]);
  close(p[1]);
}

TEST(Mt, LoopRunByItsCallerKeepsAnErrorPastTheRun) {
  auto loop = Make<Mt::EventLoop>(u"CID_Mt::EventLoop");
  loop->Post([] { throw std::runtime_error("task failed"); });
  loop->Post([&] { loop->Quit(); });
  loop->Run();
  // When the caller runs the loop itself, Run returns normally after Quit; the task's error is
  // kept in the loop for TakeError afterwards.
  const std::exception_ptr error = loop->TakeError();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}
