// The attribute blob of RSA keys (export types 0x200200 and 0x200201): a
// framework property set with the key type, the export type 101 and the key's
// numbers as unsigned big-endian bytes of minimal length.
#pragma once
#include <memory>

#include <cryptopp/rsa.h>

#include "durev/Binary.h"

namespace Encryption {

// The public attributes of key; with privateKey, all attributes of it.
Binary ExportRsaAttributeBlob(const CryptoPP::RSAFunction& key,
                              const CryptoPP::InvertibleRSAFunction* privateKey);

struct RsaAttributeKey {
  std::unique_ptr<CryptoPP::RSAFunction> publicKey;                // set for a public key
  std::unique_ptr<CryptoPP::InvertibleRSAFunction> privateKey;     // set for a private key
};

// Reads a blob. Key type 1 gives a public key; 2 gives a private key when
// allowPrivate, else the public key inside it; any other type raises
// "encrypt-rsa-create-badcontent".
RsaAttributeKey ImportRsaAttributeBlob(const Binary& blob, bool allowPrivate);

}  // namespace Encryption
