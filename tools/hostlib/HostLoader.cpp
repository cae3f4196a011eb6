#include "tools/hostlib/HostLoader.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "durev/Error.h"

namespace Host {

namespace {
using GetListFn = Module::ListItemType* (*)(int);
using IsUnlockedFn = bool (*)(unsigned);

[[noreturn]] void Fail(const std::string& what) {
  throw Error(ErrorCode::Internal, BaseString::FromUtf8(what));
}
}  // namespace

LoadedModule::LoadedModule(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) Fail(std::string("cannot load module ") + path + ": " + dlerror());
  auto getList = reinterpret_cast<GetListFn>(dlsym(handle_, "Module_GetStaticList_2_tl1"));
  isUnlocked_ = reinterpret_cast<IsUnlockedFn>(dlsym(handle_, "Module_IsUnlocked_2_tl1"));
  if (!getList || !isUnlocked_) {
    dlclose(handle_);
    Fail("not a module (missing exports): " + path);
  }
  for (auto* item = getList(0); item; item = item->next) {
    factories_.push_back(item->factory);
    Object::RegisterFactory(item->factory);
  }
  for (auto* item = getList(1); item; item = item->next) {
    if (item->initializer) item->initializer->Start();
  }
}

LoadedModule::~LoadedModule() { Unload(); }

bool LoadedModule::IsUnlocked(unsigned delayMs) const {
  return handle_ && isUnlocked_(delayMs);
}

std::vector<std::u16string> LoadedModule::ClassIds() const {
  std::vector<std::u16string> ids;
  for (const auto& f : factories_) {
    if (auto s = f.Cast<Object::StaticFactory>()) {
      for (size_t i = 0; i < s->GetClassCount(); ++i) ids.emplace_back(s->GetClassId(i));
    }
  }
  return ids;
}

bool LoadedModule::Unload(unsigned delayMs, unsigned timeoutMs) {
  if (!handle_) return true;
  for (const auto& f : factories_) Object::UnregisterFactory(f);
  factories_.clear();
  const uint32_t start = GetTickCount32();
  while (!isUnlocked_(delayMs)) {
    if (GetTickCount32() - start > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The module's destructors and atexit handler run at process exit; keep the
  // code mapped (RTLD_NODELETE semantics) so they stay valid.
  dlclose(handle_);
  handle_ = nullptr;
  return true;
}

std::string DefaultModulePath() {
  if (const char* env = std::getenv("SA_MODULE"); env && *env) return env;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    exe[n] = 0;
    dir = exe;
    dir = dir.substr(0, dir.rfind('/'));
  }
  // Built tree: bin/ beside lib/.
  std::string candidate = dir + "/../lib/libsafearchive.so";
  if (access(candidate.c_str(), R_OK) == 0) return candidate;
  return dir + "/libsafearchive.so";
}

}  // namespace Host
