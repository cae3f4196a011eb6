// The classes of other subsystems that the archive file system uses, reached
// through the component registry: cipher key factories, the strong random
// generator, the password derivation and the buffering sink.
#pragma once
#include <cstdint>

#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "encrarfs/EncryptedArchiveFs.h"
#include "encryption/Key.h"
#include "io/Buffering.h"
#include "io/Stream.h"

namespace Io::EncrArFs {

// The key factory of a cipher (1 Blowfish, 2 AES). A class the registry does
// not know raises the unsupported-method error.
FacePtr<Encryption::SymFactory> CipherFactory(uint32_t cipher);
// A key of the cipher from its raw bytes, and the raw bytes of a key.
FacePtr<Encryption::Key> ImportRawKey(uint32_t cipher, const Binary& raw);
Binary ExportRawKey(const FacePtr<Encryption::Key>& key, uint32_t cipher);
// A source of the strong generator giving n bytes per read. Making one costs
// far more than reading it (its seeding and key schedule), so an archive
// keeps one for all its vectors.
FacePtr<Io::Source> StrongRandomSource(uint32_t n);
// The archive key derived from a password: the password's UTF-16LE code units
// and a terminating zero, derived to the key length and imported as a key of
// the archive's cipher.
FacePtr<Encryption::Key> PasswordKey(const EncryptionMethod& method, const BaseString& password);
// A buffering sink over next passing pieces of at least minimum bytes.
FacePtr<Io::BufferingSink> CreateBufferingSink(const FacePtr<Io::Sink>& next, uint32_t minimum,
                                               uint32_t maximum);
// Everything a source delivers, as one piece.
Binary ReadAll(const FacePtr<Io::Source>& source);

}  // namespace Io::EncrArFs
