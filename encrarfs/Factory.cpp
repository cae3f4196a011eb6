// The factory behind "CID_Io::EncrArFs::EncryptedArchiveFsFactory".
#include <cstring>

#include "durev/Object.h"
#include "encrarfs/CipherTag.h"
#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "encrarfs/Errors.h"

namespace Io::EncrArFs {
namespace {

// Each Create or Open method builds a new EncryptedArchiveFsImpl on the file and leaves all
// header, key and tree work to InitCreate or InitOpen; a null file is refused before any object
// exists.
class EncryptedArchiveFsFactoryImpl final
    : public Object::Impl<EncryptedArchiveFsFactoryImpl, EncryptedArchiveFsFactory> {
 public:
  FacePtr<EncryptedArchiveFs> Create(const FacePtr<Io::File>& file, const BaseString& password,
                                     const std::vector<UserKeyObject>& userKeys,
                                     const EncryptionMethod& method) override {
    if (!file) ThrowArchive(Msg::Id::FsArchiveMissing);
    FacePtr<EncryptedArchiveFsImpl> fs = MakeObject<EncryptedArchiveFsImpl>(file);
    fs->InitCreate(password, userKeys, method);
    return fs;
  }

  FacePtr<EncryptedArchiveFs> OpenWithUserKeys(const FacePtr<Io::File>& file,
                                               const std::vector<UserKeyObject>& userKeys) override {
    if (!file) ThrowArchive(Msg::Id::FsArchiveMissing);
    FacePtr<EncryptedArchiveFsImpl> fs = MakeObject<EncryptedArchiveFsImpl>(file);
    fs->InitOpen(userKeys, BaseString(), false);
    return fs;
  }

  FacePtr<EncryptedArchiveFs> OpenWithPassword(const FacePtr<Io::File>& file,
                                               const BaseString& password) override {
    if (!file) ThrowArchive(Msg::Id::FsArchiveMissing);
    FacePtr<EncryptedArchiveFsImpl> fs = MakeObject<EncryptedArchiveFsImpl>(file);
    fs->InitOpen({}, password, false);
    return fs;
  }

  ArchiveSummary Inspect(const FacePtr<Io::File>& file) override {
    if (!file) ThrowArchive(Msg::Id::FsArchiveMissing);
    // A file shorter than a newly created archive cannot hold a valid archive, so it is refused
    // before anything is read.
    if (file->GetSize() < kNewArchiveSize) ThrowCorrupted();
    // The header, repeating short reads; a read that brings nothing means the
    // file is not what its size claims.
    Binary header(kHeaderSize);
    uint32_t have = 0;
    // Example: if the first ReadAt returns 300 bytes, the next asks from offset 300 for the rest;
    // the min keeps a longer answer from writing past the buffer.
    while (have < kHeaderSize) {
      const Binary piece = file->ReadAt(have, kHeaderSize - have);
      if (piece.IsEmpty()) ThrowCorrupted();
      const uint32_t n = std::min(piece.GetSize(), kHeaderSize - have);
      std::memcpy(header.GetWritableData() + have, piece.GetData(), n);
      have += n;
    }
    ArchiveSummary summary;
    summary.method = ParseCipherTag(header.GetData() + HeaderOffset::CipherTag);
    // The header alone shows whether a password record exists: its password block field differs
    // from kNoBlock.
    summary.hasPassword = LoadU32(header.GetData() + HeaderOffset::PasswordBlock) != kNoBlock;

    // Opened in probe mode with no keys and no password, so only the header-level information is
    // loaded before the identifier and user-key ids are read.
    FacePtr<EncryptedArchiveFsImpl> fs = MakeObject<EncryptedArchiveFsImpl>(file);
    fs->InitOpen({}, BaseString(), true);
    summary.identifier = fs->GetIdentifier();
    summary.userKeyIds = fs->GetUserKeyIds();
    return summary;
  }
};

// Registers the factory under kFactoryClassId during static initialisation, so the object system
// can create it by that class id.
Module::FactoryRegistration g_factory{
    {kFactoryClassId, &Object::CreatorOf<EncryptedArchiveFsFactoryImpl>}};

}  // namespace
}  // namespace Io::EncrArFs
