// The archive service: one SafeArchive::FileArchive object per encrypted
// archive file, the streams it hands out over archived files, and the small
// signal object an owner may attach to it.
//
// Every operation reports failure by throwing Error. Paths inside an archive
// are relative to its root, components separated by '\', the empty path being
// the root. Disk paths are ordinary Linux paths.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "encrarfs/EncryptedArchiveFs.h"

namespace SafeArchive {

// Class identifiers of the archive service's factory.
inline constexpr const char16_t kFileArchiveClsid[] = u"CID_SafeArchive::FileArchiveImpl";
inline constexpr const char16_t kSignalClsid[] = u"CID_SafeArchive::SignalImpl";

// The value types that cross this interface are those of the archive file
// system; the service adds no format of its own.
using Io::EncrArFs::CipherAes;
using Io::EncrArFs::CipherBlowfish;
using Io::EncrArFs::CipherNone;
using Io::EncrArFs::CipherUnknown;  // ProbeArchive's answer for a tag outside 0..2
// {cipher number, key length in bits}; AES uses 256, 192, 128 or 56 bits.
using EncryptionMethod = Io::EncrArFs::EncryptionMethod;
// The identifier under which the archive stores a user's wrapped data key, and
// the user's RSA key exported with type 0x200200 (a public key to add the user,
// the private key to open the archive).
using UserKey = Io::EncrArFs::UserKey;
using EntryInfo = Io::EncrArFs::EntryInfo;
using Io::EncrArFs::MoveMode;
using Io::EncrArFs::MoveIntoFolder;
using Io::EncrArFs::MoveRename;
using Io::EncrArFs::MoveToPath;
using Io::EncrArFs::AttributeReadOnly;
using Io::EncrArFs::TimeAccess;
using Io::EncrArFs::TimeCreationAndModification;
inline constexpr uint32_t AttributeDirectory = 0x10;

// The archive identifier: a GUID in its Windows binary layout.
using ArchiveId = std::array<uint8_t, 16>;

// An event one party raises and another waits for; each Notify lets exactly one
// Wait through (auto-reset). Safe to use from any thread.
struct Signal : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Signal";
  using Base = BaseFace;
  virtual void Notify() = 0;
  // Blocks until notified. A thread interrupted meanwhile gets Error 0xE7210003.
  virtual void Wait() = 0;
};

// Reads one archived file in pieces. Made only by FileArchive::OpenStream; while
// it lives, its archive cannot be closed. Meant for one caller at a time.
struct FileArchiveStream : BaseFace {
  static constexpr const char16_t IID[] = u"IID_FileArchiveStream";
  using Base = BaseFace;
  // Up to maxCount bytes into data; returns how many. 0 means the end of the file.
  virtual uint32_t Read(uint32_t maxCount, Binary& data) = 0;
  // True once everything has been read.
  virtual bool IsEnd() = 0;
  // Starts again at the first byte.
  virtual void Rewind() = 0;
  // Drops count bytes (stops early at the end of the file).
  virtual void Skip(int64_t count) = 0;
  // How many bytes Read and Skip have taken since the start; Rewind clears it.
  virtual uint64_t GetPosition() = 0;
};

// One encrypted archive file. An object is closed when made; Open opens or
// creates an archive, Close closes it and the object may be opened again.
// Every operation except ProbeArchive, SetSignal and GetArchiveId runs under
// the archive's lock, copies included; operations that need an open archive
// fail with 0xE7580067 when it is closed. Safe to call from any thread.
struct FileArchive : BaseFace {
  static constexpr const char16_t IID[] = u"IID_FileArchive";
  using Base = BaseFace;

  // 1. Reads the header of the archive file at path without authenticating:
  // its cipher ({CipherUnknown, 0} for a tag this system does not know),
  // whether it has a password, its identifier and the identifiers of its user
  // keys. Needs no open archive. A missing file fails "Archive file does not exist.".
  virtual EncryptionMethod ProbeArchive(const BaseString& path, bool& hasPassword, ArchiveId& id,
                                        std::vector<Binary>& keyIds) = 0;
  // 2. Opens the archive at path, or creates it when create is set (with the
  // given method, user keys and password; an empty password means none).
  // Opening uses the password when it is not empty, else the user keys (each
  // carrying a private key). Fails when an archive is already open. An
  // existing archive that cannot be opened for writing (a read-only file or
  // medium) is opened for reading only; see GetReadOnlyReason.
  virtual void Open(const BaseString& path, const std::vector<UserKey>& keys,
                    const BaseString& password, bool create, const EncryptionMethod& method) = 0;
  // 3. Closes the archive; refused while streams over it are alive. Deletes the
  // archive file when DeleteOnClose was asked for.
  virtual void Close() = 0;
  // 4. Makes the next successful Close delete the archive file.
  virtual void DeleteOnClose() = 0;
  // 5. Whether the archive has a password record.
  virtual bool HasPassword() = 0;
  // 6. Sets or changes the password; an empty one removes it.
  virtual void SetPassword(const BaseString& password) = 0;
  // 7. The identifiers of the archive's user keys.
  virtual std::vector<Binary> GetUserKeys() = 0;
  // 8. Rewrites the user-key table: the entries whose identifiers are in keep,
  // then one entry per key of newKeys (public keys). A key that cannot be
  // imported is skipped.
  virtual void SetUserKeys(const std::vector<UserKey>& newKeys, const std::vector<Binary>& keep) = 0;
  // 9. The entries of a folder in name order.
  virtual std::vector<EntryInfo> ListDirectory(const BaseString& path) = 0;
  // 10.
  virtual EntryInfo GetFileInfo(const BaseString& path) = 0;
  // 11. True for an existing file or folder.
  virtual bool Exists(const BaseString& path) = 0;
  // 12. True for a folder, false for a file; a missing path fails.
  virtual bool IsDirectory(const BaseString& path) = 0;
  // 13. Without createParents a missing parent fails.
  virtual void CreateDirectory(const BaseString& path, bool createParents) = 0;
  // 14. Removes an empty folder.
  virtual void RemoveDirectory(const BaseString& path) = 0;
  // 15. Encrypts the disk file into the archive folder under the disk file's
  // name. On any failure during the copy the new content is dropped: a new
  // entry goes away, a replaced file keeps its old content.
  virtual void StoreFile(const BaseString& diskPath, const BaseString& archiveFolder,
                         bool overwrite) = 0;
  // 16. Decrypts the archived file into the disk folder under its own name. On
  // any failure during the copy the half-written disk file is deleted.
  virtual void ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                           bool overwrite) = 0;
  // 17.
  virtual void DeleteFile(const BaseString& path) = 0;
  // 18. Replaces the attribute word (the read-only bit does not block this).
  virtual void SetAttributes(const BaseString& path, uint32_t attributes) = 0;
  // 19. See MoveMode; any other mode does nothing.
  virtual void Move(const BaseString& source, const BaseString& target, uint32_t mode) = 0;
  // 20. A stream over the archived file; it holds a reference to this archive.
  virtual FacePtr<FileArchiveStream> OpenStream(const BaseString& path) = 0;
  // 21. Writes everything the source delivers (until its end; expectedLength
  // does not bound the copy) into the archived file at path. On any failure
  // during the copy the new content is dropped as in StoreFile.
  virtual void WriteFromStream(const BaseString& path, const FacePtr<FileArchiveStream>& source,
                               uint64_t expectedLength, bool overwrite) = 0;
  // 22. Keeps the signal (replacing any earlier one).
  virtual void SetSignal(const FacePtr<Signal>& signal) = 0;
  // 23. The archive's identifier; only meaningful while open.
  virtual ArchiveId GetArchiveId() = 0;
  // 24. 0 when the open archive takes changes, else why it is open for
  // reading only: 1 the file cannot be written, 2 it needed a repair that
  // could not be written (full disk, read-only file or medium), which was
  // made in memory (Io::EncrArFs::ReadOnlyReason). Every change then fails.
  virtual uint32_t GetReadOnlyReason() { return 0; }
  // 25. Opens a group of changes: until the matching EndGroup the changes
  // share one update and are made durable together, at the group's end and at
  // checkpoints about every second; a crash loses at most the changes since
  // the last of those. Outside a group each change is durable when its
  // operation returns. Groups nest; Close commits an open one.
  virtual void BeginGroup() {}
  // 26. Ends a group; the end of the outermost one makes its changes durable.
  virtual void EndGroup() {}
  // 27. Sets times of the entry at path (seconds since 1970 UTC): selector 0
  // (TimeCreationAndModification) the creation and the modification time, 2
  // (TimeAccess) the access time; any other selector changes nothing.
  virtual void SetTime(const BaseString& path, uint32_t selector, uint64_t time) = 0;
};

}  // namespace SafeArchive
