// The archive cache: the one place in a process that knows which archives
// are open and which archived files are out on disk as working copies.
//
// "CID_SafeArchive::FileArchiveCache" gives the process's one cache: every
// creator gets the live one; a new one is made only after the last holder
// let the previous one go.
#pragma once
#include <cstdint>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "safearchive/FileArchive.h"

namespace SafeArchive {

inline constexpr const char16_t kFileArchiveCacheClsid[] = u"CID_SafeArchive::FileArchiveCache";

// One line of what the cache holds: an open archive (innerPath and diskPath
// empty), or a working copy of one of its files.
struct OpenItem {
  BaseString archivePath;  // canonical
  BaseString innerPath;    // the archived file, '\' between parts
  BaseString diskPath;     // where its working copy is
  bool operator==(const OpenItem&) const = default;
};

struct FileArchiveCache : BaseFace {
  static constexpr const char16_t IID[] = u"IID_FileArchiveCache";
  using Base = BaseFace;

  // 1. The archive at path, opened (or created, with create) with the user's
  // own key and, when the key does not open it, the backup password the user
  // gives; kept open until it is locked. Null when the user could not be
  // verified or an open was cancelled by LockAll; Error 0xE7210002 when the
  // user gave up. keepKeys keeps the user's key material for the next call.
  virtual FacePtr<FileArchive> OpenArchive(const BaseString& path, bool create,
                                           const BaseString& password,
                                           const EncryptionMethod& method, bool keepKeys) = 0;
  // 2. The open archive at path, or null.
  virtual FacePtr<FileArchive> FindArchive(const BaseString& path) = 0;
  // 3. The disk path of a decrypted copy of the archived file innerPath, made
  // once per file and watched: what an application saves there is written
  // back. The archive must be open.
  virtual BaseString GetWorkingCopy(const BaseString& archivePath,
                                    const BaseString& innerPath) = 0;
  // 4. Wipes and removes the archive's working copies and closes it. A copy
  // still open in an application stops the lock (Error 0xE7210002, after a
  // message) unless force is set.
  virtual void LockArchive(const BaseString& path, uint64_t owner, bool force) = 0;
  // 5. Locks every open archive (those with the extension ".swp" stay open
  // with keepPersonal); cancelPending also cancels an open under way.
  virtual void LockAll(uint64_t owner, bool cancelPending, bool keepPersonal) = 0;
  // 6. Whether any archive is open or any working copy is out.
  virtual bool HasOpenItems(bool ignorePersonal) = 0;
  // 7. Every open archive, each followed by its working copies, in path order.
  virtual std::vector<OpenItem> ListOpenItems() = 0;
  // 8. The existing archive at path, opened with the keys and password given
  // alone (no user check, no questions: a wrong credential fails with the
  // archive's error) and kept open until it is locked; the archive already
  // open there is returned as it is.
  virtual FacePtr<FileArchive> OpenWithCredentials(const BaseString& path,
                                                   const std::vector<UserKey>& keys,
                                                   const BaseString& password) = 0;
};

}  // namespace SafeArchive
