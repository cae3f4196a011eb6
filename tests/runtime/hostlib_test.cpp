// Where a host finds the framework library for a module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"
#include "tools/hostlib/HostLoader.h"

namespace {

// Points XDG_CONFIG_DIRS at a temporary etc folder where each test writes properties.ini. TearDown
// restores the earlier value, or unsets the variable if there was none.
class FrameworkPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // The comma operator saves the old value and records that one existed.
    if (const char* v = getenv("XDG_CONFIG_DIRS")) old_ = v, hadOld_ = true;
    setenv("XDG_CONFIG_DIRS", (dir_ + "/etc").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/module");
    std::filesystem::create_directories(dir_ + "/lib");
    std::filesystem::create_directories(dir_ + "/etc/tolmarine");
    // The module file is never created; the lookups below work from its folder.
    module_ = dir_ + "/module/libsafearchive.so";
  }
  void TearDown() override {
    if (hadOld_) setenv("XDG_CONFIG_DIRS", old_.c_str(), 1);
    else unsetenv("XDG_CONFIG_DIRS");
  }
  void Touch(const std::string& path) { std::ofstream(path) << ""; }
  void Settings(const std::string& text) {
    std::ofstream(dir_ + "/etc/tolmarine/properties.ini") << text;
  }
  TestSupport::TempDir tmp_{"hostlib-test"};
  std::string dir_, old_, module_;
  bool hadOld_ = false;
};

}  // namespace

TEST_F(FrameworkPath, ModuleFolderComesFirst) {
  Touch(dir_ + "/module/libdurev.so");
  Touch(dir_ + "/lib/libdurev.so");
  Settings("[SOFTWARE\\Tolmarine]\nLibPaths=" + dir_ + "/lib\n");
  EXPECT_EQ(Host::ResolveFrameworkLibrary(module_), dir_ + "/module/libdurev.so");
  EXPECT_EQ(Host::PreloadFrameworkLibrary(module_), "");  // RUNPATH finds it
}

TEST_F(FrameworkPath, LibPathsSettingComesNext) {
  Touch(dir_ + "/lib/libdurev.so");
  // A trailing slash on LibPaths still yields a single slash before libdurev.so.
  Settings("[SOFTWARE\\Tolmarine]\nLibPaths=" + dir_ + "/lib/\n");
  EXPECT_EQ(Host::ResolveFrameworkLibrary(module_), dir_ + "/lib/libdurev.so");
  // The unnamed value of the LibPaths section, as the registry held it.
  Settings("[SOFTWARE\\Tolmarine\\LibPaths]\n@=" + dir_ + "/lib\n");
  EXPECT_EQ(Host::ResolveFrameworkLibrary(module_), dir_ + "/lib/libdurev.so");
  // This test links the framework already: nothing is loaded a second time.
  EXPECT_EQ(Host::PreloadFrameworkLibrary(module_), "");
}

TEST_F(FrameworkPath, OtherwiseTheBareNameForTheDefaultSearch) {
  // Each case leaves the LibPaths folder unusable, so resolution falls back to the bare name even
  // though dir_/lib holds the library.
  const std::pair<const char*, std::string> cases[] = {
      {"no settings", ""},
      {"missing file", "[SOFTWARE\\Tolmarine]\nLibPaths=" + dir_ + "/empty\n"},
      {"relative folder", "[SOFTWARE\\Tolmarine]\nLibPaths=lib\n"},
      {"not a string", "[SOFTWARE\\Tolmarine]\nLibPaths=dword:00000001\n"},
  };
  Touch(dir_ + "/lib/libdurev.so");
  for (auto& [why, settings] : cases) {
    Settings(settings);
    EXPECT_EQ(Host::ResolveFrameworkLibrary(module_), "libdurev.so") << why;
  }
  // With a bare module name, the requested library name itself is returned unchanged.
  EXPECT_EQ(Host::ResolveFrameworkLibrary("libsafearchive.so", "libother.so"), "libother.so");
}

// The module of an executable: the build tree's lib folder, the executable's
// own folder, then the installed module folder, else the bare name.
TEST_F(FrameworkPath, ModuleIsFoundBesideTheExecutableOrInTheInstalledFolder) {
  const std::string bin = dir_ + "/prefix/bin";
  const std::string installed = bin + "/" + Host::InstalledModuleFolder() + "/libsafearchive.so";
  std::filesystem::create_directories(bin);
  // Nothing exists yet, so the bare module name is returned. Each step below adds a place with
  // higher priority and changes the answer.
  EXPECT_EQ(Host::ModulePathFor(bin), "libsafearchive.so");

  std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
  Touch(installed);
  EXPECT_EQ(Host::ModulePathFor(bin), installed);

  Touch(bin + "/libsafearchive.so");
  EXPECT_EQ(Host::ModulePathFor(bin), bin + "/libsafearchive.so");

  std::filesystem::create_directories(dir_ + "/prefix/lib");
  Touch(dir_ + "/prefix/lib/libsafearchive.so");
  // The build tree's lib folder wins, and its path is returned unnormalized, through bin/...
  EXPECT_EQ(Host::ModulePathFor(bin), bin + "/../lib/libsafearchive.so");
}
