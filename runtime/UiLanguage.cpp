/*
 * Reads the user-interface language id from Nls and puts errno back as it was before the call.
 */
#include "runtime/UiLanguage.h"

#include <cerrno>

#include "durev/Nls.h"

namespace Module {

uint32_t GetUserInterfaceLangId() noexcept {
  const int saved = errno;
  const uint32_t id = Nls::RudivGetLangId();
  errno = saved;
  return id;
}

}  // namespace Module
