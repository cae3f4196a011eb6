// The module's user-interface language: the one message tables and dialogs
// are chosen by.
#pragma once
#include <cstdint>

namespace Module {

// Nls::RudivGetLangId (the calling thread's language, else the process's);
// errno is the same after the call as before it, so callers may ask between a
// failing system call and their look at errno.
uint32_t GetUserInterfaceLangId() noexcept;

}  // namespace Module
