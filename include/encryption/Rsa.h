// RSA keys: class "CID_Encryption::RSA" hands out an Encryption::AsymFactory
// (also an Encryption::KeyImporter). Its keys are Encryption::SignableKey and
// Encryption::Exportable; a public key has kind PublicKey (1), a private key
// PrivateKey (2). Key pairs have 512 to 2048 bits and public exponent 17.
//
// A public key encrypts (RSAES-PKCS1-v1_5; the sink collects everything and
// encrypts it as one message on Flush, at most modulus bytes - 11) and
// verifies; a private key decrypts, signs and verifies.
#pragma once
#include <cstdint>

#include "encryption/Hash.h"
#include "encryption/Key.h"

namespace Encryption {

inline constexpr char16_t kRsaClassId[] = u"CID_Encryption::RSA";

// Export types.
inline constexpr uint32_t ExportRsaAttributes = 0x200200;        // private: all attributes
inline constexpr uint32_t ExportRsaPublicAttributes = 0x200201;  // public attributes only
inline constexpr uint32_t ExportRsaPkcs8 = 0x200300;             // private key, DER PrivateKeyInfo
inline constexpr uint32_t ExportRsaSpki = 0x200400;              // public key, DER SubjectPublicKeyInfo

// Signature types: all EMSA-PKCS1-v1_5.
enum SignatureType : uint32_t {
  SignMd5 = 0,          // MD5 with its DigestInfo
  SignMd5Bare = 1,      // the bare 16-byte MD5
  SignSha1 = 2,         // SHA-1 with its DigestInfo
  SignSha1Bare = 3,     // the bare 20-byte SHA-1
  SignSha1Md5Bare = 4,  // the bare 36 bytes SHA-1(data) || MD5(data)
};

// Attribute blob entries (export types 0x200200 / 0x200201). Numbers are
// unsigned big-endian bytes of minimal length.
inline constexpr char16_t kAttrKeyType[] = u"_ATTR_KEY_TYPE";  // 1 public, 2 private
inline constexpr char16_t kAttrKeyExportType[] = u"_ATTR_KEY_EXPORT_TYPE";  // 101
inline constexpr char16_t kAttrModulus[] = u"ATTR_MODULUS";
inline constexpr char16_t kAttrPublicExponent[] = u"ATTR_PUBLIC_EXPONENT";
inline constexpr char16_t kAttrPrime1[] = u"ATTR_PRIME_1";
inline constexpr char16_t kAttrPrime2[] = u"ATTR_PRIME_2";
inline constexpr char16_t kAttrPrivateExponent[] = u"ATTR_PRIVATE_EXPONENT";
inline constexpr char16_t kAttrExponent1[] = u"ATTR_EXPONENT_1";
inline constexpr char16_t kAttrExponent2[] = u"ATTR_EXPONENT_2";
inline constexpr char16_t kAttrCoefficient[] = u"ATTR_COEFFICIENT";
inline constexpr uint32_t kAttrExportTypeValue = 101;

struct AsymFactory : KeyFactory {
  static constexpr const char16_t IID[] = u"IID_Encryption::AsymFactory";
  using Base = KeyFactory;
  // A new, validated key pair with public exponent 17.
  virtual void GenerateKeyPair(uint32_t bits, FacePtr<Key>& publicKey, FacePtr<Key>& privateKey,
                               uint32_t purpose) = 0;
};

struct Verifier : Io::Sink {
  static constexpr const char16_t IID[] = u"IID_Encryption::Verifier";
  using Base = Io::Sink;
  // After Flush(): true when the signature matches the data written.
  virtual bool GetResult() = 0;
};

struct SignableKey : Key {
  static constexpr const char16_t IID[] = u"IID_Encryption::SignableKey";
  using Base = Key;
  // Private key only: data written is signed; after Flush(), GetDigest() is
  // the signature (modulus length).
  virtual FacePtr<Hash> CreateSigner(uint32_t type) = 0;
  virtual FacePtr<Verifier> CreateVerifier(uint32_t type, const Binary& signature) = 0;
  // Private key only: signs a digest computed elsewhere (16, 16, 20, 20 or 36
  // bytes for types 0 to 4).
  virtual Binary SignHash(uint32_t type, const Binary& hash) = 0;
  virtual bool VerifyHash(uint32_t type, const Binary& hash, const Binary& signature) = 0;
};

}  // namespace Encryption
