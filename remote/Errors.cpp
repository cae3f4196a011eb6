#include "remote/Errors.h"

#include <cstdarg>

#include "durev/Error.h"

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

}  // namespace Object::Remote
