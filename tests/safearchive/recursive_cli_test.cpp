// The tree forms of the safearchive command, run as a script would run them
// (its own process, no terminal): add and extract of folders, rm -r, mv of
// several items, cp between archives, shred, the --overwrite and --on-error
// policies and the exit code that reports skipped or ignored items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1, kUsage = 2, kAuthFailed = 3, kCancelled = 4, kPartial = 5;

class TreeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    WriteFile(tool.Path("pw2"), "battery staple\n");
    Expect(kOk, {"create", "a.sa", "--password-file", "pw"});
    for (const char* folder :
         {"src", "src/docs", "src/docs/old", "src/empty", "src/\xd0\xb4\xd0\xbe\xd0\xba"}) {
      mkdir(tool.Path(folder).c_str(), 0755);
    }
    WriteFile(tool.Path("src/top.txt"), "top");
    WriteFile(tool.Path("src/docs/report.txt"), RandomText(100000, 1));
    WriteFile(tool.Path("src/docs/old/notes.txt"), "notes");
    WriteFile(tool.Path("src/\xd0\xb4\xd0\xbe\xd0\xba/\xe6\x97\xa5.txt"), "utf-8 names");
  }
  Result Expect(int code, const std::vector<std::string>& args, const std::string& in = {}) {
    Result r = tool.Run(args, in);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  bool Same(const std::string& a, const std::string& b) {
    return system(("diff -r '" + tool.Path(a) + "' '" + tool.Path(b) + "' >/dev/null").c_str()) ==
           0;
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat(tool.Path(name).c_str(), &st) == 0;
  }

  ToolRunner tool;
};

TEST_F(TreeCliTest, FolderRoundTripAndWholeArchiveExtract) {
  Expect(kOk, {"add", "a.sa", "src", "--to", "backup", "--password-file", "pw"});
  const Result ls = Expect(kOk, {"ls", "a.sa", "backup/src", "-R", "--password-file", "pw"});
  EXPECT_NE(ls.out.find("docs/old/notes.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("empty/"), std::string::npos) << ls.out;
  Expect(kOk, {"extract", "a.sa", "backup/src", "--to", "out", "--password-file", "pw"});
  EXPECT_TRUE(Same("src", "out/src"));
  Expect(kOk, {"extract", "a.sa", "/", "--to", "whole", "--password-file", "pw"});
  EXPECT_TRUE(Same("src", "whole/backup/src"));
}

TEST_F(TreeCliTest, ConflictsFollowTheOverwriteOption) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  WriteFile(tool.Path("src/top.txt"), "changed");
  // Nobody to ask: the first conflict ends the command with its message.
  Result r = Expect(kError, {"add", "a.sa", "src", "--password-file", "pw"});
  EXPECT_NE(r.err.find("The file exists already."), std::string::npos) << r.err;
  r = Expect(kPartial, {"add", "a.sa", "src", "--overwrite=skip", "--password-file", "pw"});
  EXPECT_NE(r.err.find("4 items were skipped"), std::string::npos) << r.err;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/top.txt", "--password-file", "pw"}).out, "top");
  Expect(kOk, {"add", "a.sa", "src", "--overwrite=all", "--password-file", "pw"});
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/top.txt", "--password-file", "pw"}).out, "changed");

  // The same on the way out.
  Expect(kOk, {"extract", "a.sa", "src", "--to", "out", "--password-file", "pw"});
  WriteFile(tool.Path("out/src/top.txt"), "local edit");
  Expect(kError, {"extract", "a.sa", "src", "--to", "out", "--password-file", "pw"});
  Expect(kPartial,
         {"extract", "a.sa", "src", "--to", "out", "--overwrite=skip", "--password-file", "pw"});
  EXPECT_EQ(ReadFile(tool.Path("out/src/top.txt")), "local edit");
  Expect(kUsage, {"add", "a.sa", "src", "--on-error=maybe", "--password-file", "pw"});
}

TEST_F(TreeCliTest, FailingItemsFollowTheOnErrorOption) {
  // A pipe cannot be encrypted: it is refused as that item's error.
  ASSERT_EQ(mkfifo(tool.Path("src/docs/pipe").c_str(), 0600), 0);
  Result r = Expect(kError, {"add", "a.sa", "src", "--verbose", "--password-file", "pw"});
  EXPECT_NE(r.err.find("Access denied to source file."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not-regular-file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("src/docs/pipe is not a regular file or folder and is not read."),
            std::string::npos)
      << r.err;
  r = Expect(kPartial,
             {"add", "a.sa", "src", "--to", "again", "--on-error=ignore", "--password-file", "pw"});
  EXPECT_NE(r.err.find("1 item was skipped"), std::string::npos) << r.err;
  EXPECT_EQ(
      Expect(kOk, {"cat", "a.sa", "again/src/docs/old/notes.txt", "--password-file", "pw"}).out,
      "notes");
}

// The case that was reported: with "src -> ../elsewhere" planted in the
// target folder, extracting src wrote the decrypted files into elsewhere. A
// link at any component of the path (the first, a middle one, the last) is
// now that item's error, named, and nothing reaches where it points.
TEST_F(TreeCliTest, ExtractDoesNotWriteThroughLinksInTheTargetFolder) {
  mkdir(tool.Path("t").c_str(), 0755);
  mkdir(tool.Path("t/a").c_str(), 0755);
  WriteFile(tool.Path("t/a/b.txt"), "secret");
  Expect(kOk, {"add", "a.sa", "t", "--password-file", "pw"});
  const struct {
    const char* where;
    std::vector<std::string> folders;  // made below the target first
    std::string link, to;              // the link below the target, and its content
  } cases[] = {
      {"first", {}, "t", "../elsewhere-first"},
      {"middle", {"t"}, "t/a", "../../elsewhere-middle"},
      {"last", {"t", "t/a"}, "t/a/b.txt", "../../../elsewhere-last/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string out = std::string("out-") + c.where;
    const std::string elsewhere = std::string("elsewhere-") + c.where;
    mkdir(tool.Path(out).c_str(), 0755);
    mkdir(tool.Path(elsewhere).c_str(), 0755);
    for (const std::string& f : c.folders) mkdir(tool.Path(out + "/" + f).c_str(), 0755);
    ASSERT_EQ(symlink(c.to.c_str(), tool.Path(out + "/" + c.link).c_str()), 0);
    Expect(kPartial, {"extract", "a.sa", "t", "--to", out, "--on-error=ignore",
                      "--overwrite=all", "--password-file", "pw"});
    EXPECT_TRUE(std::filesystem::is_empty(tool.Path(elsewhere)));
    // Stopping at the first failure shows it: the link, named.
    const Result r = Expect(kError, {"extract", "a.sa", "t", "--to", out, "--overwrite=all",
                                     "--password-file", "pw"});
    EXPECT_NE(r.err.find(out + "/" + c.link + " is a symbolic link and is not followed."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tool.Path(elsewhere)));
  }
}

// Adding a tree that holds the archive itself: the archive's file is that
// item's error, named, and everything else is stored.
TEST_F(TreeCliTest, AddSkipsTheArchiveFileInsideTheTree) {
  Expect(kOk, {"create", "src/vault.sa", "--password-file", "pw"});
  const Result r = Expect(kError, {"add", "src/vault.sa", "src", "--to", "stopped",
                                   "--password-file", "pw"});
  EXPECT_NE(r.err.find("src/vault.sa is the archive file itself and cannot be stored in it."),
            std::string::npos)
      << r.err;
  Expect(kPartial, {"add", "src/vault.sa", "src", "--on-error=ignore", "--password-file", "pw"});
  EXPECT_EQ(Expect(kOk, {"cat", "src/vault.sa", "src/top.txt", "--password-file", "pw"}).out,
            "top");
  const Result ls = Expect(kOk, {"ls", "src/vault.sa", "src", "--password-file", "pw"});
  EXPECT_EQ(ls.out.find("vault.sa"), std::string::npos) << ls.out;
}

TEST_F(TreeCliTest, RemoveMoveAndCopyTrees) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  Expect(kError, {"rm", "a.sa", "src/docs", "--password-file", "pw"});
  Expect(kOk, {"rm", "-r", "a.sa", "src/docs", "--password-file", "pw"});
  Expect(kUsage, {"rm", "-r", "a.sa", "/", "--password-file", "pw"});
  Result ls = Expect(kOk, {"ls", "a.sa", "src", "--password-file", "pw"});
  EXPECT_EQ(ls.out.find("docs"), std::string::npos) << ls.out;

  Expect(kOk, {"mv", "a.sa", "src/top.txt", "src/empty", "moved", "--password-file", "pw"});
  ls = Expect(kOk, {"ls", "a.sa", "moved", "--password-file", "pw"});
  EXPECT_NE(ls.out.find("top.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("empty/"), std::string::npos) << ls.out;

  Expect(kOk, {"create", "b.sa", "--password-file", "pw2"});
  Expect(kOk, {"cp", "a.sa", "moved", "src/\xd0\xb4\xd0\xbe\xd0\xba", "b.sa", "--to", "in",
               "--password-file", "pw", "--to-password-file", "pw2"});
  EXPECT_EQ(Expect(kOk, {"cat", "b.sa", "in/\xd0\xb4\xd0\xbe\xd0\xba/\xe6\x97\xa5.txt",
                         "--password-file", "pw2"})
                .out,
            "utf-8 names");
  EXPECT_EQ(Expect(kOk, {"cat", "b.sa", "in/moved/top.txt", "--password-file", "pw2"}).out, "top");
  // The target opens with the source's credentials unless told otherwise.
  Expect(kAuthFailed, {"cp", "a.sa", "moved", "b.sa", "--password-file", "pw"});
}

TEST_F(TreeCliTest, ShredAsksOrNeedsYesAndLeavesLinkTargets) {
  WriteFile(tool.Path("outside.txt"), "keep me");
  ASSERT_EQ(symlink(tool.Path("outside.txt").c_str(), tool.Path("src/docs/link").c_str()), 0);
  Expect(kUsage, {"shred", "src"});
  EXPECT_TRUE(Exists("src/top.txt"));
  Expect(kUsage, {"shred", "."});
  Expect(kOk, {"shred", "src", "--yes"});
  EXPECT_FALSE(Exists("src"));
  EXPECT_EQ(ReadFile(tool.Path("outside.txt")), "keep me");
  Expect(kError, {"shred", "missing", "--yes"});
}

TEST_F(TreeCliTest, QuestionsOnATerminalAreAnsweredByKey) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  WriteFile(tool.Path("src/top.txt"), "changed");
  // Skip all: every later conflict is skipped without another question.
  Result r = tool.RunOnTerminal({"add", "a.sa", "src", "--password-file", "pw"},
                                {{"S[k]ip all, [C]ancel? ", "k"}});
  EXPECT_EQ(r.exitCode, kPartial) << r.out;
  EXPECT_NE(r.out.find("File exists. Overwrite?"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 items were skipped"), std::string::npos) << r.out;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/top.txt", "--password-file", "pw"}).out, "top");
  // Ctrl-C at the question cancels the run.
  r = tool.RunOnTerminal({"add", "a.sa", "src", "--password-file", "pw"},
                         {{"[C]ancel? ", "\x03"}});
  EXPECT_EQ(r.exitCode, kCancelled) << r.out;
  // Overwrite all answers the first question for the rest.
  r = tool.RunOnTerminal({"add", "a.sa", "src", "--password-file", "pw"}, {{"[C]ancel? ", "v"}});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "src/top.txt", "--password-file", "pw"}).out, "changed");
}

TEST_F(TreeCliTest, HelpNamesTheTreeCommandsAndTheirExitCode) {
  const Result r = Expect(kOk, {"--help"});
  for (const char* name : {"cp", "shred"}) {
    EXPECT_NE(r.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(r.out.find("5  done, but some items were skipped"), std::string::npos);
  EXPECT_NE(Expect(kOk, {"add", "--help"}).out.find("--on-error"), std::string::npos);
  EXPECT_NE(Expect(kOk, {"rm", "--help"}).out.find("--recursive"), std::string::npos);
}

}  // namespace
}  // namespace ToolTest
