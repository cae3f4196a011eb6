// The transport's internal errors: tag "rpnp2", code 0xE7210001 unless a
// caller gives another one.
#pragma once
#include <cstdint>

namespace Win32::RpNp2 {

[[noreturn]] void RaiseRpNp2(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void RaiseRpNp2Code(uint32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace Win32::RpNp2
