// End-to-end tests of the safearchive command: each runs the real executable
// in a private home folder, as a user or a script would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <regex>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1, kUsage = 2, kAuthFailed = 3, kCancelled = 4;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    WriteFile(tool.Path("wrong"), "battery staple\n");
  }
  // Runs and expects the exit code, showing the output when it differs.
  Result Expect(int code, const std::vector<std::string>& args, const std::string& in = {}) {
    Result r = tool.Run(args, in);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  void CreateWithPassword(const std::string& archive) {
    Expect(kOk, {"create", archive, "--password-file", "pw"});
  }
  // keygen with a small key: returns the key id it printed.
  std::string Keygen(const std::string& name) {
    Result r = Expect(kOk, {"keygen", "--output", name, "--bits", "1024"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("key id: +([0-9a-f]{32})"))) << r.out;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  ToolRunner tool;
};

TEST_F(CliTest, HelpListsCommandsAndExitCodesAndUsageErrorsExitTwo) {
  Result r = Expect(kOk, {"--help"});
  for (const char* name : {"create", "info", "ls", "add", "extract", "cat", "put", "mkdir", "rm",
                           "rmdir", "mv", "chattr", "passwd", "keys", "keygen"}) {
    EXPECT_NE(r.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    Result help = Expect(kOk, {name, "--help"});
    EXPECT_NE(help.out.find(std::string("Usage: safearchive ") + name), std::string::npos);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  }
  EXPECT_NE(r.out.find("3  authentication failed"), std::string::npos);
  EXPECT_NE(r.out.find("4  cancelled"), std::string::npos);
  Expect(kUsage, {});
  Expect(kUsage, {"frobnicate"});
  Expect(kUsage, {"ls", "a.sa", "--no-such-option"});
  Expect(kUsage, {"create"});
  Expect(kUsage, {"create", "x.sa", "--cipher", "rot13", "--password-file", "pw"});
  Expect(kUsage, {"ls", "a.sa", "../etc", "--password-file", "pw"});
}

TEST_F(CliTest, PasswordRoundTripThroughEveryFileCommand) {
  CreateWithPassword("a.sa");
  Result info = Expect(kOk, {"info", "a.sa"});
  EXPECT_NE(info.out.find("AES-256"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("password: yes"), std::string::npos);

  const std::string one = RandomText(3 << 20, 1), two = RandomText(777, 2);
  WriteFile(tool.Path("one.bin"), one);
  WriteFile(tool.Path("two.txt"), two);
  Expect(kOk, {"add", "a.sa", "one.bin", "--password-file", "pw"});
  Expect(kOk, {"add", "a.sa", "two.txt", "--to", "docs/sub", "--password-file", "pw"});
  Expect(kOk, {"put", "a.sa", "docs\\from-stdin", "--password-file", "pw"}, "piped bytes");

  Result ls = Expect(kOk, {"ls", "a.sa", "-R", "--password-file", "pw"});
  for (const char* shown : {"one.bin", "docs/", "docs/sub/", "docs/sub/two.txt", "docs/from-stdin"})
    EXPECT_NE(ls.out.find(shown), std::string::npos) << shown << "\n" << ls.out;
  Result json = Expect(kOk, {"ls", "a.sa", "docs", "--json", "--password-file", "pw"});
  EXPECT_NE(json.out.find("\"path\": \"/docs/from-stdin\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"size\": 11"), std::string::npos) << json.out;

  Expect(kOk, {"extract", "a.sa", "one.bin", "/docs/sub/two.txt", "--to", "out",
               "--password-file", "pw"});
  EXPECT_EQ(ReadFile(tool.Path("out/one.bin")), one);
  EXPECT_EQ(ReadFile(tool.Path("out/two.txt")), two);
  EXPECT_EQ(FileMode(tool.Path("out/one.bin")), 0600u);
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "docs/from-stdin", "--password-file", "pw"}).out,
            "piped bytes");

  Expect(kOk, {"mkdir", "a.sa", "x/y/z", "-p", "--password-file", "pw"});
  Expect(kError, {"mkdir", "a.sa", "q/r", "--password-file", "pw"});  // no parent
  Expect(kOk, {"mv", "a.sa", "one.bin", "x/y", "--password-file", "pw"});        // into folder
  Expect(kOk, {"mv", "a.sa", "x/y/one.bin", "x/renamed", "--password-file", "pw"});  // new path
  Expect(kOk, {"chattr", "a.sa", "+r", "x/renamed", "--password-file", "pw"});
  Result ro = Expect(kError, {"rm", "a.sa", "x/renamed", "--password-file", "pw"});
  EXPECT_NE(ro.err.find("File or directory is read only."), std::string::npos) << ro.err;
  EXPECT_NE(ro.err.find("0xE7580064"), std::string::npos) << ro.err;
  Expect(kOk, {"chattr", "a.sa", "-r", "x/renamed", "--password-file", "pw"});
  Expect(kOk, {"rm", "a.sa", "x/renamed", "--password-file", "pw"});
  Result notEmpty = Expect(kError, {"rmdir", "a.sa", "x/y", "x", "--password-file", "pw"});
  EXPECT_NE(notEmpty.err.find("not empty"), std::string::npos) << notEmpty.err;
  Expect(kOk, {"rmdir", "a.sa", "x/y/z", "x/y", "x", "--password-file", "pw"});
  ls = Expect(kOk, {"ls", "a.sa", "--password-file", "pw"});
  EXPECT_EQ(ls.out.find("x/"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("one.bin"), std::string::npos) << ls.out;
}

TEST_F(CliTest, WrongPasswordFailsWithTheAuthenticationCodeAndChangesNothing) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "content");
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  const std::string before = ReadFile(tool.Path("a.sa"));
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ls", "a.sa", "--password-file", "wrong"},
           {"add", "a.sa", "pw", "--password-file", "wrong"},
           {"rm", "a.sa", "f", "--password-file", "wrong"},
           {"passwd", "a.sa", "--remove", "--password-file", "wrong"},
           {"ls", "a.sa"},  // no password at all and no terminal to ask on
       }) {
    Result r = Expect(kAuthFailed, cmd);
    EXPECT_NE(r.err.find("Authentication failed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(tool.Path("a.sa")), before);
}

TEST_F(CliTest, PasswordFromADescriptor) {
  tool.Run({"create", "a.sa", "--password-fd", "0"}, "from fd\n");
  EXPECT_EQ(tool.Run({"ls", "a.sa", "--password-fd", "0"}, "from fd\n").exitCode, kOk);
  EXPECT_EQ(tool.Run({"ls", "a.sa", "--password-fd", "0"}, "other\n").exitCode, kAuthFailed);
  // An empty password would mean "use the keys": it is refused.
  EXPECT_EQ(tool.Run({"ls", "a.sa", "--password-fd", "0"}, "\n").exitCode, kError);
}

TEST_F(CliTest, IdentitiesOpenArchivesCreatedForTheirRecipients) {
  const std::string alice = Keygen("alice");
  const std::string bob = Keygen("bob");
  EXPECT_EQ(FileMode(tool.Path("alice")), 0600u);
  EXPECT_NE(alice, bob);
  Expect(kOk, {"create", "a.sa", "--recipient", "alice.pub"});
  Result info = Expect(kOk, {"info", "a.sa"});
  EXPECT_NE(info.out.find("password: no"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(alice), std::string::npos) << info.out;

  WriteFile(tool.Path("f"), "for alice");
  Expect(kOk, {"add", "a.sa", "f", "--identity", "alice"});
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "-i", "alice"}).out, "for alice");
  Expect(kAuthFailed, {"cat", "a.sa", "f", "--identity", "bob"});
  Expect(kAuthFailed, {"cat", "a.sa", "f", "--password-file", "pw"});
  // A public key is no identity.
  Expect(kError, {"cat", "a.sa", "f", "--identity", "alice.pub"});

  // keys: add bob, then remove alice.
  Expect(kOk, {"keys", "a.sa", "add", "--recipient", "bob.pub", "--identity", "alice"});
  Result list = Expect(kOk, {"keys", "a.sa", "list"});
  EXPECT_NE(list.out.find(alice), std::string::npos);
  EXPECT_NE(list.out.find(bob), std::string::npos);
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--identity", "bob"}).out, "for alice");
  Expect(kOk, {"keys", "a.sa", "remove", alice, "--identity", "bob"});
  Expect(kAuthFailed, {"ls", "a.sa", "--identity", "alice"});
  // The last key of an archive without a password stays unless forced.
  Result last = Expect(kError, {"keys", "a.sa", "remove", bob, "--identity", "bob"});
  EXPECT_NE(last.err.find("nobody could open it"), std::string::npos) << last.err;
  Expect(kError, {"keys", "a.sa", "remove", "0123", "--identity", "bob"});  // no such key
  Expect(kOk, {"ls", "a.sa", "--identity", "bob"});
}

TEST_F(CliTest, PasswdSetsChangesAndRemovesThePassword) {
  Keygen("k");
  Expect(kOk, {"create", "a.sa", "--recipient", "k.pub"});
  Expect(kOk, {"passwd", "a.sa", "--identity", "k", "--new-password-file", "pw"});
  Expect(kOk, {"ls", "a.sa", "--password-file", "pw"});
  Expect(kOk, {"passwd", "a.sa", "--password-file", "pw", "--new-password-file", "wrong"});
  Expect(kAuthFailed, {"ls", "a.sa", "--password-file", "pw"});
  Expect(kOk, {"ls", "a.sa", "--password-file", "wrong"});
  Expect(kOk, {"passwd", "a.sa", "--remove", "--password-file", "wrong"});
  EXPECT_NE(Expect(kOk, {"info", "a.sa"}).out.find("password: no"), std::string::npos);
  Expect(kOk, {"ls", "a.sa", "--identity", "k"});

  // Without keys the password is the only way in: it cannot be removed.
  CreateWithPassword("b.sa");
  Expect(kError, {"passwd", "b.sa", "--remove", "--password-file", "pw"});
  Expect(kOk, {"ls", "b.sa", "--password-file", "pw"});
}

TEST_F(CliTest, ExistingTargetsFollowTheOverwriteOption) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "first");
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  WriteFile(tool.Path("f"), "second");
  Result r = Expect(kError, {"add", "a.sa", "f", "--password-file", "pw"});
  EXPECT_NE(r.err.find("File on disk or in archive exist already."), std::string::npos) << r.err;
  Expect(kOk, {"add", "a.sa", "f", "--overwrite=skip", "--password-file", "pw"});
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "first");
  Expect(kOk, {"add", "a.sa", "f", "--overwrite=all", "--password-file", "pw"});
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "second");

  ASSERT_EQ(mkdir(tool.Path("out").c_str(), 0700), 0);
  WriteFile(tool.Path("out/f"), "mine");
  r = Expect(kError, {"extract", "a.sa", "f", "--to", "out", "--password-file", "pw"});
  EXPECT_NE(r.err.find("Target file cannot be opened for write."), std::string::npos) << r.err;
  Expect(kOk, {"extract", "a.sa", "f", "--to", "out", "--overwrite", "skip", "--password-file", "pw"});
  EXPECT_EQ(ReadFile(tool.Path("out/f")), "mine");
  Expect(kOk, {"extract", "a.sa", "f", "--to", "out", "--overwrite=all", "--password-file", "pw"});
  EXPECT_EQ(ReadFile(tool.Path("out/f")), "second");
  Expect(kUsage, {"add", "a.sa", "f", "--overwrite=maybe", "--password-file", "pw"});
}

// A link at the target of a single-file extract is refused, with or without
// leave to overwrite: the file it points to keeps its content and its mode
// (here one that others may read, which the plain text must never get).
TEST_F(CliTest, ExtractRefusesALinkAtTheTarget) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "plain text");
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  ASSERT_EQ(mkdir(tool.Path("out").c_str(), 0700), 0);
  WriteFile(tool.Path("victim"), "victim");
  ASSERT_EQ(chmod(tool.Path("victim").c_str(), 0644), 0);
  ASSERT_EQ(symlink("../victim", tool.Path("out/f").c_str()), 0);
  for (const char* overwrite : {"--overwrite=all", "--overwrite=ask"}) {
    const Result r =
        Expect(kError, {"extract", "a.sa", "f", "--to", "out", overwrite, "--password-file", "pw"});
    EXPECT_NE(r.err.find("out/f is a symbolic link and is not followed."), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(tool.Path("victim")), "victim");
    EXPECT_EQ(FileMode(tool.Path("victim")), 0644u);
  }
}

// Overwriting a file on extract keeps the old file until the new one is
// complete: content that turns out damaged at its very end (after everything
// else was written) leaves the old file as it was, and nothing beside it.
TEST_F(CliTest, FailedOverwritingExtractKeepsTheOldFile) {
  CreateWithPassword("a.sa");
  // 3 MiB + 1960 bytes: with the 32-byte vector, the 6-byte check value and
  // two bytes of padding the stream's last block holds 2008 bytes.
  const std::string content = RandomText((3 << 20) + 1960, 3);
  WriteFile(tool.Path("f"), content);
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  // Find that block: 2008 bytes that end with a non-zero one among the last 16,
  // then zeros. Changing the last byte of the cipher block before the final
  // one changes the padding that decryption checks last.
  std::string archive = ReadFile(tool.Path("a.sa"));
  std::vector<size_t> found;
  for (size_t b = 0; b + 4096 <= archive.size(); b += 4096) {
    const size_t end = archive.find_last_not_of('\0', b + 4095);
    if (end != std::string::npos && end >= b + 1992 && end < b + 2008) found.push_back(b);
  }
  ASSERT_EQ(found.size(), 1u);
  archive[found[0] + 1991] ^= 0x5A;
  WriteFile(tool.Path("a.sa"), archive);

  ASSERT_EQ(mkdir(tool.Path("out").c_str(), 0700), 0);
  WriteFile(tool.Path("out/f"), "the only other copy");
  Expect(kError, {"extract", "a.sa", "f", "--to", "out", "--overwrite=all", "--password-file",
                  "pw"});
  EXPECT_EQ(ReadFile(tool.Path("out/f")), "the only other copy");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tool.Path("out")), {}), 1);
}

// add of the archive into itself ("add vault.sa *" in its folder) is refused
// at once and names the file; the archive stays readable, and other files of
// the same command are stored.
TEST_F(CliTest, AddRefusesTheArchiveItself) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "content");
  ASSERT_EQ(link(tool.Path("a.sa").c_str(), tool.Path("hard").c_str()), 0);
  for (const char* self : {"a.sa", "hard"}) {
    Result r = tool.Start({"add", "a.sa", "f", self, "--overwrite=all", "--password-file", "pw"})
                   .WaitAtMost(60);
    EXPECT_EQ(r.exitCode, kError) << r.err;
    EXPECT_NE(r.err.find(std::string(self) + " is the archive file itself"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "content");
  const Result ls = Expect(kOk, {"ls", "a.sa", "--password-file", "pw"});
  EXPECT_EQ(ls.out.find("a.sa"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("hard"), std::string::npos) << ls.out;
}

// Only regular files are read: a pipe (which would wait for a writer forever)
// or a device is refused with its name.
TEST_F(CliTest, AddRefusesPipesAndDevices) {
  CreateWithPassword("a.sa");
  ASSERT_EQ(mkfifo(tool.Path("fifo").c_str(), 0600), 0);
  for (const std::string& source : {std::string("fifo"), std::string("/dev/null")}) {
    Result r = tool.Start({"add", "a.sa", source, "--password-file", "pw"}).WaitAtMost(60);
    EXPECT_EQ(r.exitCode, kError) << source << "\n" << r.err;
    EXPECT_NE(r.err.find(source + " is not a regular file"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Expect(kOk, {"ls", "a.sa", "--password-file", "pw"}).out, "");
}

// One writer per archive: a second process that will not wait (--wait=0) gets
// a clear "in use" error naming the holder, and the first one's work is intact.
TEST_F(CliTest, SecondWriterIsRefusedWhileTheFirstHoldsTheArchive) {
  CreateWithPassword("a.sa");
  auto first = tool.Start({"put", "a.sa", "streamed", "--password-file", "pw"});
  const std::string part1 = RandomText(1 << 20, 5), part2 = RandomText(12345, 6);
  // More than a pipe holds: when Write returns, the first process is inside its
  // copy with the archive open, waiting for more.
  first.Write(part1);
  WriteFile(tool.Path("f"), "other");
  Result second = Expect(kError, {"add", "a.sa", "f", "--wait=0", "--password-file", "pw"});
  EXPECT_NE(second.err.find("The archive a.sa is in use by process " +
                            std::to_string(first.Pid()) + " (safearchive)."),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("waiting"), std::string::npos) << second.err;
  // Reading the header needs no writer's place.
  EXPECT_NE(Expect(kOk, {"info", "a.sa"}).out.find("AES-256"), std::string::npos);
  first.Write(part2);
  Result done = first.Wait();
  EXPECT_EQ(done.exitCode, kOk) << done.err;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "streamed", "--password-file", "pw"}).out, part1 + part2);
}

TEST_F(CliTest, InterruptedPutLeavesNoEntryAndExitsWithTheCancelCode) {
  CreateWithPassword("a.sa");
  auto put = tool.Start({"put", "a.sa", "partial", "--password-file", "pw"});
  // More than a pipe holds: when Write returns, the put is inside its copy.
  put.Write(RandomText(2 << 20, 9));
  put.Signal(SIGINT);
  put.Write("more");  // wakes the blocked read, which then sees the request to stop
  Result r = put.Wait();
  EXPECT_EQ(r.exitCode, kCancelled) << r.err;
  Result ls = Expect(kOk, {"ls", "a.sa", "--password-file", "pw"});
  EXPECT_EQ(ls.out.find("partial"), std::string::npos) << ls.out;
}

TEST_F(CliTest, PlainArchivesNeedNoCredentialsAndCreateRefusesToReplace) {
  Expect(kOk, {"create", "p.sa", "--cipher", "plain"});
  EXPECT_NE(Expect(kOk, {"info", "p.sa", "--json"}).out.find("\"cipherNumber\": 0"),
            std::string::npos);
  WriteFile(tool.Path("f"), "plain text");
  Expect(kOk, {"add", "p.sa", "f"});
  EXPECT_EQ(Expect(kOk, {"cat", "p.sa", "f"}).out, "plain text");
  Expect(kUsage, {"create", "p.sa", "--cipher", "plain"});  // exists
  Expect(kUsage, {"create", "q.sa", "--cipher", "plain", "--password-file", "pw"});
  Expect(kOk, {"create", "p.sa", "--force", "--cipher", "aes128", "--password-file", "pw"});
  EXPECT_NE(Expect(kOk, {"info", "p.sa"}).out.find("AES-128"), std::string::npos);
  // Without a terminal, a password must come from a file or descriptor.
  Expect(kUsage, {"create", "r.sa"});
}

TEST_F(CliTest, ErrorsShowEveryLayerWithItsCode) {
  Result r = Expect(kError, {"info", "missing.sa"});
  EXPECT_NE(r.err.find("Archive file does not exist."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0xE7580064"), std::string::npos) << r.err;
  WriteFile(tool.Path("junk.sa"), RandomText(5000, 3));
  r = Expect(kError, {"ls", "junk.sa", "--password-file", "pw"});
  EXPECT_NE(r.err.find("0xE7580064"), std::string::npos) << r.err;
}

// On a terminal the tool asks: the password without echo, the overwrite
// question, and Ctrl-C at a question cancels.
TEST_F(CliTest, PasswordIsAskedOnTheTerminalWithoutEcho) {
  Result r = tool.RunOnTerminal({"create", "a.sa"}, {{"New password for a.sa: ", "hunter2\n"},
                                                     {"Repeat the password: ", "hunter3\n"},
                                                     {"differ", ""},
                                                     {"New password for a.sa: ", "hunter2\n"},
                                                     {"Repeat the password: ", "hunter2\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out << r.err;
  EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;  // never echoed
  WriteFile(tool.Path("f"), "on a terminal");
  r = tool.RunOnTerminal({"add", "a.sa", "f"}, {{"Password for a.sa: ", "hunter2\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  r = tool.RunOnTerminal({"cat", "a.sa", "f"}, {{"Password for a.sa: ", "wrong\n"}});
  EXPECT_EQ(r.exitCode, kAuthFailed) << r.out;
  r = tool.RunOnTerminal({"cat", "a.sa", "f"}, {{"Password for a.sa: ", "hunter2\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_NE(r.out.find("on a terminal"), std::string::npos) << r.out;
}

// A password asked again (an empty one) leaves the terminal as it found it:
// the answer to the question after it is echoed as typed.
TEST_F(CliTest, TerminalEchoesAgainAfterThePasswordWasAskedTwice) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "old");
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  const Result r = tool.RunOnTerminal({"add", "a.sa", "f"},
                                      {{"Password for a.sa: ", "\n"},
                                       {"must not be empty", ""},
                                       {"Password for a.sa: ", "correct horse\n"},
                                       {"[q]uit: ", "n\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_EQ(r.out.find("correct horse"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[q]uit: n"), std::string::npos) << r.out;
}

TEST_F(CliTest, CtrlCAtThePasswordPromptCancels) {
  CreateWithPassword("a.sa");
  Result r = tool.RunOnTerminal({"ls", "a.sa"}, {{"Password for a.sa: ", "\x03"}});
  EXPECT_EQ(r.exitCode, kCancelled) << r.out;
}

TEST_F(CliTest, OverwriteQuestionOnTheTerminal) {
  CreateWithPassword("a.sa");
  WriteFile(tool.Path("f"), "old");
  Expect(kOk, {"add", "a.sa", "f", "--password-file", "pw"});
  WriteFile(tool.Path("f"), "new");
  const std::string question = "/f exists. Overwrite?";
  Result r = tool.RunOnTerminal({"add", "a.sa", "f", "--password-file", "pw"}, {{question, "n\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_NE(r.out.find("skipped /f"), std::string::npos) << r.out;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "old");
  r = tool.RunOnTerminal({"add", "a.sa", "f", "--password-file", "pw"}, {{question, "q\n"}});
  EXPECT_EQ(r.exitCode, kCancelled) << r.out;
  r = tool.RunOnTerminal({"add", "a.sa", "f", "--password-file", "pw"}, {{question, "y\n"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "f", "--password-file", "pw"}).out, "new");
}

}  // namespace
}  // namespace ToolTest
