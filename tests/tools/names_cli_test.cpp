// Names on the command line: every name Linux allows goes into an archive and
// comes back with the same bytes, and names are printed so that they cannot
// play tricks on a terminal (while --json keeps them exact).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kError = 1;

struct OddName {
  const char* what;
  std::string name;
  std::string json;  // how --json writes the name (the archive's form, UTF-8)
};

// Names the archive cannot hold as they are, and names that only look odd.
const std::vector<OddName>& OddNames() {
  static const std::vector<OddName> names = {
      {"byte 0x80", "a\x80z", "a\xef\x82\x80z"},              // U+F080
      {"byte 0xFF", "\xff", "\xef\x83\xbf"},                  // U+F0FF
      {"Latin-1 text", "caf\xe9", "caf\xef\x83\xa9"},         // U+F0E9
      {"backslash", "back\\slash", "back\xef\x81\x9cslash"},  // U+F05C
      {"newline", "new\nline", "new\\nline"},
      {"escape sequence", "esc\x1b[31mred", "esc\\u001b[31mred"},
      // Valid UTF-8 holding private-use code points, two of them ones the
      // mapping uses (U+F0FF, U+F05C): they must not come back as 0xFF or '\'.
      {"private use", "pua\xef\x83\xbf\xef\x81\x9c\xee\x80\x80",
       "pua\xef\x83\xaf\xef\x82\x83\xef\x82\xbf\xef\x83\xaf\xef\x82\x81\xef\x82\x9c\xee\x80\x80"},
      {"plain", "plain.txt", "plain.txt"},
  };
  return names;
}

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80             ? 1
                       : (c & 0xE0) == 0xC0 ? 2
                       : (c & 0xF0) == 0xE0 ? 3
                       : (c & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    Expect(kOk, {"create", "a.sa", "--password-file", "pw"});
    ASSERT_EQ(mkdir(tool.Path("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tool.Path("src/sub").c_str(), 0755), 0);
    for (const OddName& n : OddNames()) {
      WriteFile(tool.Path("src/" + n.name), "file " + n.name);
      WriteFile(tool.Path("src/sub/" + n.name), "inner " + n.name);
    }
    ASSERT_EQ(mkdir(tool.Path("src/dir\xfe\\").c_str(), 0755), 0);
    WriteFile(tool.Path("src/dir\xfe\\/in"), "below an odd folder");
  }
  Result Expect(int code, const std::vector<std::string>& args, const std::string& in = {}) {
    Result r = tool.Run(args, in);
    EXPECT_EQ(r.exitCode, code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }

  ToolRunner tool;
};

TEST_F(NamesTest, FolderAddAndExtractGiveBackEveryNameByteForByte) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  Expect(kOk, {"extract", "a.sa", "src", "--to", "out", "--password-file", "pw"});
  for (const char* folder : {"src", "src/sub", "src/dir\xfe\\"}) {
    const std::set<std::string> before = Listing(tool.Path(folder));
    EXPECT_EQ(Listing(tool.Path(std::string("out/") + folder)), before) << folder;
    for (const std::string& name : before) {
      struct stat st;
      const std::string path = std::string(folder) + "/" + name;
      if (stat(tool.Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(ReadFile(tool.Path("out/" + path)), ReadFile(tool.Path(path))) << path;
      }
    }
  }
  // The whole archive as well, and the names have distinct entries.
  Expect(kOk, {"extract", "a.sa", "/", "--to", "whole", "--password-file", "pw"});
  EXPECT_EQ(Listing(tool.Path("whole/src")), Listing(tool.Path("src")));
  EXPECT_EQ(Listing(tool.Path("whole/src")).size(), OddNames().size() + 2);
}

TEST_F(NamesTest, SingleFilesKeepTheirNamesAndInnerPathsReachThem) {
  for (const OddName& n : OddNames()) {
    if (n.name.find('\\') != std::string::npos) continue;  // '\' separates typed inner paths
    SCOPED_TRACE(n.what);
    Expect(kOk, {"add", "a.sa", "src/" + n.name, "--to", "one", "--password-file", "pw"});
    EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "one/" + n.name, "--password-file", "pw"}).out,
              "file " + n.name);
    Expect(kOk, {"extract", "a.sa", "one/" + n.name, "--to", "single", "--password-file", "pw"});
    EXPECT_EQ(ReadFile(tool.Path("single/" + n.name)), "file " + n.name);
  }
  // A single file whose name holds '\' is one entry, not a folder and a file.
  Expect(kOk, {"add", "a.sa", "src/back\\slash", "--to", "one", "--password-file", "pw"});
  Expect(kOk, {"extract", "a.sa", "one", "--to", "tree", "--password-file", "pw"});
  EXPECT_EQ(ReadFile(tool.Path("tree/one/back\\slash")), "file back\\slash");
  EXPECT_EQ(Listing(tool.Path("tree/one")).size(), OddNames().size());
}

TEST_F(NamesTest, JsonKeepsExactNamesInTheArchivesForm) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  const Result r = Expect(kOk, {"ls", "a.sa", "src", "--json", "--password-file", "pw"});
  for (const OddName& n : OddNames()) {
    EXPECT_NE(r.out.find("\"name\": \"" + n.json + "\""), std::string::npos) << n.what << "\n"
                                                                             << r.out;
  }
  EXPECT_NE(r.out.find("\"path\": \"/src/dir\xef\x83\xbe\xef\x81\x9c\""), std::string::npos)
      << r.out;
  // Valid JSON text: UTF-8 throughout, no raw control character.
  for (size_t i = 0; i < r.out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(r.out[i]);
    ASSERT_TRUE(c >= 0x20 || c == '\n') << "raw control byte at " << i;
  }
  EXPECT_TRUE(IsUtf8(r.out));
}

TEST_F(NamesTest, LsWritesRawNamesToAPipeAndEscapesThemOnATerminal) {
  Expect(kOk, {"add", "a.sa", "src", "--password-file", "pw"});
  const Result piped = Expect(kOk, {"ls", "a.sa", "src", "--password-file", "pw"});
  for (const OddName& n : OddNames())
    EXPECT_NE(piped.out.find(n.name), std::string::npos) << n.what;

  const Result shown = tool.RunOnTerminal({"ls", "a.sa", "src", "--password-file", "pw"}, {});
  ASSERT_EQ(shown.exitCode, kOk) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\xff"), std::string::npos) << shown.out;
  for (const char* escaped : {"  esc\\033[31mred\r", "  new\\nline\r", "  \\377\r", "  a\\200z\r",
                              "  caf\\351\r", "  back\\\\slash\r", "  dir\\376\\\\/\r"}) {
    EXPECT_NE(shown.out.find(escaped), std::string::npos) << escaped << "\n" << shown.out;
  }
}

TEST_F(NamesTest, MessagesEscapeControlCharactersInNames) {
  const Result r =
      Expect(kError, {"add", "a.sa", "gone\x1b]0;title\a\n\xff", "--password-file", "pw"});
  EXPECT_NE(r.err.find("gone\\033]0;title\\a\\n\\377"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
}

// An item that fails is named, and with --on-error=ignore the others go in.
TEST_F(NamesTest, AFailingItemIsNamedAndTheOthersAreStored) {
  // A pipe is refused as an item of its own.
  ASSERT_EQ(mkfifo(tool.Path("src/sub/pipe\n\x1b").c_str(), 0600), 0);
  Result r = Expect(kError, {"add", "a.sa", "src", "--password-file", "pw"});
  EXPECT_NE(r.err.find("src/sub/pipe\\n\\033"), std::string::npos) << r.err;
  r = Expect(5,
             {"add", "a.sa", "src", "--to", "again", "--on-error=ignore", "--password-file", "pw"});
  EXPECT_NE(r.err.find("src/sub/pipe\\n\\033: Access denied to source file."), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(Expect(kOk, {"cat", "a.sa", "again/src/sub/\xff", "--password-file", "pw"}).out,
            "inner \xff");
}

}  // namespace
}  // namespace ToolTest
