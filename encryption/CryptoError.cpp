/*
 * Converts a caught library exception into an internal error carrying its message.
 */
#include "CryptoError.h"

namespace Encryption {

void ThrowCryptoError(const char* tag, const std::exception& e) {
  throw Error::Internal(tag, ErrorCode::Internal, "encrypt-cryptopp(%s)", e.what());
}

}  // namespace Encryption
