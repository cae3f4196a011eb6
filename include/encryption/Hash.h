// Digests and MACs as sinks: data is written in, Flush() finishes the digest
// (once), GetDigest() returns it. Each object serialises its operations, so
// one may be shared between threads (writes then land in locking order).
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Binary.h"
#include "io/Stream.h"

namespace Encryption {

// Class ids; each creation makes a new object.
inline constexpr char16_t kMd2HashClassId[] = u"CID_Encryption::MD2Hash";        // 16 bytes
inline constexpr char16_t kMd4HashClassId[] = u"CID_Encryption::MD4Hash";        // 16 bytes
inline constexpr char16_t kMd5HashClassId[] = u"CID_Encryption::MD5Hash";        // 16 bytes
inline constexpr char16_t kSha1HashClassId[] = u"CID_Encryption::SHA1Hash";      // 20 bytes
inline constexpr char16_t kSha256HashClassId[] = u"CID_Encryption::SHA256Hash";  // 32 bytes
inline constexpr char16_t kHmacSha1FactoryClassId[] = u"CID_Encryption::HMAC_SHA1_Factory";
inline constexpr char16_t kHotpFactoryClassId[] = u"CID_Encryption::HOTP_Factory";

struct Hash : Io::Sink {
  static constexpr const char16_t IID[] = u"IID_Encryption::Hash";
  using Base = Io::Sink;
  // Write after Flush raises "encrypt-hash-write", a second Flush
  // "encrypt-hash-terminate". GetDigest before Flush raises "encrypt-hash-get";
  // afterwards it returns the same digest every time.
  virtual Binary GetDigest() = 0;
};

struct MacFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::MacFactory";
  using Base = BaseFace;
  // HMAC-SHA1 keyed with key. From the HOTP factory: an HOTP value generator
  // (RFC 4226): write the moving factor (8 bytes, most significant first),
  // flush, and GetDigest() gives the 4-byte dynamically truncated value with
  // its top bit clear; reducing it to decimal digits is the caller's step.
  virtual FacePtr<Hash> CreateMac(const Binary& key) = 0;
};

}  // namespace Encryption
