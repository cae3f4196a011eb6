/*
 * Loads the Qt dialog library from the folder of the binary holding this code, once per process,
 * and creates the dialogs object through the library's exported entry point. LoadQtDialogs reports
 * failure as null with a reason in why. The registered factory turns that failure into an error.
 */
#include "gui/QtBackend.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "durev/Error.h"
#include "durev/Object.h"

namespace Gui {
namespace {

constexpr char kLibrary[] = "libsafearchive-qt.so";

// The folder of the binary this code is in (the module, or a program that
// links the dialogs directly).
std::string OwnFolder() {
  Dl_info info{};
  // dladdr on a function of this binary names the file that contains it, whether that is a module
  // or a program.
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // The folder keeps its trailing slash so that kLibrary can be appended directly; an unknown
  // folder gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

using CreateFn = BaseFace* (*)(char*, size_t);

// Loaded once; Qt is never unloaded from a process (RTLD_NODELETE).
CreateFn LoadEntry(std::string& why) {
  static std::mutex mutex;
  static CreateFn entry = nullptr;
  static std::string failure;
  static bool tried = false;
  std::lock_guard lock(mutex);
  // The attempt is marked before it is made, so a failed load is never retried, and every later
  // caller gets the same failure text.
  if (!tried) {
    tried = true;
    const std::string path = OwnFolder() + kLibrary;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* reason = dlerror();
      failure = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
    } else {
      entry = reinterpret_cast<CreateFn>(dlsym(handle, "SafeArchiveQt_CreateDialogs"));
      if (entry == nullptr) failure = path + " has no entry point";
    }
  }
  // why is overwritten on every call, with an empty string after a successful load.
  why = failure;
  return entry;
}

FacePtr<BaseFace> CreateQtDialogs() {
  std::string why;
  FacePtr<OperationDialogs> dialogs = LoadQtDialogs(why);
  if (!dialogs) {
    throw Error::Internal("commdlg", ErrorCode::Internal, "qt-unavailable(%s)", why.c_str());
  }
  return Object::AsBase(dialogs);
}

Module::FactoryRegistration g_qtDialogs{{kQtOperationDialogsClsid, &CreateQtDialogs}};

}  // namespace

bool DisplayNamed() {
  // Any one of the three variables that is set and non-empty is enough.
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

FacePtr<OperationDialogs> LoadQtDialogs(std::string& why) {
  CreateFn entry = LoadEntry(why);
  if (entry == nullptr) return nullptr;
  // The entry point writes its reason into this zeroed buffer when it returns no object.
  char reason[512] = {};
  FacePtr<BaseFace> object = FacePtr<BaseFace>::Adopt(entry(reason, sizeof reason));
  if (!object) {
    why = reason;
    return nullptr;
  }
  // The reason is cleared on success, so a caller never sees text left over from the library load.
  why.clear();
  return object.Cast<OperationDialogs>();
}

}  // namespace Gui
