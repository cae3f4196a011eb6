// Asking the user for the passphrase: a descriptor named by the environment,
// an askpass program, else the controlling terminal (zembrol.h lists the
// order and what each answer means). Built as a static library of its own
// (zembrol_passphrase, with SecureMemory.cpp) that the identity store library
// and the module's passphrase prompt (gui/PassphrasePrompt.cpp) both link, so
// that a process asks the same way for itself and for another one.
#pragma once
#include <cstddef>

#include "SecureMemory.h"

namespace Zembrol {

// The longest answer taken, in bytes.
inline constexpr size_t kMaxAnswer = 64 * 1024;

// One answer to prompt, without its line end: ZM_OK with a non-empty answer,
// ZM_E_CANCELLED (empty answer, end of input, the program failed or declined),
// ZM_E_TOO_LARGE (a line past 64 KiB), or ZM_E_NOT_VERIFIED when there is no
// source to ask.
int AskPassphrase(const char* prompt, SecureBytes& answer);

}  // namespace Zembrol
