#include "tools/hostlib/HostLoader.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "durev/Error.h"
#include "durev/Properties.h"

namespace Host {

namespace {
using GetListFn = Module::ListItemType* (*)(int);
using IsUnlockedFn = bool (*)(unsigned);

[[noreturn]] void Fail(const std::string& what) {
  throw Error(ErrorCode::Internal, BaseString::FromUtf8(what));
}
}  // namespace

LoadedModule::LoadedModule(const std::string& path) {
  PreloadFrameworkLibrary(path);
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

#ifndef SA_MODULE_RELDIR
#define SA_MODULE_RELDIR "../lib/safearchive"
#endif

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
  return ModulePathFor(dir);
}

std::string InstalledModuleFolder() { return SA_MODULE_RELDIR; }

std::string ModulePathFor(const std::string& exeDir) {
  const char* name = "libsafearchive.so";
  // The build tree (bin/ beside lib/), the executable's own folder, then the
  // installed layout: <libdir>/safearchive/ reached from <bindir>, so that an
  // installed tree still works when moved as a whole.
  for (const std::string& folder :
       {exeDir + "/../lib/", exeDir + "/", exeDir + "/" SA_MODULE_RELDIR "/"}) {
    const std::string candidate = folder + name;
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  // The bare name: dlopen's own search (LD_LIBRARY_PATH, the cache, /usr/lib).
  return name;
}

namespace {

// The folder joined with the name ('/' added when missing); empty when the
// result would not fit a path or the file does not exist.
std::string ExistingIn(const std::string& folder, const std::string& name) {
  if (folder.empty()) return {};
  std::string joined = folder;
  if (joined.back() != '/') joined += '/';
  joined += name;
  struct stat st{};
  if (joined.size() >= PATH_MAX || stat(joined.c_str(), &st) != 0) return {};
  return joined;
}

std::string LibPathsSetting() {
  try {
    PersistentProperties machine;
    machine.Open(u"SOFTWARE\\Tolmarine", true);
    BaseString folder;
    if (machine.TryGetString(u"LibPaths", folder)) return folder.ToUtf8();
    machine.Open(u"SOFTWARE\\Tolmarine\\LibPaths", true);
    if (machine.TryGetString(u"", folder)) return folder.ToUtf8();
  } catch (const Error&) {
    // A value of another kind is no folder: fall through to the default search.
  }
  return {};
}

}  // namespace

std::string ResolveFrameworkLibrary(const std::string& modulePath, const std::string& name) {
  const size_t slash = modulePath.rfind('/');
  if (slash != std::string::npos) {
    std::string own = ExistingIn(modulePath.substr(0, slash + 1), name);
    if (!own.empty()) return own;
  }
  // A relative folder would depend on the working directory of whoever starts
  // the host: only an absolute one is taken.
  const std::string setting = LibPathsSetting();
  if (!setting.empty() && setting[0] == '/') {
    std::string configured = ExistingIn(setting, name);
    if (!configured.empty()) return configured;
  }
  return name;
}

std::string PreloadFrameworkLibrary(const std::string& modulePath, const std::string& name) {
  const std::string resolved = ResolveFrameworkLibrary(modulePath, name);
  const size_t slash = modulePath.rfind('/');
  if (slash != std::string::npos && resolved.rfind(modulePath.substr(0, slash + 1), 0) == 0) {
    return {};  // the module's RUNPATH finds it
  }
  // A second copy under another path would split the framework's state.
  if (void* loaded = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(loaded);
    return {};
  }
  if (!dlopen(resolved.c_str(), RTLD_NOW | RTLD_GLOBAL)) return {};
  return resolved;
}

}  // namespace Host
