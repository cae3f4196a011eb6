// Loads the module the way every host does: through its exported static
// lists, never by linking to its internals.
#pragma once
#include <string>
#include <vector>

#include "durev/Object.h"

namespace Host {

class LoadedModule {
 public:
  // Loads the library (dlopen), registers its factories with CreateObject and
  // starts it. Throws Error when the library or its exports are missing.
  explicit LoadedModule(const std::string& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool IsUnlocked(unsigned delayMs) const;
  // Forgets the factories, waits (polling) until the module reports itself
  // unlocked for delayMs, then unloads it. False when it stayed locked for
  // timeoutMs; the library then stays loaded.
  bool Unload(unsigned delayMs = 0, unsigned timeoutMs = 5000);

  // Class identifiers the module's factories announce.
  std::vector<std::u16string> ClassIds() const;

 private:
  void* handle_ = nullptr;
  std::vector<FacePtr<BaseFace>> factories_;
  bool (*isUnlocked_)(unsigned) = nullptr;
};

// The module for the running executable: $SA_MODULE when set, else
// ModulePathFor the executable's folder.
std::string DefaultModulePath();
// The first readable libsafearchive.so of: <exeDir>/../lib/ (the build tree),
// <exeDir>/, the installed module folder relative to <exeDir> (compiled in:
// the install's library folder and "safearchive", seen from its bin folder);
// else the bare name for dlopen's own search.
std::string ModulePathFor(const std::string& exeDir);
// That compiled-in folder of the installed module, relative to the installed
// executables' folder ("../lib/safearchive" for the usual layout).
std::string InstalledModuleFolder();

// Where the framework library of a module comes from: the module's own folder
// (the module's RUNPATH=$ORIGIN finds it there), else the folder named by the
// setting LibPaths of the machine-wide properties file (section
// "SOFTWARE\Tolmarine", or the unnamed value of section
// "SOFTWARE\Tolmarine\LibPaths"; only an absolute folder counts), else the
// bare name for the default search. A candidate counts when the file exists.
std::string ResolveFrameworkLibrary(const std::string& modulePath,
                                    const std::string& name = "libdurev.so");

// Loads the framework library globally ahead of the module when the module's
// own folder lacks it and no library of that name is loaded yet. Returns the
// path it loaded, or an empty string when nothing needed loading.
std::string PreloadFrameworkLibrary(const std::string& modulePath,
                                    const std::string& name = "libdurev.so");

}  // namespace Host
