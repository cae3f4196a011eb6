// The RSA signature schemes behind the five signature types, over data or over
// a digest computed elsewhere.
#pragma once
#include <cstdint>
#include <memory>

#include <cryptopp/rsa.h>

namespace Encryption {

// Digest length a precomputed hash must have for the type; 0 for an unknown type.
uint32_t PrehashedLength(uint32_t type);

// Schemes for a signature type; null for an unknown type. With prehashed the
// scheme takes the caller's digest bytes as its digest.
std::unique_ptr<CryptoPP::PK_Signer> NewRsaSigner(uint32_t type, bool prehashed,
                                                  const CryptoPP::InvertibleRSAFunction& key);
std::unique_ptr<CryptoPP::PK_Verifier> NewRsaVerifier(uint32_t type, bool prehashed,
                                                      const CryptoPP::RSAFunction& key);

}  // namespace Encryption
