// Password-based key derivation. Both classes are static factories that hand
// out themselves; they keep no state and may be used from any thread. The
// bytes they return are key material for a key factory's Import.
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Binary.h"

namespace Encryption {

inline constexpr char16_t kDeriveClassId[] = u"CID_Encryption::Derive";
inline constexpr char16_t kDerivePbkdf2ClassId[] = u"CID_Encryption::DerivePbkdf2";

// The MD5-based derivation with one fixed salt: the key schedule of archive
// passwords, a stored format.
//   D = MD5(salt || password); 1000 times D = MD5(password || D);
//   then for each output byte: D = MD5(D), the byte is D[11].
// Output length: bits rounded up to whole bytes; empty for 0 bits or when
// bits + 7 does not fit 32 bits.
struct DeriveKeyFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::DeriveKeyFactory";
  using Base = BaseFace;
  virtual Binary Derive(uint32_t bits, const Binary& password) = 0;
};

// PBKDF2 (PKCS #5 v2.0) with HMAC-SHA1; returns bits / 8 bytes (rounded down).
// A count of 0 raises "encrypt-pbkdf2-count(0)" (tag "hash").
struct DerivePbkdf2KeyFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::DerivePbkdf2KeyFactory";
  using Base = BaseFace;
  virtual Binary Derive(uint32_t bits, const Binary& password, const Binary& salt,
                        uint32_t iterations) = 0;
};

}  // namespace Encryption
