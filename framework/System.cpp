/*
 * Counts running modules: SystemMain hands out one shared cookie on each start and decrements only
 * when a stop passes that same cookie back.
 */
#include "durev/System.h"

#include <atomic>

namespace {
std::atomic<int> g_runningModules{0};
int g_cookie;
}  // namespace

int RudivInitialize_2_tl1() { return 0; }

namespace Object {

void* SystemMain(Module::StateType state, void* cookie) {
  if (state == Module::StateRunning) {
    ++g_runningModules;
    return &g_cookie;
  }
  if (state == Module::StateStopping && cookie == &g_cookie) --g_runningModules;
  return nullptr;
}

}  // namespace Object
