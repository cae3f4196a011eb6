// The per-user service safearchived with the tool: archives opened into it
// stay open for later commands without credentials until they are locked; it
// locks everything when stopped; a second one is refused; a killed service
// is reported at once and the archive it held still opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits up to 10 s for the process to end (it is not our child: an ended one
// may stay a zombie until whoever adopted it reaps it).
bool Gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tool_.Path("pw")) << "secret\n";
    ASSERT_EQ(tool_.Run({"create", Archive(), "--password-file", tool_.Path("pw")}).exitCode, 0);
  }
  void TearDown() override {
    if (const pid_t pid = Pid()) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(Gone(pid));
    }
  }
  std::string Archive() const { return tool_.Path("a.sa"); }
  // The service's process, from the file it keeps while it serves.
  pid_t Pid() const {
    std::ifstream in(tool_.Path("run/rudiv/safearchived.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  Result OpenIntoService() const {
    return tool_.Run({"open", "--service", Archive(), "--password-file", tool_.Path("pw")});
  }

  ToolRunner tool_;
};

TEST_F(Service, AnOpenedArchiveServesLaterCommandsWithoutCredentialsUntilLocked) {
  // Without the service, open says how to get one and nothing starts.
  const Result refused = tool_.Run({"open", Archive(), "--password-file", tool_.Path("pw")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("safearchived is not running"), std::string::npos) << refused.err;
  EXPECT_EQ(Pid(), 0);

  const Result opened = OpenIntoService();
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "opened " + Archive() + "\n");
  ASSERT_NE(Pid(), 0);
  EXPECT_EQ(OpenIntoService().out, Archive() + " is open already\n");

  // No password from here on: a relative disk path is the caller's.
  WriteFile(tool_.Path("note.txt"), "kept in the service");
  ASSERT_TRUE(::mkdir(tool_.Path("tree").c_str(), 0700) == 0);
  WriteFile(tool_.Path("tree/leaf.txt"), "a leaf");
  EXPECT_EQ(tool_.Run({"add", "a.sa", "note.txt", "tree"}).exitCode, 0);
  EXPECT_EQ(tool_.Run({"cat", Archive(), "note.txt"}).out, "kept in the service");
  const Result listed = tool_.Run({"ls", "-R", Archive()});
  EXPECT_NE(listed.out.find("tree/leaf.txt"), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(tool_.Run({"extract", Archive(), "tree", "--to", "out"}).exitCode, 0);
  EXPECT_EQ(ReadFile(tool_.Path("out/tree/leaf.txt")), "a leaf");

  const Result status = tool_.Run({"status", "--json"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_NE(status.out.find("\"service\":true"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("{\"path\":\"" + Archive() + "\",\"workingCopies\":[]}"),
            std::string::npos)
      << status.out;

  // --no-service works here alone, and the service holds the file.
  EXPECT_NE(tool_.Run({"ls", Archive(), "--no-service", "--wait=0"}).exitCode, 0);

  const Result locked = tool_.Run({"lock", Archive()});
  EXPECT_EQ(locked.exitCode, 0) << locked.err;
  EXPECT_EQ(locked.out, "locked " + Archive() + "\n");
  EXPECT_EQ(tool_.Run({"ls", Archive()}).exitCode, 3) << "a locked archive asks again";
  EXPECT_NE(tool_.Run({"lock", Archive()}).err.find("is not open"), std::string::npos);
  EXPECT_EQ(tool_.Run({"cat", Archive(), "note.txt", "--password-file", tool_.Path("pw")}).out,
            "kept in the service");
}

TEST_F(Service, StoppingItLocksEveryArchiveAndWipesTheWorkingCopies) {
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  WriteFile(tool_.Path("note.txt"), "plain words");
  ASSERT_EQ(tool_.Run({"add", Archive(), "note.txt"}).exitCode, 0);
  // An edit through the service leaves its copy there until the lock.
  WriteFile(tool_.Path("editor.sh"), "printf 'edited' > \"$1\"\n");
  const Result edited =
      tool_.Run({"edit", Archive(), "note.txt", "--editor", "sh " + tool_.Path("editor.sh")});
  ASSERT_EQ(edited.exitCode, 0) << edited.err;
  const Result status = tool_.Run({"status"});
  const size_t at = status.out.find("copy of /note.txt at ");
  ASSERT_NE(at, std::string::npos) << status.out;
  const std::string copy = status.out.substr(at + 21, status.out.find('\n', at) - at - 21);
  ASSERT_TRUE(Exists(copy)) << copy;

  const pid_t pid = Pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Gone(pid));
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(tool_.Path("run/rudiv/safearchived.pid")));
  EXPECT_NE(tool_.Run({"status"}).out.find("not running"), std::string::npos);
  EXPECT_EQ(tool_.Run({"cat", Archive(), "note.txt", "--password-file", tool_.Path("pw")}).out,
            "edited");
}

TEST_F(Service, AWorkingCopyHeldByAProgramStopsTheLockWithItsMessageHere) {
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  WriteFile(tool_.Path("note.txt"), "words");
  ASSERT_EQ(tool_.Run({"add", Archive(), "note.txt"}).exitCode, 0);
  ASSERT_EQ(tool_.Run({"edit", Archive(), "note.txt", "--editor", "true"}).exitCode, 0);
  const Result status = tool_.Run({"status"});
  const size_t at = status.out.find("copy of /note.txt at ");
  ASSERT_NE(at, std::string::npos) << status.out;
  const std::string copy = status.out.substr(at + 21, status.out.find('\n', at) - at - 21);

  {
    // A program of the user's that still has the copy open.
    const int held = ::open(copy.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const Result refused = tool_.Run({"lock", Archive()});
    ::close(held);
    EXPECT_EQ(refused.exitCode, 4);
    // The service's message box, shown by this command.
    EXPECT_NE(refused.err.find("Locking of archive: The copy of the file"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(Exists(copy));
  }
  EXPECT_EQ(tool_.Run({"lock", Archive()}).exitCode, 0);
  EXPECT_FALSE(Exists(copy));
}

TEST_F(Service, ASecondServiceOfTheSameUserIsRefused) {
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  const Result second = tool_.StartService().WaitAtMost(20);
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_NE(second.err.find("another safearchived already serves this user"), std::string::npos)
      << second.err;
  // The first one still serves.
  EXPECT_EQ(tool_.Run({"ls", Archive()}).exitCode, 0);
}

TEST_F(Service, AKilledServiceIsReportedAtOnceAndTheArchiveStillOpens) {
  WriteFile(tool_.Path("first.txt"), "stored before");
  ASSERT_EQ(tool_.Run({"add", Archive(), "first.txt", "--password-file", tool_.Path("pw")}).exitCode, 0);
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  // A large file keeps the service busy in the middle of the call.
  {
    const int fd = ::open(tool_.Path("big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  const off_t before = SizeOf(Archive());
  auto adding = tool_.Start({"--verbose", "add", Archive(), "big"});
  while (SizeOf(Archive()) < before + (off_t(8) << 20)) {
    ASSERT_EQ(::waitpid(adding.Pid(), nullptr, WNOHANG), 0) << "the add ended before it was caught";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(Pid(), SIGKILL), 0);
  const Result broken = adding.WaitAtMost(20);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.err.find("br-conn"), std::string::npos) << broken.err;

  const Result after = tool_.Run({"cat", Archive(), "first.txt", "--password-file", tool_.Path("pw")});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, "stored before");
  EXPECT_EQ(tool_.Run({"check", Archive(), "--password-file", tool_.Path("pw")}).exitCode, 0);
}

TEST_F(Service, ATreeRunInTheServiceAsksItsQuestionsInTheCommandsTerminal) {
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  ASSERT_EQ(::mkdir(tool_.Path("tree").c_str(), 0700), 0);
  WriteFile(tool_.Path("tree/kept.txt"), "first");
  WriteFile(tool_.Path("tree/replaced.txt"), "first");
  ASSERT_EQ(tool_.Run({"add", Archive(), "tree"}).exitCode, 0);
  WriteFile(tool_.Path("tree/kept.txt"), "second");
  WriteFile(tool_.Path("tree/replaced.txt"), "second");

  // The run is the service's; the questions come to this terminal, one per
  // existing file in the order of the tree (kept.txt first).
  const Result added = tool_.RunOnTerminal({"add", Archive(), "tree"},
                                           {{"[C]ancel", "s"}, {"[C]ancel", "o"}});
  EXPECT_EQ(added.exitCode, 5) << added.out;
  EXPECT_NE(added.out.find("kept.txt"), std::string::npos) << added.out;
  EXPECT_EQ(tool_.Run({"cat", Archive(), "tree/kept.txt"}).out, "first");
  EXPECT_EQ(tool_.Run({"cat", Archive(), "tree/replaced.txt"}).out, "second");

  // Without a terminal nobody is asked: the policy of the command line holds.
  WriteFile(tool_.Path("tree/kept.txt"), "third");
  EXPECT_EQ(tool_.Run({"add", Archive(), "tree", "--overwrite=all"}).exitCode, 0);
  EXPECT_EQ(tool_.Run({"cat", Archive(), "tree/kept.txt"}).out, "third");
  const Result refused = tool_.Run({"add", Archive(), "tree"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("kept.txt"), std::string::npos) << refused.err;
}

TEST_F(Service, TheUserCheckOfTheServiceIsAnsweredByTheCommand) {
  ::setenv("ZEMBROL_SCRYPT_N", "1024", 1);
  std::ofstream(tool_.Path("twice")) << "correct horse\ncorrect horse\n";
  std::ofstream(tool_.Path("pp")) << "correct horse\n";
  std::ofstream(tool_.Path("bad")) << "wrong horse\n";
  ASSERT_EQ(tool_.Run({"identity", "init", "--passphrase-file", tool_.Path("twice")}).exitCode, 0);
  const std::string mine = tool_.Path("m.sa");
  ASSERT_EQ(tool_.Run({"create", mine, "--mine", "--passphrase-file", tool_.Path("pp")}).exitCode, 0);

  // The service has no terminal and no passphrase of its own: it asks the
  // command, which answers from --passphrase-file.
  const Result wrong = tool_.Run({"open", "--service", mine, "--passphrase-file", tool_.Path("bad")});
  EXPECT_EQ(wrong.exitCode, 3) << wrong.err;
  EXPECT_EQ(tool_.Run({"status", "--json"}).out.find(mine), std::string::npos);
  const Result opened = tool_.Run({"open", mine, "--passphrase-file", tool_.Path("pp")});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  WriteFile(tool_.Path("f.txt"), "mine alone");
  EXPECT_EQ(tool_.Run({"add", mine, "f.txt"}).exitCode, 0);
  EXPECT_EQ(tool_.Run({"cat", mine, "f.txt"}).out, "mine alone");
  ::unsetenv("ZEMBROL_SCRYPT_N");
}

// Another user reaches neither the socket's folder nor, were it open, the
// service itself.
TEST_F(Service, AnotherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(OpenIntoService().exitCode, 0);
  const std::string socketPath = tool_.Path("run/rudiv/rudiv-rpnp7-safearchived");
  auto tryAs = [&](uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(10);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(20);
      // Connected: the service must hang up before a byte is exchanged.
      char c;
      _exit(::read(fd, &c, 1) == 0 ? 30 : 40);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAs(65534), 20) << "the folder is closed to others";
  // Even with the folders opened to everybody, the service hangs up.
  ASSERT_EQ(::chmod(tool_.Home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tool_.Path("run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tool_.Path("run/rudiv").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
  EXPECT_EQ(tryAs(65534), 30);
  ASSERT_EQ(::chmod(tool_.Path("run/rudiv").c_str(), 0700), 0);
  // The service goes on serving its user.
  EXPECT_EQ(tool_.Run({"ls", Archive()}).exitCode, 0);
}

}  // namespace
}  // namespace ToolTest
