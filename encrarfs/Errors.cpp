#include "encrarfs/Errors.h"

#include <cstdarg>

namespace Io::EncrArFs {

void ThrowUser(uint32_t code, const char16_t* message) { throw Error(code, BaseString(message)); }

void ThrowArchive(const char16_t* message) { ThrowUser(ErrorCode::ArchiveCorrupted, message); }

void ThrowInternal(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, ErrorCode::Internal, kModuleTag, args);
  va_end(args);
  throw e;
}

void AddIoLayer(Error& e) { e.AddLayer(ErrorCode::ArchiveIo, BaseString(Msg::FatalIo)); }

}  // namespace Io::EncrArFs
