// The cipher tag at the start of the header: "VARN-PLAIN", "VARN-BLOWFISH-<bits>"
// or "VARN-AES-<bits>", padded with spaces to 31 characters and ended by NUL.
#pragma once
#include <array>
#include <cstdint>

#include "encrarfs/EncryptedArchiveFs.h"

namespace Io::EncrArFs {

using CipherTagBytes = std::array<uint8_t, 32>;

// The 32 tag bytes for a method (the key length is left out when it is 0).
// The cipher must be 0, 1 or 2.
CipherTagBytes WriteCipherTag(const EncryptionMethod& method);

// Reads a tag: trailing spaces dropped, the trailing decimal digits are the key
// length (0 when there are none), the rest must be one of the three prefixes.
// An unknown tag gives {CipherUnknown, 0}.
EncryptionMethod ParseCipherTag(const uint8_t* tag);

// Bytes of the initialisation vector each stream of an archive starts with:
// 0 without a cipher, 8 for Blowfish, key length / 8 for AES.
uint32_t VectorLength(const EncryptionMethod& method);

// Class id of the cipher's key factory and the raw key export format.
const char16_t* CipherClassId(uint32_t cipher);
uint32_t RawKeyFormat(uint32_t cipher);

}  // namespace Io::EncrArFs
