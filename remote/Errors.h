// The remote-object runtime's internal errors: tag "remote", code 0xE7210001.
#pragma once

namespace Object::Remote {

[[noreturn]] void RaiseRemote(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A malformed message: code 0xE7210004 without text.
[[noreturn]] void RaiseMalformed();

}  // namespace Object::Remote
