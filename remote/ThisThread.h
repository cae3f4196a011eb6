// The calling thread's services (Mt::CurrentThread), made once per process.
#pragma once
#include "durev/Mt.h"

namespace Object::Remote {

Mt::CurrentThread& ThisThread();

}  // namespace Object::Remote
