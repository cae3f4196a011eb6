// The check command, password files of any size, and folder commands stopped
// by SIGTERM or SIGINT without a terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1, kCancelled = 4;

class CheckAndSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    Expect(kOk, {"create", "a.sa", "--password-file", "pw"});
  }
  Result Expect(int code, const std::vector<std::string>& args, const std::string& in = {}) {
    Result r = tool.Run(args, in);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  uint64_t SizeOf(const std::string& name) {
    struct stat st;
    return stat(tool.Path(name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // The names in a folder, sorted, each followed by a space.
  std::string Listing(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(tool.Path(folder).c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += n + " ";
    return all;
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat(tool.Path(name).c_str(), &st) == 0;
  }
  // Polls (briefly) until the file has grown past `size`; false after a minute.
  bool WaitUntilLarger(const std::string& name, uint64_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (SizeOf(name) <= size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Polls (briefly) until process pid is writing a file inside folder and has
  // written more than `size` bytes to it. Files being extracted have no name
  // until complete, so they are found through the process's descriptors.
  bool WaitUntilWritingInto(pid_t pid, const std::string& folder, uint64_t size) {
    const std::string prefix = tool.Path(folder) + "/";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (DIR* d = opendir(fds.c_str())) {
        bool found = false;
        while (const dirent* e = readdir(d)) {
          const std::string fd = fds + "/" + e->d_name;
          char target[4096];
          const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
          struct stat st;
          if (n <= 0 || std::string(target, size_t(n)).rfind(prefix, 0) != 0) continue;
          if (stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) > size) {
            found = true;
          }
        }
        closedir(d);
        if (found) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ToolRunner tool;
};

TEST_F(CheckAndSignalsTest, CheckReadsEveryEntryAndRemovesUnfinishedOnes) {
  mkdir(tool.Path("src").c_str(), 0755);
  mkdir(tool.Path("src/empty").c_str(), 0755);
  WriteFile(tool.Path("src/zero"), "");
  WriteFile(tool.Path("src/data"), RandomText(300000, 4));
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  Result r = Expect(kOk, {"check", "a.sa", "--password-file", "pw"});
  EXPECT_NE(r.out.find("2 files in 3 folders: every entry reads correctly"), std::string::npos)
      << r.out;

  // A writer killed half-way leaves an entry that was never finished.
  {
    auto put = tool.Start({"put", "a.sa", "src/half", "--password-file", "pw"});
    put.Write(RandomText(2 << 20, 8));  // more than a pipe holds: the put is copying
    put.Signal(SIGKILL);
    EXPECT_EQ(put.Wait().exitCode, 128 + SIGKILL);
  }
  r = tool.Run({"check", "a.sa", "--password-file", "pw"});
  if (r.exitCode == kError) {
    EXPECT_NE(r.out.find("/src/half: File was not closed correctly."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 cannot be read"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/src/data"), std::string::npos) << r.out;
    r = Expect(kError, {"check", "a.sa", "--remove-broken", "--password-file", "pw"});
    EXPECT_NE(r.out.find("/src/half"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 removed"), std::string::npos) << r.out;
  } else {
    // Opening the archive repaired the entry away: nothing is left to remove.
    EXPECT_EQ(r.exitCode, kOk) << r.out << r.err;
  }
  Expect(kOk, {"check", "a.sa", "--password-file", "pw"});
  EXPECT_EQ(Expect(kOk, {"ls", "a.sa", "src", "--password-file", "pw"}).out.find("half"),
            std::string::npos);
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/data", "--password-file", "pw"}).out,
            RandomText(300000, 4));

  Expect(3, {"check", "a.sa"});  // no credentials and no terminal: authentication fails
  r = Expect(kOk, {"check", "--help"});
  EXPECT_NE(r.out.find("--remove-broken"), std::string::npos) << r.out;
  EXPECT_NE(Expect(kOk, {"--help"}).out.find("  check "), std::string::npos);
}

TEST_F(CheckAndSignalsTest, PasswordsOverOneMebibyteAreRefusedAtOnce) {
  WriteFile(tool.Path("huge"), std::string((1 << 20) + 1, 'p'));
  Result r = Expect(kError, {"ls", "a.sa", "--password-file", "huge"});
  EXPECT_NE(r.err.find("larger than 1 MiB"), std::string::npos) << r.err;
  // A short first line in a file that is too big is refused all the same.
  WriteFile(tool.Path("long"), "correct horse\n" + std::string(2 << 20, 'x'));
  Expect(kError, {"ls", "a.sa", "--password-file", "long"});
  // From a descriptor, a line over 1 MiB is refused without reading it all.
  r = Expect(kError, {"ls", "a.sa", "--password-fd", "0"}, std::string(3 << 20, 'q'));
  EXPECT_NE(r.err.find("longer than 1 MiB"), std::string::npos) << r.err;
  // The descriptor is read no further than the line: the rest is the data.
  Expect(kOk, {"put", "a.sa", "f", "--password-fd", "0"}, "correct horse\nthe data");
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "the data");
}

// SIGTERM or SIGINT stops a folder command after the item under way, which is
// taken out again: the archive keeps no entry that cannot be read, the disk no
// half-written file, and the tool exits with the cancelled code.
TEST_F(CheckAndSignalsTest, SignalsStopFolderCommandsCleanly) {
  const std::string big = RandomText(64 << 20, 11);
  mkdir(tool.Path("src").c_str(), 0755);
  WriteFile(tool.Path("src/a_small"), "first");
  WriteFile(tool.Path("src/m_big"), big);
  WriteFile(tool.Path("src/z_small"), "last");
  Expect(kOk, {"create", "full.sa", "--password-file", "pw"});
  Expect(kOk, {"add", "full.sa", "src", "--password-file", "pw"});

  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // add: signalled while the big file is being encrypted.
    const std::string archive = "add" + std::to_string(sig) + ".sa";
    Expect(kOk, {"create", archive, "--password-file", "pw"});
    const uint64_t empty = SizeOf(archive);
    {
      auto add = tool.Start({"add", archive, "src", "--password-file", "pw"});
      ASSERT_TRUE(WaitUntilLarger(archive, empty + (4 << 20)));
      add.Signal(sig);
      const Result r = add.Wait();
      EXPECT_EQ(r.exitCode, kCancelled) << r.err;
    }
    Expect(kOk, {"check", archive, "--password-file", "pw"});
    const Result ls = Expect(kOk, {"ls", archive, "src", "--password-file", "pw"});
    EXPECT_EQ(ls.out.find("z_small"), std::string::npos) << ls.out;
    // Either the big file was under way and is gone, or it was done before.
    if (ls.out.find("m_big") != std::string::npos) {
      EXPECT_EQ(Expect(kOk, {"cat", archive, "src/m_big", "--password-file", "pw"}).out, big);
    }

    // extract: signalled while the big file is being decrypted over an old
    // one, which it was to replace.
    const std::string out = "out" + std::to_string(sig);
    mkdir(tool.Path(out).c_str(), 0755);
    mkdir(tool.Path(out + "/src").c_str(), 0755);
    WriteFile(tool.Path(out + "/src/m_big"), "old");
    {
      auto extract = tool.Start(
          {"extract", "full.sa", "src", "--to", out, "--overwrite=all", "--password-file", "pw"});
      ASSERT_TRUE(WaitUntilWritingInto(extract.Pid(), out + "/src", 4 << 20));
      extract.Signal(sig);
      const Result r = extract.Wait();
      EXPECT_EQ(r.exitCode, kCancelled) << r.err;
    }
    EXPECT_FALSE(Exists(out + "/src/z_small"));
    EXPECT_EQ(ReadFile(tool.Path(out + "/src/m_big")), "old");
    EXPECT_EQ(Listing(out + "/src"), "a_small m_big ");
    EXPECT_EQ(ReadFile(tool.Path(out + "/src/a_small")), "first");
  }

  // Ctrl-C on a terminal as soon as the progress line shows. Many small files
  // follow the big one, so that the run cannot be over before the key is
  // read, however fast the machine.
  mkdir(tool.Path("tsrc").c_str(), 0755);
  WriteFile(tool.Path("tsrc/a_small"), "first");
  WriteFile(tool.Path("tsrc/m_big"), big);
  constexpr int kAfter = 4000;
  for (int i = 0; i < kAfter; ++i) WriteFile(tool.Path("tsrc/z_" + std::to_string(1000 + i)), "z");
  Expect(kOk, {"add", "full.sa", "tsrc", "--password-file", "pw"});
  const Result r = tool.RunOnTerminal(
      {"extract", "full.sa", "tsrc", "--to", "tty", "--password-file", "pw"},
      {{"Decrypt files", "\x03"}});
  EXPECT_EQ(r.exitCode, kCancelled) << r.out;
  EXPECT_FALSE(Exists("tty/tsrc/z_" + std::to_string(1000 + kAfter - 1)));
  if (Exists("tty/tsrc/m_big")) {
    EXPECT_EQ(ReadFile(tool.Path("tty/tsrc/m_big")), big);
  }
}

}  // namespace
}  // namespace ToolTest
