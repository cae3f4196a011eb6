// The service locks every archive, working copies wiped, when its login
// session is locked or the machine is about to sleep, and goes on serving;
// while awake it holds logind's delay lock on sleep and lets it go only once
// the archives are locked. The user's setting turns all that off. Method: the
// test starts a bus of its own, plays logind there (handing out locks as pipes
// whose closing it watches), and hands that bus to the tool and the service as
// their system bus; the archive's state is read with `safearchive status`.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

using TestSupport::Eventually;

class ServiceSessionLock : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_.SetSystemBus(bus_.Address());
    // What logind would find on disk when a lock is released.
    logind_.OnRelease([this](size_t) {
      std::lock_guard lock(watchMutex_);
      copyAtRelease_.push_back(Exists(watchedCopy_));
    });
    std::ofstream(tool_.Path("pw")) << "secret\n";
    ASSERT_EQ(tool_.Run({"create", Archive(), "--password-file", tool_.Path("pw")}).exitCode, 0);
    WriteFile(tool_.Path("note.txt"), "plain words");
    ASSERT_EQ(tool_.Run({"add", Archive(), "note.txt", "--password-file", tool_.Path("pw")}).exitCode, 0);
  }
  void TearDown() override {
    std::ifstream in(tool_.Path("run/rudiv/safearchived.pid"));
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    // Gone once its socket is: the next test's service may start then.
    EXPECT_TRUE(Eventually([&] {
      struct stat st;
      return ::stat(tool_.Path("run/rudiv/safearchived.pid").c_str(), &st) != 0;
    }));
  }
  std::string Archive() const { return tool_.Path("a.sa"); }
  bool IsOpen() const {
    return tool_.Run({"status", "--json"}).out.find("\"path\":\"" + Archive() + "\"") !=
           std::string::npos;
  }
  // Opens the archive into the service (starting it) and makes a working copy.
  std::string OpenWithCopy() {
    const Result opened =
        tool_.Run({"open", "--service", Archive(), "--password-file", tool_.Path("pw")});
    EXPECT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_EQ(tool_.Run({"edit", Archive(), "note.txt", "--editor", "true"}).exitCode, 0);
    const Result status = tool_.Run({"status"});
    const size_t at = status.out.find("copy of /note.txt at ");
    EXPECT_NE(at, std::string::npos) << status.out;
    if (at == std::string::npos) return {};
    return status.out.substr(at + 21, status.out.find('\n', at) - at - 21);
  }

  void WatchCopy(const std::string& path) {
    std::lock_guard lock(watchMutex_);
    watchedCopy_ = path;
  }
  std::vector<bool> CopyAtRelease() {
    std::lock_guard lock(watchMutex_);
    return copyAtRelease_;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // What the stand-in's thread writes into comes before it, so that it is
  // still there while the stand-in stops (the service's last lock is let go
  // as it exits, which may be after the test ended).
  std::mutex watchMutex_;
  std::string watchedCopy_;
  std::vector<bool> copyAtRelease_;
  TestSupport::PrivateBus bus_;
  TestSupport::FakeLogind logind_{bus_.Address()};
  ToolRunner tool_;
};

// The open-file flags of each descriptor of process pid on that pipe.
std::vector<unsigned> PipeFlags(pid_t pid, ino_t pipe) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string target = "pipe:[" + std::to_string(pipe) + "]";
  std::vector<unsigned> flags;
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return flags;
  while (const dirent* e = ::readdir(dir)) {
    char link[64] = {};
    if (::readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) < 0) continue;
    if (target != link) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    std::string key;
    unsigned value = 0;
    while (info >> key >> std::oct >> value >> std::dec) {
      if (key == "flags:") break;
    }
    flags.push_back(value);
  }
  ::closedir(dir);
  return flags;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ServiceSessionLock, ALockOfItsSessionOrSleepLocksEveryArchiveAndTheServiceGoesOn) {
  const std::string own = TestSupport::OwnSessionId();
  struct Case {
    const char* what;
    std::function<void()> emit;
  };
  const Case cases[] = {
      {"session lock", [&] { logind_.Lock(own); }},
      {"sleep", [&] { logind_.PrepareForSleep(true); }},
  };
  for (const auto& c : cases) {
    const std::string copy = OpenWithCopy();
    ASSERT_TRUE(Exists(copy)) << c.what;
    // Another session's lock is not ours, and waking up locks nothing.
    logind_.Lock(own == "7" ? "8" : "7");
    logind_.PrepareForSleep(false);
    EXPECT_TRUE(IsOpen()) << c.what;
    c.emit();
    EXPECT_TRUE(Eventually([&] { return !IsOpen(); })) << c.what;
    EXPECT_FALSE(Exists(copy)) << c.what;
    logind_.Unlock(own);
  }
  // Still serving: the archive opens into it again.
  EXPECT_EQ(tool_.Run({"open", "--service", Archive(), "--password-file", tool_.Path("pw")}).exitCode, 0);
  EXPECT_TRUE(IsOpen());
}

TEST_F(ServiceSessionLock, TheSettingTurnsItOff) {
  ASSERT_EQ(::mkdir(tool_.Path("config/tolmarine").c_str(), 0700), 0);
  WriteFile(tool_.Path("config/tolmarine/properties.ini"),
            "[Tolmarine\\1.0\\Service]\nLockOnSessionLockOrSleep=dword:00000000\n");
  const std::string copy = OpenWithCopy();
  // The service asks before it serves: none asked by now is none at all.
  EXPECT_TRUE(logind_.Inhibitors().empty());
  logind_.Lock(TestSupport::OwnSessionId());
  logind_.PrepareForSleep(true);
  EXPECT_TRUE(TestSupport::StaysFalse([&] { return !IsOpen(); }));
  EXPECT_TRUE(Exists(copy));
  logind_.PrepareForSleep(false);
  EXPECT_TRUE(logind_.Inhibitors().empty());
}

TEST_F(ServiceSessionLock, SleepWaitsUntilEveryArchiveIsLockedAndEachWakeUpTakesANewDelay) {
  const std::string own = TestSupport::OwnSessionId();
  for (size_t round = 0; round < 2; ++round) {
    const std::string copy = OpenWithCopy();
    ASSERT_TRUE(Exists(copy)) << "round " << round;
    // Taken at start, then again after the wake-up; one held at a time.
    auto inhibitors = logind_.Inhibitors();
    ASSERT_EQ(inhibitors.size(), round + 1);
    const auto& held = inhibitors.back();
    EXPECT_EQ(held.what, "sleep");
    EXPECT_EQ(held.who, "safearchived");
    EXPECT_EQ(held.mode, "delay");
    EXPECT_FALSE(held.why.empty());
    EXPECT_FALSE(held.released);
    // The service alone holds it, and no program it starts inherits it.
    pid_t service = 0;
    std::ifstream(tool_.Path("run/rudiv/safearchived.pid")) >> service;
    const auto flags = PipeFlags(service, held.pipe);
    ASSERT_EQ(flags.size(), 1u) << "round " << round;
    EXPECT_TRUE(flags[0] & O_CLOEXEC) << std::oct << flags[0];
    // A session lock locks too, but the delay stays for the sleep to come.
    logind_.Lock(own);
    EXPECT_TRUE(Eventually([&] { return !IsOpen(); })) << "round " << round;
    logind_.Unlock(own);
    EXPECT_FALSE(logind_.Inhibitors().back().released);

    const std::string again = OpenWithCopy();
    ASSERT_TRUE(Exists(again));
    WatchCopy(again);
    logind_.PrepareForSleep(true);
    ASSERT_TRUE(Eventually([&] { return logind_.Inhibitors().back().released; }))
        << "round " << round;
    // When logind may go on, the working copy is gone already.
    EXPECT_EQ(CopyAtRelease(), std::vector<bool>(round + 1, false));
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(logind_.Inhibitors().size(), round + 1) << "no new delay while going to sleep";

    logind_.PrepareForSleep(false);
    EXPECT_TRUE(Eventually([&] { return logind_.Inhibitors().size() == round + 2; }));
  }
  EXPECT_FALSE(logind_.Inhibitors().back().released);
}

TEST_F(ServiceSessionLock, WithoutADelayFromLogindItStillStartsLocksOnSleepAndSaysSoOnce) {
  struct Case {
    const char* what;
    bool bus;  // false: no system bus at all
  };
  // The bus goes last: the service of the first case is asked twice.
  const Case cases[] = {{"logind refuses", true}, {"no system bus", false}};
  logind_.RefuseInhibit(true);
  for (const auto& c : cases) {
    if (!c.bus) tool_.SetSystemBus("unix:path=" + tool_.Path("no-bus"));
    auto service = tool_.StartService({"--verbose"});
    ASSERT_TRUE(service.WaitForError("serving at", 30)) << c.what;
    const std::string copy = OpenWithCopy();
    ASSERT_TRUE(Exists(copy)) << c.what;
    if (c.bus) {
      logind_.PrepareForSleep(true);
      EXPECT_TRUE(Eventually([&] { return !IsOpen(); })) << c.what;
      EXPECT_FALSE(Exists(copy)) << c.what;
      // Asked again on waking up, refused again, not said again.
      logind_.PrepareForSleep(false);
      EXPECT_TRUE(Eventually([&] { return logind_.Refused() == 2; })) << logind_.Refused();
    }
    service.Signal(SIGTERM);
    const Result stopped = service.WaitAtMost(30);
    EXPECT_EQ(stopped.exitCode, 0) << c.what << "\n" << stopped.err;
    EXPECT_EQ(Count(stopped.err, "no delay lock on sleep"), 1u) << c.what << "\n" << stopped.err;
  }
  EXPECT_TRUE(logind_.Inhibitors().empty());
}

}  // namespace
}  // namespace ToolTest
