#include "encrarfs/Errors.h"

#include <cstdarg>
#include <string>

namespace Io::EncrArFs {

void ThrowUser(uint32_t code, Nls::MessageTable message) { throw Error(code, Nls::Text(message)); }

void ThrowArchive(Nls::MessageTable message) { ThrowUser(ErrorCode::ArchiveCorrupted, message); }

void ThrowInternal(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, ErrorCode::Internal, kModuleTag, args);
  va_end(args);
  throw e;
}

void AddUserLayer(Error& e, uint32_t code, Nls::MessageTable message) {
  e.AddLayer(code, Nls::Text(message));
}

void AddIoLayer(Error& e) { AddUserLayer(e, ErrorCode::ArchiveIo, Msg::FatalIo); }

void ThrowUnsupportedKeyLength(uint32_t bits) {
  std::u16string text = Nls::Text(Msg::UnsupportedKeyLength).str();
  const size_t at = text.find(u"%d");
  if (at != std::u16string::npos) text.replace(at, 2, Wide(std::to_string(int32_t(bits))).str());
  throw Error(ErrorCode::ArchiveCorrupted, BaseString(text));
}

}  // namespace Io::EncrArFs
