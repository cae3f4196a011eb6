// Call mutexes: the names a connection gives them, a caller that holds its
// call mutex while it waits, releases it, or dies holding it (a killed child
// process), and the lock files that calls leave behind (none).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/transport/ExpectError.h"
#include "transport/Call.h"
#include "transport/ClientPort.h"
#include "transport/ServerPort.h"

using namespace Win32::RpNp2;
using TestSupport::Eventually;

namespace {

class Calls : public ::testing::Test {
 protected:

  // The lock file that stands for a call's mutex.
  static std::string LockFileOf(const BaseString& connection, uint32_t callId) {
    auto creator = Object::Create<::Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
    return creator->Create(CallMutexName(connection, callId), false, false, nullptr, nullptr)
        ->GetPath();
  }
  // Lock files in the runtime folder other than a server's.
  size_t CallLockFiles() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      // The file a thread keeps for its calls of a connection is not one.
      if (name.find("vault%3A") != std::string::npos && name.find("-thread") == std::string::npos) ++n;
    }
    return n;
  }

  const BaseString connection_{u"vault:4242:1:1"};
  TestSupport::TempDir tmp_{"call-test"};
  TestSupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.Path()};
  const std::string folder_ = tmp_.Path() + "/rudiv";
};

TEST(CallNames, FollowTheConnection) {
  struct Case {
    uint32_t callId;
    const char16_t* name;
  } cases[] = {
      {1, u"Global\\rudiv-rpnp7-vault:4242:1:1-1"},
      {0, u"Global\\rudiv-rpnp7-vault:4242:1:1-0"},
      {0x7FFFFFFF, u"Global\\rudiv-rpnp7-vault:4242:1:1-2147483647"},
      {0xFFFFFFFF, u"Global\\rudiv-rpnp7-vault:4242:1:1--1"},  // identifiers print signed
  };
  EXPECT_EQ(ConnectionName(u"vault:4242:1", 1), BaseString(u"vault:4242:1:1"));
  EXPECT_EQ(ConnectionName(u"vault:4242:1", 4000000000u), BaseString(u"vault:4242:1:4000000000"));
  EXPECT_EQ(CallMutexPattern(u"vault:4242:1:1"), BaseString(u"Global\\rudiv-rpnp7-vault:4242:1:1-%d"));
  for (const Case& c : cases) {
    EXPECT_EQ(CallMutexName(u"vault:4242:1:1", c.callId), BaseString(c.name)) << c.callId;
  }
}

TEST_F(Calls, CallerHoldingItsCallIsNotGoneAndReleasingShows) {
  auto transact = std::make_unique<Transact>(connection_, 7);
  CallWatch watch(connection_, 7);
  CallWatch other(connection_, 9);  // another call of the same connection
  EXPECT_FALSE(watch.CallerGone());
  EXPECT_FALSE(watch.WaitCallerGone(0));
  transact.reset();
  EXPECT_TRUE(watch.CallerGone());
  EXPECT_TRUE(watch.CallerGone());  // stays so
  EXPECT_TRUE(watch.WaitCallerGone(0));
  EXPECT_TRUE(other.CallerGone());  // nobody began call 9
}

TEST_F(Calls, WatcherWaitingInAnotherThreadWakesWhenTheCallerLetsGo) {
  auto transact = std::make_unique<Transact>(connection_, 3);
  CallWatch watch(connection_, 3);
  std::atomic<bool> gone{false};
  std::thread watcher([&] { gone = watch.WaitCallerGone(); });
  EXPECT_TRUE(TestSupport::StaysFalse([&] { return gone.load(); }));
  transact.reset();
  EXPECT_TRUE(Eventually([&] { return gone.load(); }));
  watcher.join();
}

TEST_F(Calls, CallerThatDiesHoldingItsCallIsGone) {
  const std::string lockFile = LockFileOf(connection_, 5);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child stands for a caller process: it takes the call's lock and waits
  // for its reply until it is killed. It makes only system calls.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  {
    CallWatch watch(connection_, 5);
    EXPECT_FALSE(watch.CallerGone());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(Eventually([&] { return watch.CallerGone(); }));
  }
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the watcher removes what the dead caller left";
}

TEST_F(Calls, LockFilesAreRemovedHoweverTheCallEnds) {
  {
    Transact transact(connection_, 1);  // a call nobody watches
    EXPECT_EQ(CallLockFiles(), 1u);
  }
  {
    auto transact = std::make_unique<Transact>(connection_, 2);  // watched while it runs
    CallWatch watch(connection_, 2);
    transact.reset();
    EXPECT_TRUE(watch.CallerGone());
  }
  {
    CallWatch watch(connection_, 3);  // watched only after it ended
    EXPECT_TRUE(watch.CallerGone());
  }
  {
    CallWatch watch(connection_, 4);  // watched, caller not gone: the file is the caller's
    Transact transact(connection_, 4);
    EXPECT_FALSE(watch.CallerGone());
  }
  EXPECT_EQ(CallLockFiles(), 0u);
}

TEST_F(Calls, AThreadsCallsShareOneLockUntilOneOfThemIsGivenUp) {
  auto first = std::make_unique<Transact>(connection_, 1);
  CallWatch watchFirst(connection_, 1);
  first->Complete();
  first.reset();  // its reply came: its name goes, nothing is given up
  EXPECT_EQ(CallLockFiles(), 0u);
  auto second = std::make_unique<Transact>(connection_, 3);
  auto nested = std::make_unique<Transact>(connection_, 5);  // a call made while serving a call-back
  CallWatch watchSecond(connection_, 3);
  auto watchNested = std::make_unique<CallWatch>(connection_, 5);
  EXPECT_FALSE(watchSecond.CallerGone());
  EXPECT_FALSE(watchNested->CallerGone());
  nested.reset();  // given up (interrupted): the thread's lock goes, for every call it holds
  EXPECT_TRUE(watchNested->CallerGone());
  // The watchers of one thread's calls take the lock in turn: the next one
  // gets it once the one that has it lets go (its request has ended).
  EXPECT_FALSE(watchSecond.CallerGone());
  watchNested.reset();
  EXPECT_TRUE(watchSecond.CallerGone());
  second.reset();
  // The next call takes a fresh lock that holds again.
  Transact third(connection_, 7);
  CallWatch watchThird(connection_, 7);
  EXPECT_FALSE(watchThird.CallerGone());
}

TEST_F(Calls, ACallWhoseThreadFileWasRemovedBehindItsBackTakesAFreshOne) {
  auto threadFile = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().find("-thread") != std::string::npos) return entry.path();
    }
    return std::filesystem::path();
  };
  {
    Transact first(connection_, 1);
    first.Complete();
  }
  ASSERT_FALSE(threadFile().empty());
  std::filesystem::remove(threadFile());
  {
    Transact second(connection_, 3);
    CallWatch watch(connection_, 3);
    EXPECT_FALSE(watch.CallerGone());
    second.Complete();
  }
  EXPECT_FALSE(threadFile().empty());
  // The whole runtime folder, too: it is made again, and checked.
  std::filesystem::remove_all(folder_);
  Transact third(connection_, 5);
  CallWatch watch(connection_, 5);
  EXPECT_FALSE(watch.CallerGone());
  EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(Calls, SecondCallOfOneIdentifierWhileTheFirstWaitsIsRefused) {
  Transact first(connection_, 11);
  ExpectError([&] { Transact second(connection_, 11); }, ErrorCode::Internal,
              "call-busy(Global\\rudiv-rpnp7-vault:4242:1:1-11)");
  CallWatch watch(connection_, 11);
  EXPECT_FALSE(watch.CallerGone()) << "the first call still holds its mutex";
}

TEST_F(Calls, BothEndsOfAConnectionNameTheSameCalls) {
  ServerPort server(u"vault");
  Accepted accepted;
  std::thread serving([&] { accepted = server.Accept(); });
  ClientPort port(u"Vault$switchdesktop=0");
  auto client = port.Connect(2);
  serving.join();
  const BaseString expected =
      ConnectionName(BaseString(u"vault:") + Wide(std::to_string(::getpid())) + BaseString(u":") +
                         Wide(std::to_string(port.Serial())),
                     1);
  EXPECT_EQ(client->Name(), expected);
  EXPECT_EQ(accepted.connection->Name(), expected);

  auto transact = client->BeginCall(21);
  auto watch = accepted.connection->WatchCall(21);
  EXPECT_FALSE(watch->CallerGone());
  transact.reset();
  EXPECT_TRUE(watch->CallerGone());
}

}  // namespace
