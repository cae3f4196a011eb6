// Loads the real shared module through its exports, as a host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "tools/hostlib/HostLoader.h"

namespace {
// Runs nm -D --defined-only and keeps the last space-separated field of each line. Trailing
// newline and spaces are stripped first, so "0000000000001234 T Name\n" yields "Name". The set is
// empty if popen fails.
std::set<std::string> DynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    auto space = s.rfind(' ');
    if (space != std::string::npos) names.insert(s.substr(space + 1));
  }
  pclose(p);
  return names;
}
}  // namespace

TEST(Module, ExportsExactlyTheThreeEntryPoints) {
  std::set<std::string> expected = {"Module_GetStaticList_2_tl1", "Module_GetStaticList2_2_tl1",
                                    "Module_IsUnlocked_2_tl1"};
  // The sets must be equal, so any extra exported symbol fails the test just as a missing one
  // does.
  EXPECT_EQ(DynamicSymbols(SA_MODULE_PATH), expected);
}

TEST(Module, StaticListsByIndex) {
  void* h = dlopen(SA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Fn = Module::ListItemType* (*)(int);
  auto list1 = reinterpret_cast<Fn>(dlsym(h, "Module_GetStaticList_2_tl1"));
  auto list2 = reinterpret_cast<Fn>(dlsym(h, "Module_GetStaticList2_2_tl1"));
  ASSERT_TRUE(list1 && list2);
  // Both entry points return the same lists for indexes 0 and 1; indexes 2, -1 and 7 are out of
  // range and give null.
  EXPECT_EQ(list1(0), list2(0));
  EXPECT_EQ(list1(1), list2(1));
  ASSERT_NE(list1(1), nullptr);  // exactly one initializer
  EXPECT_EQ(list1(1)->next, nullptr);
  EXPECT_EQ(list1(2), nullptr);
  EXPECT_EQ(list1(-1), nullptr);
  EXPECT_EQ(list2(7), nullptr);
  dlclose(h);
}

TEST(Module, LoadsStartsAndUnloadsWhenUnlocked) {
  Host::LoadedModule module(SA_MODULE_PATH);
  // With no object ever created, the module reports itself unlocked even for the largest argument.
  EXPECT_TRUE(module.IsUnlocked(0xFFFFFFFFu));  // never had an object
  EXPECT_TRUE(module.Unload(0, 2000));
}

TEST(Module, AnnouncesTheRemoteObjectFactories) {
  Host::LoadedModule module(SA_MODULE_PATH);
  const auto ids = module.ClassIds();
  for (const char16_t* id :
       {u"CID_Object::Remote::ClientFactory", u"CID_Object::Remote::ServerFactory",
        u"Object::Remote::PROXY|IID_BaseFace", u"Object::Remote::STUB|IID_BaseFace"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << Narrow(id);
  }
  EXPECT_TRUE(module.Unload(0, 2000));
}

// Kept last: the module stays mapped in this process once an object existed.
TEST(Module, LiveObjectKeepsTheModuleLockedUntilReleased) {
  Host::LoadedModule module(SA_MODULE_PATH);
  const auto ids = module.ClassIds();
  // Skipped when this build announces no memory-file class, since the test needs a live object of
  // it.
  if (std::find(ids.begin(), ids.end(), u"CID_Io::Memory::File") == ids.end()) {
    GTEST_SKIP() << "the module announces no CID_Io::Memory::File in this build";
  }
  {
    FacePtr<BaseFace> object = Object::CreateObject(u"CID_Io::Memory::File", nullptr);
    ASSERT_TRUE(object);
    // The transport answers by its protocol name alone.
    EXPECT_TRUE(Object::CreateObjectByName(u"Win32::PROTOCOL_NPIPE2", nullptr,
                                           u"IID_Object::Remote::ClientPort", u"nobody"));
    EXPECT_FALSE(module.IsUnlocked(0));
    EXPECT_FALSE(module.IsUnlocked(0xFFFFFFFFu));
  }
  EXPECT_TRUE(module.IsUnlocked(0));             // released, no delay asked
  // A delay of 0 reports unlocked right after the release, but the largest delay does not, because
  // the release has only just happened.
  EXPECT_FALSE(module.IsUnlocked(0xFFFFFFFFu));  // released just now
  EXPECT_TRUE(module.Unload(0, 2000));
  // After Unload, the class can no longer be created, so CreateObject returns null.
  EXPECT_FALSE(Object::CreateObject(u"CID_Io::Memory::File", nullptr));  // factories forgotten
}
