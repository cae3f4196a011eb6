// End-to-end tests of what a tree keeps through the tool: symbolic links as
// links, modification times and permission bits, for trees and single files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/ToolRunner.h"
#include "tests/support/TreeDescription.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0;

using TestSupport::Describe;
using TestSupport::Kept;

void SetTime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class KeptTreeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mask_ = umask(022);
    WriteFile(tool.Path("pw"), "pw\n");
  }
  void TearDown() override { umask(mask_); }

  Result Expect(int code, std::vector<std::string> args) {
    args.push_back("--password-file");
    args.push_back("pw");
    Result r = tool.Run(args);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }

  // A tree with links of every kind (to a file, to a folder, dangling, out of
  // the tree), an executable, a read-only file and a read-only folder, old
  // times and names with spaces. Times go on last, folders after their content.
  void MakeTree() {
    const auto in = [&](const std::string& p) { return tool.Path("tree/" + p); };
    std::filesystem::create_directories(in("docs"));
    std::filesystem::create_directories(in("old folder/sealed"));
    std::filesystem::create_directories(tool.Path("outside"));
    WriteFile(in("docs/read me.txt"), "spaces");
    WriteFile(in("docs/tool"), "#!/bin/sh\n");
    ASSERT_EQ(chmod(in("docs/tool").c_str(), 0755), 0);
    WriteFile(in("docs/frozen"), "read-only");
    ASSERT_EQ(chmod(in("docs/frozen").c_str(), 0444), 0);
    WriteFile(in("old folder/letter"), "1999");
    WriteFile(in("old folder/sealed/inside"), "kept");
    ASSERT_EQ(symlink("../docs/read me.txt", in("old folder/to file").c_str()), 0);
    ASSERT_EQ(symlink("docs", in("to-folder").c_str()), 0);
    ASSERT_EQ(symlink("missing", in("dangling").c_str()), 0);
    ASSERT_EQ(symlink(tool.Path("outside").c_str(), in("to-outside").c_str()), 0);
    SetTime(in("old folder/letter"), 915148800);      // 1999-01-01
    SetTime(in("old folder/sealed/inside"), 915148801);
    SetTime(in("old folder/to file"), 946684800);     // 2000-01-01
    SetTime(in("old folder/sealed"), 946684801);
    ASSERT_EQ(chmod(in("old folder/sealed").c_str(), 0555), 0);
    SetTime(in("old folder"), 978307200);             // 2001-01-01
    SetTime(in("to-folder"), 1000000000);
  }

  ToolRunner tool;
  mode_t mask_ = 0;
};

TEST_F(KeptTreeCliTest, PlainAddAndExtractKeepLinksTimesAndOwnerBitsItemByItem) {
  MakeTree();
  Expect(kOk, {"create", "a.sa"});
  // No terminal and no --on-error: links of every kind are no item errors.
  Expect(kOk, {"add", "a.sa", "tree"});
  const std::string ls = Expect(kOk, {"ls", "a.sa", "tree", "-R"}).out;
  for (const char* line : {"to-folder -> docs\n", "dangling -> missing\n",
                           "old folder/to file -> ../docs/read me.txt\n"}) {
    EXPECT_NE(ls.find(line), std::string::npos) << line << "\n" << ls;
  }
  const size_t link = ls.rfind('\n', ls.find("to-folder -> docs"));
  EXPECT_EQ(ls.substr(link == std::string::npos ? 0 : link + 1, 2), "l-") << ls;

  Expect(kOk, {"extract", "a.sa", "tree", "--to", "out"});
  std::map<std::string, Kept> expected = Describe(tool.Path("tree"));
  for (auto& [path, k] : expected) k.mode &= 0700;  // group and others get nothing
  const std::map<std::string, Kept> got = Describe(tool.Path("out/tree"));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.at("docs/tool").mode, 0700u);
  EXPECT_EQ(got.at("docs/frozen").mode, 0400u);
  EXPECT_EQ(got.at("old folder/sealed").mode, 0500u);
  EXPECT_EQ(got.at("old folder").modified, 978307200);
  EXPECT_EQ(got.at("to-outside").target, tool.Path("outside"));
  EXPECT_TRUE(Describe(tool.Path("outside")).empty());

  // --keep-permissions: the whole mode less the umask.
  Expect(kOk, {"extract", "a.sa", "tree", "--to", "all", "--keep-permissions"});
  const std::map<std::string, Kept> all = Describe(tool.Path("all/tree"));
  EXPECT_EQ(all.at("docs/tool").mode, 0755u);
  EXPECT_EQ(all.at("docs/frozen").mode, 0444u);
  EXPECT_EQ(all.at("docs").mode, 0755u);
  EXPECT_EQ(all.at("old folder/sealed").mode, 0555u);
  ASSERT_EQ(chmod(tool.Path("out/tree/old folder/sealed").c_str(), 0700), 0);
  ASSERT_EQ(chmod(tool.Path("all/tree/old folder/sealed").c_str(), 0700), 0);
  ASSERT_EQ(chmod(tool.Path("tree/old folder/sealed").c_str(), 0700), 0);
}

TEST_F(KeptTreeCliTest, FollowLinksStoresWhatLinksPointTo) {
  MakeTree();
  Expect(kOk, {"create", "a.sa"});
  Expect(kOk, {"add", "a.sa", "tree", "-L"});
  const std::string ls = Expect(kOk, {"ls", "a.sa", "tree", "-R"}).out;
  EXPECT_NE(ls.find("  to-folder/\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("  to-folder/tool\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("  old folder/to file\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("dangling -> missing\n"), std::string::npos) << ls;
  ASSERT_EQ(chmod(tool.Path("tree/old folder/sealed").c_str(), 0700), 0);
}

// A link's target comes from the archive: on a terminal its control
// characters are escaped like those of a name.
TEST_F(KeptTreeCliTest, LinkTargetsAreEscapedOnATerminal) {
  std::filesystem::create_directories(tool.Path("tree"));
  ASSERT_EQ(symlink("\x1b[2Jgone", tool.Path("tree/odd").c_str()), 0);
  Expect(kOk, {"create", "a.sa"});
  Expect(kOk, {"add", "a.sa", "tree"});
  EXPECT_NE(Expect(kOk, {"ls", "a.sa", "tree"}).out.find("odd -> \x1b[2Jgone\n"),
            std::string::npos);
  Result r = tool.RunOnTerminal({"ls", "a.sa", "tree", "--password-file", "pw"}, {});
  EXPECT_EQ(r.exitCode, kOk) << r.out;
  EXPECT_NE(r.out.find("odd -> \\033[2Jgone"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// A single file keeps its time and mode through add, put from a file, cp
// between archives and mv, the way cp -p and mv do.
TEST_F(KeptTreeCliTest, SingleFilesKeepTheirTimeAndMode) {
  WriteFile(tool.Path("script"), "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.Path("script").c_str(), 0750), 0);
  SetTime(tool.Path("script"), 978307200);
  WriteFile(tool.Path("notes"), "notes");
  SetTime(tool.Path("notes"), 946684800);
  Expect(kOk, {"create", "a.sa"});
  Expect(kOk, {"create", "b.sa"});
  Expect(kOk, {"add", "a.sa", "script"});
  Result put = tool.RunFromFile({"put", "a.sa", "notes", "--password-file", "pw"},
                                tool.Path("notes"));
  EXPECT_EQ(put.exitCode, kOk) << put.err;
  Expect(kOk, {"cp", "a.sa", "script", "b.sa"});
  Expect(kOk, {"mv", "a.sa", "script", "moved"});

  Expect(kOk, {"extract", "a.sa", "moved", "notes", "--to", "out"});
  Expect(kOk, {"extract", "b.sa", "script", "--to", "out"});
  const std::map<std::string, Kept> got = Describe(tool.Path("out"));
  EXPECT_EQ(got.at("moved"), (Kept{'f', "", 978307200, 0700}));
  EXPECT_EQ(got.at("script"), (Kept{'f', "", 978307200, 0700}));
  EXPECT_EQ(got.at("notes"), (Kept{'f', "", 946684800, 0600}));
}

// A file made inside the archive takes its folder's attribute word, and with
// it the folder's mode; that mode is not a file's and is not applied.
TEST_F(KeptTreeCliTest, FileMadeInsideTheArchiveDoesNotTakeItsFoldersMode) {
  std::filesystem::create_directories(tool.Path("tree/shared"));
  ASSERT_EQ(chmod(tool.Path("tree/shared").c_str(), 0755), 0);
  Expect(kOk, {"create", "a.sa"});
  Expect(kOk, {"add", "a.sa", "tree"});
  Result put = tool.Run({"put", "a.sa", "tree/shared/piped", "--password-file", "pw"}, "bytes");
  EXPECT_EQ(put.exitCode, kOk) << put.err;
  Expect(kOk, {"extract", "a.sa", "tree", "--to", "out"});
  Expect(kOk, {"extract", "a.sa", "tree/shared/piped", "--to", "single"});
  EXPECT_EQ(FileMode(tool.Path("out/tree/shared/piped")), 0600u);
  EXPECT_EQ(FileMode(tool.Path("single/piped")), 0600u);
  EXPECT_EQ(FileMode(tool.Path("out/tree/shared")), 0700u);
}

}  // namespace
}  // namespace ToolTest
