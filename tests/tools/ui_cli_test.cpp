// The tool's --ui choice where Qt cannot show anything: a display that does
// not answer, and a module folder without the Qt library. Neither may end
// the tool abruptly, and neither may stop a command that asks nobody.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ToolRunner.h"

namespace ToolTest {
namespace {

constexpr int kOk = 0, kUsage = 2;

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tool.Path("pw"), "correct horse\n");
    std::filesystem::create_directories(tool.Path("src/inner"));
    WriteFile(tool.Path("src/inner/file.txt"), "content\n");
    ASSERT_EQ(tool.Run({"create", "a.sa", "--password-file", "pw"}).exitCode, kOk);
  }
  Result Add(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"add", "a.sa", "src", "--password-file", "pw", "--overwrite=all"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool.Run(args);
  }
  ToolRunner tool;
};

TEST_F(UiTest, QtWithADisplayThatDoesNotAnswerFailsCleanlyAndNamesWhy) {
  // A display number nobody serves, on the X platform.
  tool.SetEnv("DISPLAY", ":97");
  const struct {
    std::vector<std::string> extra;
    int code;
    const char* says;
  } cases[] = {
      {{"--ui=qt"}, kUsage, "cannot connect to the X display \":97\""},
      {{"--ui=none"}, kOk, ""},
      {{}, kOk, ""},  // the default asks nobody here: no terminal
      {{"--ui=window"}, kUsage, "--ui takes qt, terminal or none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
    const Result r = Add(c.extra);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(UiTest, QtWithoutAnyDisplayNamesWhy) {
  const Result r = Add({"--ui=qt"});
  EXPECT_EQ(r.exitCode, kUsage);
  EXPECT_NE(r.err.find("neither DISPLAY nor WAYLAND_DISPLAY"), std::string::npos) << r.err;
}

TEST_F(UiTest, TheModuleWithoutTheQtLibraryStillRunsATreeCommand) {
  // The module and the framework in a folder of their own, without the Qt library.
  const std::string folder = tool.Path("module");
  std::filesystem::create_directories(folder);
  const std::filesystem::path built = std::filesystem::path(SA_MODULE_PATH).parent_path();
  for (const char* name : {"libsafearchive.so", "libdurev.so.1"}) {
    std::filesystem::copy_file(built / name, folder + "/" + name);
  }
  ASSERT_FALSE(std::filesystem::exists(folder + "/libsafearchive-qt.so"));
  tool.SetEnv("SA_MODULE", folder + "/libsafearchive.so");
  tool.SetEnv("QT_QPA_PLATFORM", "offscreen");
  Result r = Add({});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  r = tool.Run({"ls", "a.sa", "src/inner", "--password-file", "pw"});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_NE(r.out.find("file.txt"), std::string::npos) << r.out;
  r = Add({"--ui=qt"});
  EXPECT_EQ(r.exitCode, kUsage);
  EXPECT_NE(r.err.find("libsafearchive-qt.so"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ToolTest
