// The tool as someone meets it for the first time: its version, errors that
// say which file they are about, internal causes only on request, and an
// archive that another process is using.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1, kUsage = 2, kAuthFailed = 3, kCancelled = 4;

class NewcomerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SAFEARCHIVE_DEBUG");
    WriteFile(tool.Path("pw"), "correct horse\n");
    WriteFile(tool.Path("wrong"), "battery staple\n");
  }
  void TearDown() override { unsetenv("SAFEARCHIVE_DEBUG"); }
  Result Expect(int code, std::vector<std::string> args) {
    Result r = tool.Run(args);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  // An archive with the file f ("first") in its root.
  void ArchiveWithFile() {
    Expect(kOk, {"create", "a.sa", "--password-file", "pw"});
    WriteFile(tool.Path("f"), "first");
    Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  }

  ToolRunner tool;
};

TEST_F(NewcomerTest, VersionIsTheOneTheBuildWasMadeFrom) {
  const Result longForm = Expect(kOk, {"--version"});
  EXPECT_EQ(longForm.out.rfind("safearchive " SA_PROJECT_VERSION, 0), 0u) << longForm.out;
  EXPECT_EQ(longForm.out.back(), '\n');
  EXPECT_EQ(Expect(kOk, {"-V"}).out, longForm.out);
  EXPECT_NE(Expect(kOk, {"--help"}).out.find("--version"), std::string::npos);
}

// Each error a user meets says which file, inner path or archive it is about.
TEST_F(NewcomerTest, ErrorsNameThePathTheyAreAbout) {
  ArchiveWithFile();
  ASSERT_EQ(mkdir(tool.Path("out").c_str(), 0700), 0);
  WriteFile(tool.Path("out/f"), "mine");
  WriteFile(tool.Path("docs"), "a file called docs");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"add", "a.sa", "f"}, "safearchive: /f: File on disk or in archive exist already."},
      {{"put", "a.sa", "f"}, "safearchive: /f: File on disk or in archive exist already."},
      {{"mkdir", "a.sa", "f"}, "safearchive: /f: File on disk or in archive exist already."},
      {{"cat", "a.sa", "missing"}, "safearchive: /missing: File on disk or in archive does not"},
      {{"rm", "a.sa", "missing"}, "safearchive: /missing: File on disk or in archive does not"},
      {{"extract", "a.sa", "f", "--to", "out"},
       "safearchive: out/f: Target file cannot be opened for write."},
      {{"ls", "missing.sa"}, "safearchive: missing.sa: Archive file was not opened."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--password-file", "pw"});
    const Result r = Expect(kError, args);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << c.args[0] << "\n" << r.err;
  }
  // Nothing was changed on the way.
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "first");
  EXPECT_EQ(ReadFile(tool.Path("out/f")), "mine");
}

// The user-facing texts always; the internal layers under them (a text code
// and the tag of the part that raised it) with --verbose or SAFEARCHIVE_DEBUG.
TEST_F(NewcomerTest, InternalCausesOnlyWhenVerbose) {
  ArchiveWithFile();
  const std::string inner = "[shared] encrypt-cryptopp(";
  const std::vector<std::string> wrong = {"ls", "a.sa", "--password-file", "wrong"};

  Result plain = Expect(kAuthFailed, wrong);
  EXPECT_NE(plain.err.find("Authentication failed."), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("0xE7580065"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find(inner), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("--verbose"), std::string::npos) << plain.err;

  for (const auto& args : {std::vector<std::string>{"--verbose"}, std::vector<std::string>{}}) {
    std::vector<std::string> call = args;
    call.insert(call.end(), wrong.begin(), wrong.end());
    if (args.empty()) call.push_back("--verbose");  // after the command as well
    const Result verbose = Expect(kAuthFailed, call);
    EXPECT_NE(verbose.err.find(inner), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("Authentication failed."), std::string::npos) << verbose.err;
  }

  const struct {
    const char* value;
    bool shows;
  } settings[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
  for (const auto& s : settings) {
    setenv("SAFEARCHIVE_DEBUG", s.value, 1);
    const Result r = Expect(kAuthFailed, wrong);
    EXPECT_EQ(r.err.find(inner) != std::string::npos, s.shows) << s.value << "\n" << r.err;
  }
}

// A command that finds its archive in use waits for it, says once who holds
// it, and goes on when the holder lets go.
TEST_F(NewcomerTest, CommandWaitsForAnArchiveInUseAndGoesOnWhenItIsFree) {
  ArchiveWithFile();
  auto holder = tool.Start({"put", "a.sa", "streamed", "--password-file", "pw"});
  // More than a pipe holds: when Write returns, the holder is inside its copy
  // with the archive open.
  const std::string content = RandomText(1 << 20, 7);
  holder.Write(content);
  auto waiter = tool.Start({"ls", "a.sa", "--password-file", "pw"});
  const std::string says =
      "a.sa is in use by process " + std::to_string(holder.Pid()) + " (safearchive); waiting";
  ASSERT_TRUE(waiter.WaitForError(says, 60));
  const Result held = holder.Wait();
  ASSERT_EQ(held.exitCode, kOk) << held.err;

  const Result listed = waiter.WaitAtMost(120);
  EXPECT_EQ(listed.exitCode, kOk) << listed.err;
  EXPECT_NE(listed.out.find("streamed"), std::string::npos) << listed.out;
  // Said once, however often it looked again.
  EXPECT_EQ(listed.err.find("in use", listed.err.find("in use") + 1), std::string::npos)
      << listed.err;
}

// Another process holding the archive's lock past the wait: the command fails
// with the in-use message and the holder; Ctrl-C while it waits cancels.
TEST_F(NewcomerTest, WaitEndsInTheInUseErrorOrAtCtrlC) {
  ArchiveWithFile();
  // An archive copied into itself is held by the command itself: no waiting.
  const Result self = tool.Start({"cp", "a.sa", "f", "a.sa", "--to", "copy", "--password-file",
                                  "pw"}).WaitAtMost(30);
  EXPECT_EQ(self.exitCode, kError) << self.err;
  EXPECT_NE(self.err.find("The archive a.sa is open already in this command."), std::string::npos)
      << self.err;
  EXPECT_EQ(self.err.find("waiting"), std::string::npos) << self.err;

  const int fd = open(tool.Path("a.sa").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const std::string holder = "process " + std::to_string(getpid());

  const Result once = Expect(kError, {"rm", "a.sa", "f", "--wait=1", "--password-file", "pw"});
  EXPECT_NE(once.err.find("safearchive: The archive a.sa is in use by " + holder), std::string::npos)
      << once.err;
  EXPECT_NE(once.err.find("still in use after 1 s"), std::string::npos) << once.err;

  auto waiter = tool.Start({"rm", "a.sa", "f", "--password-file", "pw"});
  ASSERT_TRUE(waiter.WaitForError("waiting up to 60 s", 60));
  waiter.Signal(SIGINT);
  EXPECT_EQ(waiter.WaitAtMost(60).exitCode, kCancelled);

  Expect(kUsage, {"ls", "a.sa", "--wait=soon", "--password-file", "pw"});
  close(fd);
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "first");
}

}  // namespace
}  // namespace ToolTest
