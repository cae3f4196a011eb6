/*
 * Reaches classes of other subsystems through the component registry, raising an error whenever a
 * class id yields no object. CipherFactory selects the cipher's class by id and is the only path
 * to a key importer: ImportRawKey goes through it, and ExportRawKey does the reverse on the key
 * itself. PasswordKey encodes the password, derives key material and hands it to ImportRawKey.
 * ReadAll drains a source into one Binary. No state is shared between these functions.
 */
#include "encrarfs/Services.h"

#include <cstring>
#include <vector>

#include "durev/Object.h"
#include "encrarfs/CipherTag.h"
#include "encrarfs/Errors.h"
#include "encryption/Derive.h"
#include "encryption/Random.h"

namespace Io::EncrArFs {

FacePtr<Encryption::SymFactory> CipherFactory(uint32_t cipher) {
  auto factory = Object::Create<Encryption::SymFactory>(CipherClassId(cipher));
  if (!factory) ThrowArchive(Msg::Id::FsUnsupportedMethod);
  return factory;
}

FacePtr<Encryption::Key> ImportRawKey(uint32_t cipher, const Binary& raw) {
  auto importer = CipherFactory(cipher).CheckedCast<Encryption::KeyImporter>(kModuleTag);
  return importer->Import(RawKeyFormat(cipher), raw, 0);
}

Binary ExportRawKey(const FacePtr<Encryption::Key>& key, uint32_t cipher) {
  return key.CheckedCast<Encryption::Exportable>(kModuleTag)->Export(RawKeyFormat(cipher));
}

FacePtr<Io::Source> StrongRandomSource(uint32_t n) {
  auto factory = Object::Create<Encryption::RandomFactory>(Encryption::kStrongRandomFactoryClassId);
  if (!factory) ThrowInternal("encrarfs-norandom");
  return factory->CreateRandomSource(n);
}

FacePtr<Encryption::Key> PasswordKey(const EncryptionMethod& method, const BaseString& password) {
  auto derive = Object::Create<Encryption::DeriveKeyFactory>(Encryption::kDeriveClassId);
  if (!derive) ThrowInternal("encrarfs-noderive");
  const std::u16string& text = password.str();
  // Two bytes per code unit plus two more that the loop never writes, which stay zero as the
  // terminator; for example "ab" gives 6 bytes: 61 00 62 00 00 00.
  Binary bytes(uint32_t(text.size() * 2 + 2));
  uint8_t* p = bytes.GetWritableData();
  // The low byte goes first, so the encoding is little-endian.
  for (char16_t c : text) {
    *p++ = uint8_t(c);
    *p++ = uint8_t(c >> 8);
  }
  // keyLength is passed as a bit count, so the derivation returns (keyLength + 7) / 8 bytes of
  // material.
  const Binary material = derive->Derive(method.keyLength, bytes);
  return ImportRawKey(method.cipher, material);
}

FacePtr<Io::BufferingSink> CreateBufferingSink(const FacePtr<Io::Sink>& next, uint32_t minimum,
                                               uint32_t maximum) {
  auto creator = Object::Create<Io::BufferingSink::Creator>(u"CID_Io::BufferingSink_Creator");
  if (!creator) ThrowInternal("encrarfs-nobuffering");
  FacePtr<Io::BufferingSink> sink = creator->Create(next);
  // The size limits are set after creation, so every piece written to the sink uses them.
  sink->SetChunkSizes(minimum, maximum);
  return sink;
}

Binary ReadAll(const FacePtr<Io::Source>& source) {
  std::vector<Binary> pieces;
  uint64_t total = 0;
  while (!source->IsEnd()) {
    Binary piece = source->Read();
    // Empty pieces are skipped and do not end the loop; only IsEnd() does.
    if (piece.IsEmpty()) continue;
    total += piece.GetSize();
    // The total is kept in 64 bits so that it can be tested against the 32-bit size limit of a
    // Binary before it overflows.
    if (total > 0xFFFFFFFFu) ThrowCorrupted();
    pieces.push_back(std::move(piece));
  }
  return Binary::Join(pieces);
}

}  // namespace Io::EncrArFs
