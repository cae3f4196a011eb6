// The service locks every archive, working copies wiped, when its login
// session is locked or the machine is about to sleep, and goes on serving;
// the user's setting turns that off. Method: the test starts a bus of its
// own, plays logind there, and hands that bus to the tool and the service as
// their system bus; the archive's state is read with `safearchive status`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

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

  TestSupport::PrivateBus bus_;
  TestSupport::FakeLogind logind_{bus_.Address()};
  ToolRunner tool_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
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
  logind_.Lock(TestSupport::OwnSessionId());
  logind_.PrepareForSleep(true);
  EXPECT_TRUE(TestSupport::StaysFalse([&] { return !IsOpen(); }));
  EXPECT_TRUE(Exists(copy));
}

}  // namespace
}  // namespace ToolTest
