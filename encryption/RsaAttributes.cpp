/*
 * Converts RSA keys to and from a property set that holds the key type, the export type and each
 * key number as minimal unsigned big-endian bytes. Export always writes the modulus and public
 * exponent and, when given the private function, also the primes, private exponent, CRT exponents
 * and coefficient. Import reads the key type first, then rebuilds either a full private function
 * or only the modulus and public exponent. A missing or empty number, or an unknown key type,
 * raises the bad-content error.
 */
#include "RsaAttributes.h"

#include "CryptoError.h"
#include "durev/Properties.h"
#include "encryption/Rsa.h"

namespace Encryption {

namespace {

constexpr uint32_t kPublicKeyType = 1;
constexpr uint32_t kPrivateKeyType = 2;

void SetNumber(Properties& set, const char16_t* name, const CryptoPP::Integer& value) {
  // MinEncodedSize gives the fewest bytes that hold the value, so the exponent 17 takes one byte
  // and 65537 takes three.
  Binary bytes(static_cast<uint32_t>(value.MinEncodedSize()));
  value.Encode(bytes.GetWritableData(), bytes.GetSize());
  set.SetBinary(name, bytes);
}

CryptoPP::Integer GetNumber(const Properties& set, const char16_t* name) {
  Binary bytes;
  // An absent or empty attribute is rejected rather than read as zero.
  if (!set.TryGetBinary(name, bytes) || bytes.IsEmpty()) {
    throw Error::Internal(kTagRsa, ErrorCode::Internal, "encrypt-rsa-create-badcontent");
  }
  return CryptoPP::Integer(bytes.GetData(), bytes.GetSize());
}

}  // namespace

Binary ExportRsaAttributeBlob(const CryptoPP::RSAFunction& key,
                              const CryptoPP::InvertibleRSAFunction* privateKey) {
  MemoryProperties set;
  set.SetNumber(kAttrKeyType, privateKey ? kPrivateKeyType : kPublicKeyType);
  set.SetNumber(kAttrKeyExportType, kAttrExportTypeValue);
  SetNumber(set, kAttrModulus, key.GetModulus());
  SetNumber(set, kAttrPublicExponent, key.GetPublicExponent());
  if (privateKey) {
    SetNumber(set, kAttrPrime1, privateKey->GetPrime1());
    SetNumber(set, kAttrPrime2, privateKey->GetPrime2());
    SetNumber(set, kAttrPrivateExponent, privateKey->GetPrivateExponent());
    SetNumber(set, kAttrExponent1, privateKey->GetModPrime1PrivateExponent());
    SetNumber(set, kAttrExponent2, privateKey->GetModPrime2PrivateExponent());
    SetNumber(set, kAttrCoefficient, privateKey->GetMultiplicativeInverseOfPrime2ModPrime1());
  }
  return set.Export();
}

RsaAttributeKey ImportRsaAttributeBlob(const Binary& blob, bool allowPrivate) {
  MemoryProperties set;
  set.Import(blob);
  // A blob without a key type reads as 0 and so reaches the error branch.
  const uint32_t type = set.GetNumber(kAttrKeyType, 0);
  RsaAttributeKey key;
  // A private blob read without allowPrivate takes the next branch, which builds only its public
  // half from the modulus and public exponent.
  if (type == kPrivateKeyType && allowPrivate) {
    key.privateKey = std::make_unique<CryptoPP::InvertibleRSAFunction>();
    key.privateKey->Initialize(GetNumber(set, kAttrModulus), GetNumber(set, kAttrPublicExponent),
                               GetNumber(set, kAttrPrivateExponent), GetNumber(set, kAttrPrime1),
                               GetNumber(set, kAttrPrime2), GetNumber(set, kAttrExponent1),
                               GetNumber(set, kAttrExponent2), GetNumber(set, kAttrCoefficient));
  } else if (type == kPublicKeyType || type == kPrivateKeyType) {
    key.publicKey = std::make_unique<CryptoPP::RSAFunction>();
    key.publicKey->Initialize(GetNumber(set, kAttrModulus), GetNumber(set, kAttrPublicExponent));
  } else {
    throw Error::Internal(kTagRsa, ErrorCode::Internal, "encrypt-rsa-create-badcontent");
  }
  return key;
}

}  // namespace Encryption
