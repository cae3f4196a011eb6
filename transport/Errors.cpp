/*
 * Builds an Error holding one internal layer tagged "rpnp2" from a printf-style message and throws
 * it, with ErrorCode::Internal or the caller's code.
 */
#include "transport/Errors.h"

#include <cstdarg>

#include "durev/Error.h"

namespace Win32::RpNp2 {

void RaiseRpNp2(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, ErrorCode::Internal, "rpnp2", args);
  va_end(args);
  throw e;
}

void RaiseRpNp2Code(uint32_t code, const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, code, "rpnp2", args);
  va_end(args);
  throw e;
}

}  // namespace Win32::RpNp2
