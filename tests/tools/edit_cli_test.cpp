// `safearchive edit` with editors that save in each of the usual ways: the
// archive holds the last save afterwards, and nothing of the plain text is
// left in the working folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

// One way an editor may save, run as a shell script in place of a real editor.
struct EditorStyle {
  const char* name;  // the test's name
  const char* what;
  const char* script;  // sh; $1 is the working copy
};

// Every script leaves "last save" as the final content. InPlace writes twice with a pause,
// RenameOver moves a new file over the copy, KeptOpen writes in two parts with one descriptor held
// open, and SaveAndQuit writes once and exits.
const EditorStyle kStyles[] = {
    {"InPlace", "rewrites in place", "printf 'first save' > \"$1\"\nsleep 0.3\nprintf 'last save' > \"$1\"\n"},
    {"RenameOver", "writes a new file and renames it over the copy",
     "printf 'swap' > \"$1.swp\"\nprintf 'last save' > \"$1.new\"\nmv \"$1.new\" \"$1\"\n"
     "rm \"$1.swp\"\n"},
    {"KeptOpen", "keeps the file open while saving",
     "exec 3> \"$1\"\nprintf 'last ' >&3\nsleep 0.5\nprintf 'save' >&3\nexec 3>&-\n"},
    {"SaveAndQuit", "saves and ends at once", "printf 'last save' > \"$1\"\n"},
};

// Counts entries other than "." and "..". A folder that cannot be opened counts as 0, so a working
// folder never created also passes.
size_t EntriesIn(const std::string& folder) {
  size_t n = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  return n;
}

class Edit : public ::testing::TestWithParam<EditorStyle> {};

TEST_P(Edit, TheLastSaveIsInTheArchiveAndNoCopyIsLeft) {
  ToolRunner tool;
  std::ofstream(tool.Path("pw")) << "secret\n";
  std::ofstream(tool.Path("note.txt")) << "original";
  std::ofstream(tool.Path("editor.sh")) << GetParam().script;
  ASSERT_EQ(tool.Run({"create", tool.Path("a.sa"), "--password-file", tool.Path("pw")}).exitCode, 0);
  ASSERT_EQ(tool.Run({"add", tool.Path("a.sa"), tool.Path("note.txt"), "--password-file",
                      tool.Path("pw")}).exitCode, 0);

  const Result edited = tool.Run({"edit", tool.Path("a.sa"), "note.txt", "--password-file",
                                  tool.Path("pw"), "--editor", "sh " + tool.Path("editor.sh")});
  EXPECT_EQ(edited.exitCode, 0) << edited.err;
  const Result shown = tool.Run({"cat", tool.Path("a.sa"), "note.txt", "--password-file", tool.Path("pw")});
  EXPECT_EQ(shown.out, "last save") << GetParam().what;
  // The tool's working copies live under "run", which must be empty or absent after the edit.
  EXPECT_EQ(EntriesIn(tool.Path("run")), 0u) << "a working folder was left";
}

// Each instance is named after its style, such as Editors/Edit.InPlace.
INSTANTIATE_TEST_SUITE_P(Editors, Edit, ::testing::ValuesIn(kStyles),
                         [](const ::testing::TestParamInfo<EditorStyle>& info) {
                           return std::string(info.param.name);
                         });

TEST(EditErrors, AWrongPasswordOpensNothingAndLeavesNothing) {
  ToolRunner tool;
  std::ofstream(tool.Path("pw")) << "secret\n";
  std::ofstream(tool.Path("bad")) << "wrong\n";
  std::ofstream(tool.Path("note.txt")) << "original";
  ASSERT_EQ(tool.Run({"create", tool.Path("a.sa"), "--password-file", tool.Path("pw")}).exitCode, 0);
  ASSERT_EQ(tool.Run({"add", tool.Path("a.sa"), tool.Path("note.txt"), "--password-file",
                      tool.Path("pw")}).exitCode, 0);
  const Result r = tool.Run({"edit", tool.Path("a.sa"), "note.txt", "--password-file",
                             tool.Path("bad"), "--editor", "true"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(EntriesIn(tool.Path("run")), 0u);
  // An entry that is not in the archive must fail the edit, name itself in stderr and also leave
  // no working folder.
  const Result missing = tool.Run({"edit", tool.Path("a.sa"), "nope.txt", "--password-file",
                                   tool.Path("pw"), "--editor", "true"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("nope.txt"), std::string::npos) << missing.err;
  EXPECT_EQ(EntriesIn(tool.Path("run")), 0u);
}

}  // namespace
}  // namespace ToolTest
