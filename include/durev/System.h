// Start and stop of modules, as the framework sees them.
#pragma once
#include "durev/Object.h"

// Initializes the framework; returns 0 (idempotent).
int RudivInitialize_2_tl1();

namespace Object {
// State 1 (running) with null returns a cookie; state 2 (stopping) takes it back.
void* SystemMain(Module::StateType state, void* cookie);
}  // namespace Object
