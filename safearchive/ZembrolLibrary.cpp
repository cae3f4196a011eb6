#include "safearchive/ZembrolLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "durev/Error.h"
#include "durev/Properties.h"

namespace Tolmarine {
namespace {

constexpr char kLibraryName[] = "libzembrol.so";
constexpr char kSubfolder[] = "orrindale/";

// The folder of the binary this code is part of (the module, or a program the
// module's parts are linked into), with its '/'; empty when unknown.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ZembrolLibrary::DefaultCandidates), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  // The main program is named as it was started ("./bin/tool", or "tool" from
  // $PATH): made absolute now, as the working directory may change later.
  if (path.empty() || path[0] != '/') {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
      path = resolved;
    } else if (const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1); n > 0) {
      path.assign(resolved, static_cast<size_t>(n));
    } else {
      return {};
    }
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The framework's folder as the machine-wide settings name it (the hosts read
// the same setting to find libdurev).
std::string LibPathsSetting() {
  try {
    PersistentProperties machine;
    machine.Open(u"SOFTWARE\\Tolmarine", true);
    BaseString folder;
    if (machine.TryGetString(u"LibPaths", folder)) return folder.ToUtf8();
    machine.Open(u"SOFTWARE\\Tolmarine\\LibPaths", true);
    if (machine.TryGetString(u"", folder)) return folder.ToUtf8();
  } catch (const Error&) {
    // A value of another kind names no folder.
  }
  return {};
}

template <class F>
bool Resolve(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

[[noreturn]] void ThrowNotLoaded() {
  throw Error::Internal(kZembrolModuleTag, ErrorCode::Internal, "Failed to load Zembrol.dll");
}

}  // namespace

std::vector<std::string> ZembrolLibrary::DefaultCandidates() {
  std::vector<std::string> candidates;
  if (const std::string own = OwnFolder(); !own.empty()) {
    candidates.push_back(own + kSubfolder + kLibraryName);
    candidates.push_back(own + "../" + kSubfolder + kLibraryName);
  }
  // A relative folder would depend on the working directory.
  if (std::string setting = LibPathsSetting(); !setting.empty() && setting[0] == '/') {
    if (setting.back() != '/') setting += '/';
    candidates.push_back(setting + kSubfolder + kLibraryName);
  }
  candidates.push_back(kLibraryName);
  return candidates;
}

std::shared_ptr<const ZembrolLibrary> ZembrolLibrary::Load(
    const std::vector<std::string>& candidates) {
  void* handle = nullptr;
  std::string loaded;
  for (const std::string& candidate : candidates) {
    handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      loaded = candidate;
      break;
    }
  }
  if (handle == nullptr) ThrowNotLoaded();
  std::shared_ptr<ZembrolLibrary> library(new ZembrolLibrary(handle));
  ZembrolLibrary& l = *library;
  const bool complete =
      Resolve(handle, "ZM_Init", l.Init) && Resolve(handle, "ZM_GetIdentity", l.GetIdentity) &&
      Resolve(handle, "ZM_Execute", l.Execute) && Resolve(handle, "ZM_Id_GetCard", l.IdGetCard) &&
      Resolve(handle, "ZM_Id_CreateCard", l.IdCreateCard) &&
      Resolve(handle, "ZM_Card_GetProperty", l.CardGetProperty) &&
      Resolve(handle, "ZM_Card_SetProperty", l.CardSetProperty) &&
      Resolve(handle, "ZM_Card_Delete", l.CardDelete) &&
      Resolve(handle, "ZM_Card_Release", l.CardRelease) &&
      Resolve(handle, "ZM_Id_Release", l.IdRelease) && Resolve(handle, "ZM_Free", l.Free);
  if (!complete) ThrowNotLoaded();  // the destructor closes the handle
  Resolve(handle, "ZM_SetPrompt", l.SetPrompt);
  // A complete library stays mapped for the life of the process: a passed user
  // check lives in it, and unloading it would forget that check.
  if (void* pinned = dlopen(loaded.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(pinned);
  }
  return library;
}

ZembrolLibrary::~ZembrolLibrary() { dlclose(handle_); }

}  // namespace Tolmarine
