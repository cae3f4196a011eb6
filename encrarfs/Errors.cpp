/*
 * Builds and throws the archive's errors: user-facing ones carry a catalogue text looked up when
 * raised, ThrowInternal adds a formatted internal layer, and the Add helpers put layers on an
 * Error that is already passing through.
 */
#include "encrarfs/Errors.h"

#include <cstdarg>
#include <string>

namespace Io::EncrArFs {

void ThrowUser(uint32_t code, Msg::Id message) { throw Error(code, ::Msg::Text(message)); }

void ThrowArchive(Msg::Id message) { ThrowUser(ErrorCode::ArchiveCorrupted, message); }

void ThrowInternal(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  e.AddInternalErrorLayerV(format, ErrorCode::Internal, kModuleTag, args);
  // The layer has consumed the argument list before va_end, and the throw comes after it, so the
  // list is always released.
  va_end(args);
  throw e;
}

void AddUserLayer(Error& e, uint32_t code, Msg::Id message) {
  e.AddLayer(code, ::Msg::Text(message));
}

void AddIoLayer(Error& e) { AddUserLayer(e, ErrorCode::ArchiveIo, Msg::Id::FsFatalIo); }

void ThrowUnsupportedKeyLength(uint32_t bits) {
  throw Error(ErrorCode::ArchiveCorrupted,
              Msg::Text(Msg::Id::FsUnsupportedKeyLength, {static_cast<int32_t>(bits)}));
}

}  // namespace Io::EncrArFs
