// Turning Crypto++ exceptions into Error layers.
#pragma once
#include <exception>
#include <utility>

#include <cryptopp/cryptlib.h>

#include "durev/Error.h"

namespace Encryption {

// Module tags of this folder.
inline constexpr char kTagAes[] = "aes";
inline constexpr char kTagRsa[] = "rsa";
inline constexpr char kTagHash[] = "hash";
inline constexpr char kTagRandom[] = "random";
inline constexpr char kTagShared[] = "shared";  // the cipher stream adapters

// Raises the internal layer "encrypt-cryptopp(<library message>)" with the given tag.
[[noreturn]] void ThrowCryptoError(const char* tag, const std::exception& e);

// Runs f; a Crypto++ exception becomes "encrypt-cryptopp(%s)" with the given tag.
// Our own Errors (from the streams a filter writes into) pass through unchanged.
template <class F>
decltype(auto) CryptoCall(const char* tag, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const CryptoPP::Exception& e) {
    ThrowCryptoError(tag, e);
  }
}

}  // namespace Encryption
