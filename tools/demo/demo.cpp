// A short demonstration of the runtime: load the module through its exports,
// create an object by class identifier, release it and unload when unlocked.
#include <cstdio>

#include "durev/Error.h"
#include "tools/hostlib/HostLoader.h"

int main() {
  try {
    Host::LoadedModule module(Host::DefaultModulePath());
    std::printf("module loaded; classes announced:\n");
    for (const auto& id : module.ClassIds()) std::printf("  %s\n", Narrow(id).c_str());
    if (auto object = Object::CreateObject(u"CID_Io::Memory::File", nullptr)) {
      std::printf("created CID_Io::Memory::File; unlocked while held: %s\n",
                  module.IsUnlocked(0) ? "yes" : "no");
    }
    const bool unloaded = module.Unload(100, 5000);
    std::printf("module unlocked and unloaded: %s\n", unloaded ? "yes" : "no");
    return unloaded ? 0 : 1;
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
