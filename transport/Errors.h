// The transport's internal errors: tag "rpnp2", code 0xE7210001.
#pragma once

namespace Win32::RpNp2 {

[[noreturn]] void RaiseRpNp2(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Win32::RpNp2
