/*
 * Throws the runtime's errors: RaiseRemote adds a formatted internal layer tagged "remote", and
 * RaiseMalformed throws without text. ThisThread hands out one thread object.
 */
#include "remote/Errors.h"

#include <cstdarg>

#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/ThisThread.h"

namespace Object::Remote {

void RaiseRemote(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, ErrorCode::Internal, "remote", args);
  va_end(args);
  throw e;
}

void RaiseMalformed() { throw Error(ErrorCode::Malformed, BaseString()); }

Mt::CurrentThread& ThisThread() {
  // Created once, on the first call, then shared by every later caller.
  static FacePtr<Mt::CurrentThread> thread =
      Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl");
  return *thread;
}

}  // namespace Object::Remote
