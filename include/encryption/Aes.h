// AES keys: class "CID_Encryption::AES" hands out an Encryption::SymFactory
// (also an Encryption::KeyImporter) whose keys are Encryption::Key and
// Encryption::Exportable.
//
// Key sizes 128, 192 and 256 bits use the material as the AES key. A 56-bit
// key is AES-256 under its 7 bytes followed by 25 zero bytes; it exports as
// the 7 bytes. Export type 0x300100 (ExportRawSymmetric) is the key bytes alone.
//
// Vectors: a 7-byte vector is extended with zeros to the material length; any
// other non-empty vector must have the material length. No vector means ECB;
// a vector means CBC with its first 16 bytes. Both pad with PKCS #7, so the
// cipher text is the plain text rounded up to the next whole 16-byte block,
// plus one block when it was already whole.
#pragma once
#include <cstdint>

#include "encryption/Key.h"

namespace Encryption {

inline constexpr char16_t kAesClassId[] = u"CID_Encryption::AES";
inline constexpr uint32_t kAesBlockSize = 16;
inline constexpr uint32_t kAesShortVectorSize = 7;  // a 56-bit key's length in bytes

}  // namespace Encryption
