// The module's entry: its static lists, its start-up and its unload check.
// Only the three functions below are exported from the library.
#include <atomic>
#include <cstdlib>

#include "durev/Object.h"
#include "durev/System.h"

namespace {

// Goes from Initial to Running once, in Start, and to Stopping at normal exit; the
// compare-exchange lets any later Start return its result without calling SystemMain again.
std::atomic<uint32_t> g_state{Module::StateInitial};
// Whatever SystemMain returned at start, handed back to it when the module stops.
void* g_cookie = nullptr;

void OnUnload() {
  g_state = Module::StateStopping;
  Object::SystemMain(Module::StateStopping, g_cookie);
}

class RunningStateInitializer final : public Object::ModuleInitializer {
 public:
  int Start() override {
    const int result = RudivInitialize_2_tl1();
    uint32_t expected = Module::StateInitial;
    if (!g_state.compare_exchange_strong(expected, Module::StateRunning)) return result;
    static bool registered = false;
    if (!registered) {
      registered = true;
      // std::atexit runs OnUnload at normal process exit, after main returns.
      std::atexit(&OnUnload);
    }
    g_cookie = Object::SystemMain(Module::StateRunning, nullptr);
    return result;
  }
};

RunningStateInitializer g_initializer;

struct InitializerRegistration {
  // Runs during static initialization and pushes the initializer onto the front of static list 1;
  // StaticListHead keeps its heads in function-local statics, so they exist whatever order the
  // globals are built in.
  InitializerRegistration() {
    item.initializer = &g_initializer;
    item.next = Module::StaticListHead(1);
    Module::StaticListHead(1) = &item;
  }
  Module::ListItemType item;
} g_initializerRegistration;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Module::ListItemType* Module_GetStaticList_2_tl1(int index) {
  // Only lists 0 and 1 exist; any other index gets null.
  if (index < 0 || index > 1) return nullptr;
  return Module::StaticListHead(index);
}

__attribute__((visibility("default"))) Module::ListItemType* Module_GetStaticList2_2_tl1(int index) {
  return Module_GetStaticList_2_tl1(index);
}

__attribute__((visibility("default"))) bool Module_IsUnlocked_2_tl1(unsigned delay) {
  return Module::ThisLock().IsUnlocked(delay);
}

}  // extern "C"
