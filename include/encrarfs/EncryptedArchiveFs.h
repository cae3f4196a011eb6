// The encrypted archive file system: one ordinary file that holds a tree of
// folders and files, every stream in it encrypted under a per-archive data key
// (docs/FORMAT.md describes the bytes). The factory creates, opens and
// inspects archives on an Io::File that the caller opened and owns; the file
// system object then runs every folder and file operation inside the archive.
//
// Every operation reports failure by throwing Error. User-facing failures carry
// 0xE7580064 (with the message of the failed check), 0xE7580065 for a failed
// authentication and 0xE7580068 when the disk file failed under the archive;
// after 0xE7580068 the object refuses further changes and the archive should
// be closed (the next open repairs it).
//
// Paths inside an archive are relative to its root, components separated by
// '\' (U+005C), the empty path being the root. Names compare by plain UTF-16
// code units, so letter case matters.
//
// Threads: every operation of EncryptedArchiveFs takes the file system's one
// recursive lock for its whole run. The streams it hands out keep the file
// system alive; each stream is meant for one thread at a time, but different
// streams of one archive may be used from different threads at once (several
// readers while one writer writes another file).
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"
#include "encryption/Key.h"
#include "io/Stream.h"

namespace Io::EncrArFs {

inline constexpr char16_t kFactoryClassId[] = u"CID_Io::EncrArFs::EncryptedArchiveFsFactory";

// Cipher numbers of EncryptionMethod.
inline constexpr uint32_t CipherNone = 0;
inline constexpr uint32_t CipherBlowfish = 1;  // needs a "CID_Encryption::Blowfish" from elsewhere
inline constexpr uint32_t CipherAes = 2;
// What Inspect reports for a cipher tag it does not know (key length 0).
inline constexpr uint32_t CipherUnknown = 0xFFFFFFFF;

// An archive's cipher: {cipher number, key length in bits}.
// AES archives use 256, 192, 128 or 56 bits; an unencrypted archive {0, 0}.
struct EncryptionMethod {
  uint32_t cipher = CipherNone;
  uint32_t keyLength = 0;
  friend bool operator==(const EncryptionMethod&, const EncryptionMethod&) = default;
};

// A user's key as callers outside the file system hold it: the identifier and
// the user's exported RSA key. The archive service imports the key and hands
// the file system a UserKeyObject.
struct UserKey {
  Binary id;
  Binary key;
};

// A user's key as the file system uses it. The key's encrypting sink wraps the
// archive's data key (a public key is enough to add a user); its decrypting
// source unwraps it (a private key is needed to open). The identifier is
// stored next to the wrapped key and matched byte for byte.
struct UserKeyObject {
  Binary id;
  FacePtr<Encryption::Key> key;
};

// What GetInfo and ListDirectory report about one entry.
struct EntryInfo {
  bool isDirectory = false;
  BaseString name;  // last path component; empty for the root
  uint64_t size = 0;  // payload bytes of a file, 0 for a folder
  uint64_t creationTime = 0;  // seconds since 1970 UTC
  uint64_t modificationTime = 0;
  uint64_t accessTime = 0;
  uint32_t attributes = 0;  // bit 0x1 read-only; other bits are stored as given
};

// What Inspect reads from an archive without authenticating.
struct ArchiveSummary {
  EncryptionMethod method;  // {CipherUnknown, 0} for an unknown cipher tag
  bool hasPassword = false;
  Binary identifier;  // 16 bytes: a GUID in its Windows binary layout
  std::vector<Binary> userKeyIds;  // table order; empty for an unencrypted archive
};

// Answers of GetType.
enum EntryType : uint32_t { EntryAbsent = 0, EntryFile = 1, EntryFolder = 2 };

// Selectors of SetTime: 0 sets creation and modification time, 2 access time;
// any other selector changes nothing.
inline constexpr uint32_t TimeCreationAndModification = 0;
inline constexpr uint32_t TimeAccess = 2;

// Modes of Move.
enum MoveMode : uint32_t {
  MoveRename = 0,      // target is the new last component, same folder
  MoveIntoFolder = 1,  // target is a folder path; the name is kept
  MoveToPath = 2,      // target is the full new path
};

inline constexpr uint32_t AttributeReadOnly = 0x1;

// Answers of GetReadOnlyReason.
enum ReadOnlyReason : uint32_t {
  Writable = 0,
  // The disk file was given without write access.
  FileNotWritable = 1,
  // The archive was not closed cleanly and its repair could not be written
  // (a full disk, a read-only medium or file, a failing disk). It was repaired
  // in memory: everything can be read, nothing can be changed, and the next
  // open that can write repairs it on disk.
  RepairNotWritten = 2,
};

// One open archive. Outside a group (BeginGroup) every change is complete on
// disk when its operation returns. Access times that reads set are kept in
// memory and written with the next commit that writes anything, or when the
// object is released (then only where the archive takes changes, and a
// failure is not reported).
struct EncryptedArchiveFs : BaseFace {
  static constexpr const char16_t IID[] = u"IID_EncryptedArchiveFs";
  using Base = BaseFace;

  // 1. A new, empty archive on file with this archive's cipher, data key,
  // user-key table and password record, and a new identifier: it opens with
  // the same user keys and the same password.
  virtual FacePtr<EncryptedArchiveFs> CreateEmptyClone(const FacePtr<Io::File>& file) = 0;
  // 2. Whether the archive has a password record.
  virtual bool HasPassword() = 0;
  // 3. Sets or replaces the password; an empty one removes it. An unencrypted
  // archive cannot take a password.
  virtual void SetPassword(const BaseString& password) = 0;
  // 4. The identifiers of the user-key table, in table order (empty without a cipher).
  virtual std::vector<Binary> GetUserKeyIds() = 0;
  // 5. Rewrites the user-key table: the existing entries whose identifiers are
  // in keep (table order), then one entry per key of newKeys. An unencrypted
  // archive has no table and refuses with the unsupported-method error.
  virtual void UpdateUserKeys(const std::vector<UserKeyObject>& newKeys,
                              const std::vector<Binary>& keep) = 0;
  // 6. A source over the file's content. It counts as a reader until it has
  // delivered its end or is released; a file with readers cannot be written,
  // moved or deleted. Reading saves the access time where the archive takes
  // changes; it never fails because that write could not be made.
  virtual FacePtr<Io::Source> OpenFileRead(const BaseString& path) = 0;
  // 7. A sink that writes the file's new content (a new file, or an existing one
  // when overwrite is set). The content goes to new blocks; Flush ends it and
  // then, in one small write, makes the entry name it with its size, so that
  // a crash at any moment leaves the file's old content or its new one. A new
  // file is listed in memory while it is written but stored in its folder only
  // by Flush. A sink released without Flush (a failed or cancelled store)
  // gives its blocks back: a replaced file keeps its old content, a new file
  // goes away. The file counts as open for writing until then.
  virtual FacePtr<Io::Sink> OpenFileWrite(const BaseString& path, bool overwrite) = 0;
  // 8. Creates a folder; with createParents also every missing folder above it.
  virtual void CreateDirectory(const BaseString& path, bool createParents) = 0;
  // 9. Deletes a file that no stream has open; its blocks are wiped.
  virtual void DeleteFile(const BaseString& path) = 0;
  // 10. Deletes a folder; recursive deletes its content first (stopping at the
  // first failure), else the folder must be empty.
  virtual void DeleteDirectory(const BaseString& path, bool recursive) = 0;
  // 11. EntryAbsent, EntryFile or EntryFolder; never throws for a missing path.
  virtual uint32_t GetType(const BaseString& path) = 0;
  // 12.
  virtual EntryInfo GetInfo(const BaseString& path) = 0;
  // 13. The children of a folder in name order.
  virtual std::vector<EntryInfo> ListDirectory(const BaseString& path) = 0;
  // 14. Replaces the whole attributes word (read-only does not protect it).
  virtual void SetAttributes(const BaseString& path, uint32_t attributes) = 0;
  // 15. See TimeCreationAndModification and TimeAccess.
  virtual void SetTime(const BaseString& path, uint32_t selector, uint64_t time) = 0;
  // 16. Renames or moves an entry with its whole subtree; see MoveMode. An
  // entry that a stream has open, or a folder with an open entry below it, is
  // refused ("File cannot be overwritten or deleted because it is still
  // opened."): streams know their entries by path, so an open entry stays
  // where it is until its streams end.
  virtual void Move(const BaseString& path, const BaseString& target, uint32_t mode) = 0;
  // 17. The 16-byte archive identifier.
  virtual Binary GetIdentifier() = 0;
  // 18. Writable, or why this archive is open for reading only (every change
  // then fails: 0xE7580064 "File or directory is read only." for a file
  // without write access, 0xE7580068 when a repair could not be written).
  virtual uint32_t GetReadOnlyReason() = 0;
  // 19. Opens a group: the changes until the matching EndGroup share one
  // update, so that they need not each reach the disk on their own. Groups
  // nest. Inside a group a change is durable once the group commits: at its
  // end, at a checkpoint (about every second or 64 MiB of content, checked
  // when a change ends), at Commit, and when the archive is released.
  // A crash loses at most the changes since the last commit, never the
  // archive and never a file that was complete at a commit.
  virtual void BeginGroup() = 0;
  // 20. Ends a group; the end of the outermost one commits it.
  virtual void EndGroup() = 0;
  // 21. Makes every change so far durable now, and access times that reads
  // have set (where the archive takes changes).
  virtual void Commit() = 0;
};

// The static factory behind kFactoryClassId. It keeps no state and takes no lock.
struct EncryptedArchiveFsFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_EncryptedArchiveFsFactory";
  using Base = BaseFace;

  // Writes a new archive onto file (its old content is replaced). An empty
  // password means no password record; user keys may be empty. The method's
  // cipher must be 0, 1 or 2; an unencrypted archive ignores keys and password.
  virtual FacePtr<EncryptedArchiveFs> Create(const FacePtr<Io::File>& file,
                                             const BaseString& password,
                                             const std::vector<UserKeyObject>& userKeys,
                                             const EncryptionMethod& method) = 0;
  // Opens an archive and unwraps its data key with the first user key that fits
  // (0xE7580065 when none does). An unencrypted archive needs no key.
  virtual FacePtr<EncryptedArchiveFs> OpenWithUserKeys(
      const FacePtr<Io::File>& file, const std::vector<UserKeyObject>& userKeys) = 0;
  // Opens an archive with its password (0xE7580065 when it is wrong or the
  // archive has none). An unencrypted archive needs no password.
  virtual FacePtr<EncryptedArchiveFs> OpenWithPassword(const FacePtr<Io::File>& file,
                                                       const BaseString& password) = 0;
  // Reads the header and the user-key identifiers without authenticating. A null
  // file fails "Archive file does not exist.".
  virtual ArchiveSummary Inspect(const FacePtr<Io::File>& file) = 0;
};

}  // namespace Io::EncrArFs
