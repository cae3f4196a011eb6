// The errors of the archive file system: user-facing failures with their
// messages, internal layers tagged "io", and the layer that marks a failure of
// the disk file under the archive.
#pragma once
#include <cstdint>

#include "durev/Error.h"
#include "messages/Msg.h"

namespace Io::EncrArFs {

inline constexpr char kModuleTag[] = "io";

// User-facing layers carry a text of the message catalogue (messages/), in
// the user-interface language at the moment the error is raised.
// Error(code, message) as a user-facing failure.
[[noreturn]] void ThrowUser(uint32_t code, Msg::Id message);
// 0xE7580064 with the given message (the corruption message by default).
[[noreturn]] void ThrowArchive(Msg::Id message = Msg::Id::FsCorrupted);
[[noreturn]] inline void ThrowCorrupted() { ThrowArchive(Msg::Id::FsCorrupted); }
// An internal layer (code 0xE7210001, tag "io") with a printf-style text code.
[[noreturn]] void ThrowInternal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Adds a user-facing layer on top of an error that passes through.
void AddUserLayer(Error& e, uint32_t code, Msg::Id message);
// Adds the fatal input/output layer (0xE7580068) to an error of the disk file.
void AddIoLayer(Error& e);
// 0xE7580064 with the unsupported key length message for `bits`.
[[noreturn]] void ThrowUnsupportedKeyLength(uint32_t bits);

}  // namespace Io::EncrArFs
