// The errors of the recursive operations: the messages of the codes
// 0xE7580013 to 0xE758001D (texts of the message catalogue), and the errors
// built from them.
#pragma once
#include <cstdint>
#include <string>

#include "durev/BaseString.h"
#include "durev/Error.h"

namespace SafeArchive {

// The message of a RecursiveError code with its %s filled by arg.
BaseString RecursiveErrorText(uint32_t code, const BaseString& arg = {});
// A new Error whose one layer is that code and message.
Error RecursiveErrorOf(uint32_t code, const BaseString& arg = {});
// A system error (code errnum, the system's text) with the code's layer above it.
Error SystemErrorWith(int errnum, uint32_t code, const BaseString& arg = {});
// Just the system error, for calls that have no code of their own.
Error SystemError(int errnum);
// The user's cancellation: code 0xE7210002, empty text.
Error CancelledError();

}  // namespace SafeArchive
