// The archive cache of the process (include/safearchive/FileArchiveCache.h).
//
// Locks, always taken in this order: the open lock (held through a whole
// OpenArchive) or the locking lock (held through a whole LockArchive, and by
// a watching thread while it writes back), then the data lock (the two maps).
// OpenArchive lets go of the data lock while it asks the user and opens the
// file, so FindArchive, GetWorkingCopy and LockAll stay usable meanwhile, and
// LockAll can cancel that open.
//
// Working copies live in folders "<temp>/uea%05d" made 0700, where <temp> is
// the user's memory-backed runtime folder ($XDG_RUNTIME_DIR, else $TMPDIR,
// else /tmp). Locking an archive overwrites each copy with random bytes,
// syncs and deletes it, and removes its folder; a folder that cannot be
// removed gets a folder in place of the copy, so that nothing can save it
// there again.
//
// Events (the framework's event source named "SafeArchive::CacheEvents" in
// the object manager, topics under "cache/"): "cache/content-changed" with
// the properties "path" and "action" ("open" or "lock") after an archive was
// opened or locked, and "cache/clear-clipboard" before an archive is closed.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "durev/Error.h"
#include "durev/Event.h"
#include "durev/Impl.h"
#include "durev/Mt.h"
#include "gui/CommonDialogs.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/WatchingThread.h"

namespace SafeArchive {

class FileArchiveCacheImpl final : public Object::Impl<FileArchiveCacheImpl, FileArchiveCache>,
                                   public WatchingThread::Host {
 public:
  FileArchiveCacheImpl();
  ~FileArchiveCacheImpl() override;

  FacePtr<FileArchive> OpenArchive(const BaseString& path, bool create, const BaseString& password,
                                   const EncryptionMethod& method, bool keepKeys) override;
  FacePtr<FileArchive> FindArchive(const BaseString& path) override;
  BaseString GetWorkingCopy(const BaseString& archivePath, const BaseString& innerPath) override;
  void LockArchive(const BaseString& path, uint64_t owner, bool force) override;
  void LockAll(uint64_t owner, bool cancelPending, bool keepPersonal) override;
  bool HasOpenItems(bool ignorePersonal) override;
  std::vector<OpenItem> ListOpenItems() override;
  FacePtr<FileArchive> OpenWithCredentials(const BaseString& path, const std::vector<UserKey>& keys,
                                           const BaseString& password) override;

  // WatchingThread::Host
  std::recursive_mutex& LockingLock() override { return lockingLock_; }
  void ShowWriteBackError(const Error& e) override;

  // The dialogs the cache asks and tells the user through (an object with
  // Gui::CommonDialogs and Gui::AuthenticationDialog); null (the default):
  // while the asking thread serves a request of another process, that
  // process's "CID_Gui::CommonDialogs" made one step back up the chain of
  // callers, else (or when that fails) this process's backend
  // ("CID_Gui::CommonDialogs"), made for each question.
  void SetDialogs(const FacePtr<BaseFace>& dialogs);
  // The holder of the user's key record; by default
  // "CID_Tolmarine::UserDataHolderZMImpl".
  void SetHolder(const FacePtr<BaseFace>& holder);
  // Waits of the watching threads (tests shorten them).
  void SetWatchTiming(const WatchingThread::Timing& timing);
  // The disk folder under which working folders are made.
  static std::string TemporaryFolder();
  // Drops the process's cached user key material.
  static void ClearCachedKeys() noexcept;

 private:
  struct OpenRecord {
    FacePtr<FileArchive> archive;
    BaseString path;
  };
  struct WorkingCopy {
    BaseString archivePath;  // canonical
    BaseString innerFolder;
    std::string workingFolder;
    std::string fileName;
    FacePtr<Mt::Thread> watcher;
  };

  // The user's keys for an open (with create: the public key); empty when the
  // user could not be verified, or when the store fails and a backup password
  // was given instead.
  std::vector<UserKey> UserKeys(bool create, bool passwordGiven);
  FacePtr<FileArchive> OpenLocked(const BaseString& path, bool create, BaseString password,
                                  const EncryptionMethod& method, const std::vector<UserKey>& keys);
  // The dialogs for one question, cast to iid (see SetDialogs).
  FacePtr<BaseFace> Dialogs(const char16_t* iid);
  FacePtr<Gui::CommonDialogs> CommonDialogs();
  FacePtr<Gui::AuthenticationDialog> AuthenticationDialog();
  // The message box, shown in the process that asked for the lock.
  void ShowInUseBox(uint64_t owner, const BaseString& innerPath, const BaseString& archivePath);
  void Publish(const char16_t* topic, const BaseString& path, const char16_t* action);
  // Wipes one working copy; errors are swallowed (the lock goes on).
  void Wipe(const WorkingCopy& copy, const std::string& copyPath);

  std::recursive_mutex openLock_;
  std::recursive_mutex lockingLock_;
  std::recursive_mutex dataLock_;
  std::map<BaseString, OpenRecord> open_;
  std::map<BaseString, WorkingCopy> copies_;  // canonical archive path + inner path
  FacePtr<Mt::CurrentThread::Interrupter> pendingOpen_;
  bool cancelOpen_ = false;
  FacePtr<BaseFace> dialogs_;  // set with SetDialogs; null: see SetDialogs
  FacePtr<BaseFace> holder_;
  WatchingThread::Timing watchTiming_;
  FacePtr<Event::Source> events_;
};

// The canonical form of an archive path: realpath(3), or the path as given
// when that fails.
BaseString CanonicalArchivePath(const BaseString& path);
// Whether the archive's extension is ".swp" (any case).
bool IsPersonalExtension(const BaseString& path);
// Whether the file name ends in "zrqmsa.swp" (any case): the personal archive.
bool IsPersonalArchive(const BaseString& path);

}  // namespace SafeArchive
