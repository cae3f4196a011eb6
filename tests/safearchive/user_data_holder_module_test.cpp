// The holder made by the real module, loaded as a host loads it: the module
// finds libzembrol in orrindale/ under its own folder.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "durev/Object.h"
#include "safearchive/UserDataHolder.h"
#include "tests/support/PassphraseAnswers.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tools/hostlib/HostLoader.h"

namespace {

using TestSupport::PassphraseAnswers;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// A library already in the process would make the check below prove nothing: only a copy that the
// module itself loads may be found later.
TEST(UserDataHolderModule, TheModuleLoadsTheLibraryFromItsOwnFolder) {
  TempDir dir("zm-module");
  ScopedEnv dataHome("XDG_DATA_HOME", dir / "data");
  ScopedEnv configDirs("XDG_CONFIG_DIRS", dir / "no-settings");  // no LibPaths
  ScopedEnv cost("ZEMBROL_SCRYPT_N", "1024");
  ScopedEnv noAskpass("SAFEARCHIVE_ASKPASS", "");
  ASSERT_EQ(dlopen("libzembrol.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

  // The holder lives in an inner block, so it is released before the module is unloaded at the
  // end.
  Host::LoadedModule module(SA_MODULE_PATH);
  {
    auto holder = Object::Create<Tolmarine::UserDataHolder>(Tolmarine::kUserDataHolderZMClsid);
    ASSERT_TRUE(holder);
    PassphraseAnswers answers("pass\npass\n");
    Binary record = Binary::FromString(std::string("\x01\0\0\0P\x01\0\0\0Q", 10));
    EXPECT_TRUE(holder->StoreUserData(record));
    EXPECT_EQ(holder->LoadUserData(), record);
  }
  // RTLD_NOLOAD returns a handle only if the library is already mapped, and it adds a reference
  // that the dlclose below gives back.
  void* loaded = dlopen("libzembrol.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  Dl_info info{};
  // dladdr on ZM_Init gives the file that symbol came from. Both paths go through canonical, so
  // links and ".." do not make equal files compare unequal.
  ASSERT_NE(dladdr(dlsym(loaded, "ZM_Init"), &info), 0);
  EXPECT_EQ(std::filesystem::canonical(info.dli_fname),
            std::filesystem::canonical(std::filesystem::path(SA_MODULE_PATH).parent_path() /
                                       "orrindale/libzembrol.so"));
  dlclose(loaded);
  // Unloading must still succeed once the holder and the extra handle are gone.
  EXPECT_TRUE(module.Unload(0, 2000));
}

}  // namespace
