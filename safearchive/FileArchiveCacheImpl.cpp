/*
 * Keeps the process's one cache of unlocked archives and of the working copies extracted from
 * them, with the user's key material held in globals shared by all caches. OpenArchive fetches the
 * user's keys, then OpenLocked probes and opens the file, asking the user again after
 * authentication failures, and records the archive in open_ under its canonical path.
 * GetWorkingCopy extracts one inner file into a fresh private folder and starts a watching thread
 * on it. LockArchive and LockAll undo both: they wipe and delete each copy, close the archive and
 * publish events. The factory at the end hands out the live cache while anyone holds it, and
 * builds a new one otherwise.
 */
#include "safearchive/FileArchiveCacheImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <optional>
#include <utility>

#include "durev/Bytes.h"
#include "durev/Object.h"
#include "durev/ObjectManager.h"
#include "encryption/Random.h"
#include "encryption/Rsa.h"
#include "io/Stream.h"
#include "messages/Msg.h"
#include "remote/ThisThread.h"
#include "safearchive/OpenFiles.h"
#include "safearchive/UserDataHolder.h"

namespace SafeArchive {

namespace {

// The export format and key size used only when UserKeys makes a new pair.
constexpr uint32_t kUserKeyExportType = 0x200200;
constexpr uint32_t kUserKeyBits = 1024;
// FileArchive::Open fails with either of these when it needs other credentials; OpenLocked then
// asks the user again, showing a message first only for the first code.
constexpr uint32_t kUserAuthenticationFailed = 0xE7580065;
constexpr uint32_t kAuthenticationNeedsNoMessage = 0xE758001F;
constexpr uint32_t kHolderMissingCode = 0xFFFFFFEF;  // -17 from the identity store
// The most working folders the search for a fresh name tries.
constexpr int kMaxWorkingFolders = 100000;
// Wipe reads one block of random bytes this big and writes it over each block of a copy.
constexpr uint32_t kWipeBlock = 4096;

// The user's key material, shared by the process's caches.
std::mutex g_keysMutex;
// Filled by UserKeys and kept until ClearCachedKeys; both guarded by g_keysMutex.
Binary g_publicKey;
Binary g_privateKey;

[[noreturn]] void RaiseCancelled() { throw Error(ErrorCode::Cancelled, BaseString()); }

[[noreturn]] void RaiseCache(const char* format, const std::string& arg) {
  throw Error::Internal("cache", ErrorCode::Internal, format, arg.c_str());
}

// The suffix from the last dot on, when that dot lies in the file-name part: "a/b.tar.SWP" gives
// ".SWP", while "dir.v/file" gives nothing, as its dot comes before the last slash.
BaseString Extension(const BaseString& path) {
  const size_t slash = path.str().find_last_of(u"/\\");
  const size_t dot = path.str().rfind(u'.');
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
  return BaseString(path.str().substr(dot));
}

// Character by character through towlower; strings of different lengths never match.
bool EqualsNoCase(const BaseString& a, const BaseString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Compares only the last tail.size() characters of s.
bool EndsWithNoCase(const BaseString& s, std::u16string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::towlower(s[s.size() - tail.size() + i]) != std::towlower(tail[i])) return false;
  }
  return true;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------

BaseString CanonicalArchivePath(const BaseString& path) {
  char resolved[PATH_MAX];
  // realpath resolves links, "." and ".." and fails for a path that does not exist yet, so an
  // archive not yet created keeps the path as given.
  if (::realpath(path.ToUtf8().c_str(), resolved) == nullptr) return path;
  return BaseString::FromUtf8(resolved);
}

bool IsPersonalExtension(const BaseString& path) {
  // Example: "x/Notes.SWP" and "x/a.tar.swp" both count, as Extension sees only the last suffix,
  // ".SWP" or ".swp".
  return EndsWithNoCase(Extension(path), u".swp") && Extension(path).size() == 4;
}

bool IsPersonalArchive(const BaseString& path) { return EndsWithNoCase(path, u"zrqmsa.swp"); }

std::string FileArchiveCacheImpl::TemporaryFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string is passed over like an unset one.
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

void FileArchiveCacheImpl::ClearCachedKeys() noexcept {
  std::lock_guard lock(g_keysMutex);
  g_publicKey = Binary();  // the old bytes are zeroed as they are freed
  g_privateKey = Binary();
}

// ---- the cache ------------------------------------------------------------------------

FileArchiveCacheImpl::FileArchiveCacheImpl() {
  auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager");
  // Without an object manager events_ stays null and Publish does nothing.
  if (manager) {
    events_ = manager
                  ->CreateNamedObject(Value(u"SafeArchive::CacheEvents"), u"CID_Event::Source",
                                      Event::Source::IID)
                  .Cast<Event::Source>();
  }
}

FileArchiveCacheImpl::~FileArchiveCacheImpl() {
  // Watchers hold the cache; a cache that goes has none left running.
  for (auto& [key, copy] : copies_) {
    if (copy.watcher) copy.watcher->Interrupt();
  }
}

void FileArchiveCacheImpl::SetDialogs(const FacePtr<BaseFace>& dialogs) {
  std::lock_guard lock(dataLock_);
  dialogs_ = dialogs;
}

void FileArchiveCacheImpl::SetHolder(const FacePtr<BaseFace>& holder) {
  std::lock_guard lock(dataLock_);
  holder_ = holder;
}

void FileArchiveCacheImpl::SetWatchTiming(const WatchingThread::Timing& timing) {
  std::lock_guard lock(dataLock_);
  watchTiming_ = timing;
}

FacePtr<BaseFace> FileArchiveCacheImpl::Dialogs(const char16_t* iid) {
  {
    std::lock_guard lock(dataLock_);
    // The pointer is copied under the lock, so a concurrent SetDialogs cannot change it
    // mid-question.
    if (dialogs_) return dialogs_;
  }
  // Serving a request of another process: the dialogs of that process, made
  // one step back (asked outside the data lock, as the question is).
  if (FacePtr<BaseFace> caller = Object::Remote::CreateInCaller(Gui::kCommonDialogsClsid, iid)) {
    return caller;
  }
  // Last resort: a new backend object for each question; CommonDialogs and AuthenticationDialog
  // each cast the same kind of object to their own interface.
  return Object::CreateObject(Gui::kCommonDialogsClsid, nullptr);
}

FacePtr<Gui::CommonDialogs> FileArchiveCacheImpl::CommonDialogs() {
  return Dialogs(Gui::CommonDialogs::IID).CheckedCast<Gui::CommonDialogs>("cache");
}

FacePtr<Gui::AuthenticationDialog> FileArchiveCacheImpl::AuthenticationDialog() {
  return Dialogs(Gui::AuthenticationDialog::IID).CheckedCast<Gui::AuthenticationDialog>("cache");
}

void FileArchiveCacheImpl::Publish(const char16_t* topic, const BaseString& path,
                                   const char16_t* action) {
  if (!events_) return;
  PropertyMap properties;
  properties[u"path"] = Value(path);
  // A null action, as for "cache/clear-clipboard", leaves the property out.
  if (action) properties[u"action"] = Value(action);
  try {
    events_->Publish(topic, properties);
  } catch (const Error&) {
    // An observer's failure is its own; the cache's work is done.
  }
}

void FileArchiveCacheImpl::ShowWriteBackError(const Error& e) {
  // Called through WatchingThread::Host; a failure to show the error is dropped here, so nothing
  // is thrown back to the caller.
  try {
    CommonDialogs()->ShowError(e, 0);
  } catch (const Error&) {
  }
}

std::vector<UserKey> FileArchiveCacheImpl::UserKeys(bool create, bool passwordGiven) {
  // g_keysMutex is held for the whole call, so two opens cannot both find no key and each make a
  // pair; dataLock_ is taken inside it only to read holder_.
  std::lock_guard lock(g_keysMutex);
  if (g_privateKey.IsEmpty()) {
    FacePtr<Tolmarine::UserDataHolder> holder;
    {
      std::lock_guard data(dataLock_);
      holder = holder_ ? holder_.Cast<Tolmarine::UserDataHolder>()
                       : Object::Create<Tolmarine::UserDataHolder>(Tolmarine::kUserDataHolderClsid);
    }
    if (!holder) return {};
    Binary record;
    try {
      record = holder->LoadUserData();
    } catch (const Error& e) {
      // No key in the store yet: with create a new pair is made below. An
      // open with a backup password goes on without the user's key.
      if (!create) {
        // Without create, a missing record, or any store error once a password was given, means no
        // keys; any other error goes to the caller.
        if (e.GetCode() == kHolderMissingCode || passwordGiven) return {};
        throw;
      }
    }
    // A record that cannot be split means no keys.
    if (!record.IsEmpty() && !Tolmarine::SplitUserKeyRecord(record, g_publicKey, g_privateKey)) return {};
    if (g_privateKey.IsEmpty()) {
      if (!create) return {};
      // The first archive of this user: a new pair. A pair that exists is
      // never replaced, or every archive made with it would be lost to its
      // owner.
      auto rsa = Object::Create<Encryption::AsymFactory>(u"CID_Encryption::RSA");
      FacePtr<Encryption::Key> publicKey, privateKey;
      rsa->GenerateKeyPair(kUserKeyBits, publicKey, privateKey, 0);
      Binary pub = publicKey.CheckedCast<Encryption::Exportable>("cache")->Export(kUserKeyExportType);
      Binary priv =
          privateKey.CheckedCast<Encryption::Exportable>("cache")->Export(kUserKeyExportType);
      // The new pair is cached only after the store took it; when the store refuses, no keys are
      // returned and nothing is cached.
      if (!holder->StoreUserData(Tolmarine::JoinUserKeyRecord(pub, priv))) return {};
      g_publicKey = pub;
      g_privateKey = priv;
    }
  }
  // One key with an empty id: the public key when creating, the private key otherwise.
  return {UserKey{Binary(), create ? g_publicKey : g_privateKey}};
}

FacePtr<FileArchive> FileArchiveCacheImpl::OpenArchive(const BaseString& path, bool create,
                                                       const BaseString& password,
                                                       const EncryptionMethod& method,
                                                       bool keepKeys) {
  // Opens run one at a time; LockAll does not take this lock, so it can still stop a pending open
  // through pendingOpen_.
  std::lock_guard openLock(openLock_);
  // The keys are copied out before ClearCachedKeys runs, so dropping the cache does not affect
  // this open.
  std::vector<UserKey> keys = UserKeys(create, !password.empty());
  if (!keepKeys) ClearCachedKeys();
  // Without the user's key a backup password still opens an existing archive.
  if (keys.empty() && (create || password.empty())) return {};
  bool reopen = false;
  {
    std::lock_guard data(dataLock_);
    const BaseString canonical = CanonicalArchivePath(path);
    auto it = open_.find(canonical);
    if (it != open_.end()) {
      // An archive already open is returned as it is, without the password or keys being checked
      // again.
      if (!create) return it->second.archive;
      // Creating over an open archive first locks it, wiping its copies and closing it, then
      // creates it anew.
      reopen = true;
    }
    cancelOpen_ = false;
    // Lets LockAll interrupt this thread while OpenLocked asks the user or opens the file.
    pendingOpen_ = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->GetInterrupter();
  }
  try {
    if (reopen) LockArchive(path, 0, false);
    return OpenLocked(path, create, password, method, keys);
  } catch (const Error& e) {
    bool cancelled = false;
    {
      std::lock_guard data(dataLock_);
      pendingOpen_.Reset();
      cancelled = std::exchange(cancelOpen_, false);
    }
    // An interrupted open returns null; the thread's interruption is cleared only when LockAll had
    // set cancelOpen_.
    if (e.HasCode(ErrorCode::Interrupted)) {
      // The stop was LockAll's, meant for this open alone: the thread goes on.
      if (cancelled) Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->ClearInterruption();
      return {};
    }
    throw;
  }
}

FacePtr<FileArchive> FileArchiveCacheImpl::OpenLocked(const BaseString& path, bool create,
                                                      BaseString password,
                                                      const EncryptionMethod& method,
                                                      const std::vector<UserKey>& keys) {
  auto archive = Object::Create<FileArchive>(kFileArchiveClsid);
  bool hasPassword = false;
  bool userKeyIsIn = false;
  try {
    ArchiveId id{};
    std::vector<Binary> keyIds;
    // hasPassword goes to the authentication dialog; userKeyIsIn is set when any probed key id
    // equals the id of a given key, and decides whether a personal archive is offered for
    // deletion.
    archive->ProbeArchive(path, hasPassword, id, keyIds);
    for (const Binary& keyId : keyIds) {
      for (const UserKey& key : keys) userKeyIsIn = userKeyIsIn || keyId == key.id;
    }
  } catch (const Error&) {
    // The open below says what is wrong with the file.
  }
  // Loops until Open succeeds; any error other than the two authentication codes, and a Cancelled
  // from the user, leave the loop by throwing.
  for (;;) {
    try {
      archive->Open(path, keys, password, create, method);
      break;
    } catch (const Error& e) {
      if (!e.HasCode(kUserAuthenticationFailed) && !e.HasCode(kAuthenticationNeedsNoMessage)) throw;
      if (e.HasCode(kUserAuthenticationFailed)) {
        // A personal archive that none of the given keys matched: the user may delete the file,
        // and after deleting it the open is cancelled.
        if (IsPersonalArchive(path) && !userKeyIsIn) {
          const int32_t answer = CommonDialogs()->MessageBox(
              0, Msg::Text(Msg::Id::CacheDeletePersonal), Msg::Text(Msg::Id::CacheUnlocking),
              Gui::Style::YesNo | Gui::Style::IconError);
          if (answer == Gui::Button::Yes) {
            ::unlink(path.ToUtf8().c_str());
            RaiseCancelled();
          }
        } else {
          CommonDialogs()->MessageBox(0, Msg::Text(Msg::Id::CacheWrongBackupPassword),
                                      Msg::Text(Msg::Id::CacheUnlocking),
                                      Gui::Style::Ok | Gui::Style::IconError);
        }
      }
      BaseString typed;
      const uint32_t answer = AuthenticationDialog()->Ask(0, path, hasPassword, typed);
      // UsePassword retries with the typed text, ScanAgain retries with no password, Cancel raises
      // Cancelled; any other answer retries with the password unchanged.
      if (answer == Gui::AuthAnswer::UsePassword) {
        password = typed;
      } else if (answer == Gui::AuthAnswer::ScanAgain) {
        password = BaseString();
      } else if (answer == Gui::AuthAnswer::Cancel) {
        RaiseCancelled();
      }
    }
  }
  BaseString canonical;
  {
    std::lock_guard data(dataLock_);
    pendingOpen_.Reset();
    // LockAll asked to cancel while the file was opening: the archive is closed again, left out of
    // open_, and null is returned.
    if (cancelOpen_) {
      cancelOpen_ = false;
      try {
        archive->Close();
      } catch (const Error&) {
      }
      // LockAll stopped this thread for the open alone.
      Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->ClearInterruption();
      return {};
    }
    // Taken after Open succeeded, so a newly created file now resolves through realpath.
    canonical = CanonicalArchivePath(path);
    open_[canonical] = OpenRecord{archive, path};
  }
  Publish(u"cache/content-changed", canonical, u"open");
  return archive;
}

FacePtr<FileArchive> FileArchiveCacheImpl::OpenWithCredentials(const BaseString& path,
                                                               const std::vector<UserKey>& keys,
                                                               const BaseString& password) {
  // Serialised with OpenArchive; no keys are fetched and no user is asked, so any Open error
  // reaches the caller.
  std::lock_guard openLock(openLock_);
  const BaseString canonical = CanonicalArchivePath(path);
  {
    std::lock_guard data(dataLock_);
    auto it = open_.find(canonical);
    if (it != open_.end()) return it->second.archive;
  }
  auto archive = Object::Create<FileArchive>(kFileArchiveClsid);
  // Always opens an existing archive, with the default EncryptionMethod.
  archive->Open(path, keys, password, false, EncryptionMethod{});
  {
    std::lock_guard data(dataLock_);
    open_[canonical] = OpenRecord{archive, path};
  }
  Publish(u"cache/content-changed", canonical, u"open");
  return archive;
}

FacePtr<FileArchive> FileArchiveCacheImpl::FindArchive(const BaseString& path) {
  std::lock_guard data(dataLock_);
  auto it = open_.find(CanonicalArchivePath(path));
  return it == open_.end() ? FacePtr<FileArchive>() : it->second.archive;
}

BaseString FileArchiveCacheImpl::GetWorkingCopy(const BaseString& archivePath,
                                                const BaseString& innerPath) {
  // dataLock_ is recursive, so FindArchive below may take it again; it stays held through the
  // extraction, so other calls on the maps wait for it.
  std::lock_guard data(dataLock_);
  const BaseString canonical = CanonicalArchivePath(archivePath);
  // Inner paths use backslashes: "docs\a.txt" gives folder "docs" and name "a.txt", while "a.txt"
  // gives an empty folder.
  const size_t split = innerPath.str().rfind(u'\\');
  const BaseString folder =
      split == std::u16string::npos ? BaseString() : BaseString(innerPath.str().substr(0, split));
  const BaseString name =
      split == std::u16string::npos ? innerPath : BaseString(innerPath.str().substr(split + 1));
  const BaseString key = canonical + innerPath;
  auto found = copies_.find(key);
  // The same archive and inner path asked again returns the copy made before, without extracting
  // anew.
  if (found != copies_.end()) {
    return BaseString::FromUtf8(found->second.workingFolder + "/" + found->second.fileName);
  }
  FacePtr<FileArchive> archive = FindArchive(archivePath);
  if (!archive) RaiseCache("cache-not-open(%s)", archivePath.ToUtf8());
  if (name.empty()) RaiseCache("cache-bad-inner(%s)", innerPath.ToUtf8());

  const std::string temp = TemporaryFolder();
  std::string workingFolder;
  // Tries "<temp>/uea00000", "<temp>/uea00001" and on; EEXIST means the name is taken and the next
  // is tried, while any other mkdir error raises at once.
  for (int n = 0; n < kMaxWorkingFolders && workingFolder.empty(); ++n) {
    char candidate[32];
    std::snprintf(candidate, sizeof candidate, "/uea%05d", n);
    const std::string path = temp + candidate;
    if (::mkdir(path.c_str(), 0700) == 0) {
      workingFolder = path;
    } else if (errno != EEXIST) {
      RaiseCache("cache-workdir(%s)", temp + ": " + std::strerror(errno));
    }
  }
  if (workingFolder.empty()) RaiseCache("cache-workdir(%s)", temp + ": no free name");

  WorkingCopy copy{canonical, folder, workingFolder, name.ToUtf8(), {}};
  try {
    archive->ExtractFile(innerPath, BaseString::FromUtf8(workingFolder), false);
    auto watcher = MakeObject<WatchingThread>(AsBase(Self()), *this, canonical, folder,
                                              workingFolder, copy.fileName, watchTiming_);
    // Prepare runs before the thread starts, so its errors land in the cleanup below.
    watcher->Prepare();
    copy.watcher = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->Start(watcher);
  } catch (...) {
    const std::string file = workingFolder + "/" + copy.fileName;
    ::unlink(file.c_str());
    ::rmdir(workingFolder.c_str());
    throw;
  }
  // Recorded only once extraction and the watcher both succeeded.
  copies_[key] = copy;
  return BaseString::FromUtf8(workingFolder + "/" + copy.fileName);
}

void FileArchiveCacheImpl::Wipe(const WorkingCopy& copy, const std::string& copyPath) {
  // With O_NOFOLLOW a link in the copy's place makes the open fail; then nothing is overwritten or
  // unlinked, and only the folder removal below is tried.
  const int fd = ::open(copyPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    try {
      struct stat st;
      if (::fstat(fd, &st) != 0) RaiseCache("cache-wipe-seek(%s)", copyPath);
      auto random = Object::Create<Encryption::RandomFactory>(Encryption::kRandomFactoryClassId)
                        ->CreateRandomSource(kWipeBlock);
      // The one random block is read once and written at every offset.
      const Binary noise = random->Read();
      for (off_t at = 0; at < st.st_size; at += kWipeBlock) {
        // Example: a file of 10000 bytes gets writes at 0, 4096 and 8192 of 4096, 4096 and 1808
        // bytes.
        const size_t n = size_t(std::min<off_t>(kWipeBlock, st.st_size - at));
        if (::pwrite(fd, noise.GetData(), std::min<size_t>(n, noise.GetSize()), at) < 0) {
          RaiseCache("cache-wipe-write(%s)", copyPath);
        }
      }
      ::fsync(fd);
    } catch (const Error&) {
      // Deleting it still goes ahead.
    }
    ::close(fd);
    ::unlink(copyPath.c_str());
  }
  // ENOENT means the folder is already gone, which counts as removed.
  if (::rmdir(copy.workingFolder.c_str()) != 0 && errno != ENOENT) {
    // Something else is still in the folder: a folder in place of the copy
    // keeps an application from saving it there again.
    ::mkdir(copyPath.c_str(), 0700);
  }
}

void FileArchiveCacheImpl::ShowInUseBox(uint64_t owner, const BaseString& innerPath,
                                        const BaseString& archivePath) {
  // The box appears in the process that asked for the lock: one step back up
  // the chain of callers when this thread serves a request of another
  // process (even when the cache was given dialogs of its own), else through
  // this cache's own dialogs.
  FacePtr<Gui::CommonDialogs> dialogs =
      Object::Remote::CreateInCaller(Gui::kCommonDialogsClsid, Gui::CommonDialogs::IID)
          .Cast<Gui::CommonDialogs>();
  // Used when no caller process is reached or its object lacks the interface.
  if (!dialogs) dialogs = CommonDialogs();
  dialogs->MessageBox(owner, Msg::Text(Msg::Id::CacheCopyInUse, {innerPath, archivePath}),
                      Msg::Text(Msg::Id::CacheLockingCaption),
                      Gui::Style::IconExclamation | Gui::Style::Ok);
}

void FileArchiveCacheImpl::LockArchive(const BaseString& path, uint64_t owner, bool force) {
  // The documented order: lockingLock_ first, then dataLock_.
  std::unique_lock locking(lockingLock_);
  std::unique_lock data(dataLock_);
  const BaseString canonical = CanonicalArchivePath(path);
  auto it = open_.find(canonical);
  // An archive that is not open is left alone without an error.
  if (it == open_.end()) return;
  for (auto copy = copies_.begin(); copy != copies_.end();) {
    // Matches copies by their stored canonical archive path, ignoring case.
    if (!EqualsNoCase(copy->second.archivePath, canonical)) {
      ++copy;
      continue;
    }
    const std::string copyPath = copy->second.workingFolder + "/" + copy->second.fileName;
    // With force the check is skipped; otherwise a copy open in another program stops the whole
    // lock.
    if (!force && IsOpenElsewhere(copyPath, OpenFor::Anything)) {
      const BaseString inner =
          copy->second.innerFolder.empty()
              ? BaseString::FromUtf8(copy->second.fileName)
              : copy->second.innerFolder + BaseString(u"\\") +
                    BaseString::FromUtf8(copy->second.fileName);
      // Both locks are let go before the box, which waits on the user; copies wiped earlier in
      // this loop stay wiped, and the archive stays open.
      data.unlock();
      locking.unlock();
      ShowInUseBox(owner, inner, path);
      RaiseCancelled();
    }
    // The watcher is interrupted before its file is wiped and the record dropped.
    if (copy->second.watcher) copy->second.watcher->Interrupt();
    Wipe(copy->second, copyPath);
    // erase returns the next entry, so the loop goes on without skipping one.
    copy = copies_.erase(copy);
  }
  // Published while the locks are still held, before the archive is closed.
  Publish(u"cache/clear-clipboard", canonical, nullptr);
  FacePtr<FileArchive> archive = it->second.archive;
  open_.erase(it);
  // A close error is kept until the locks are released and "lock" is published, so observers hear
  // of the lock even when Close failed.
  std::optional<Error> closeError;
  try {
    archive->Close();
  } catch (const Error& e) {
    closeError = e;
  }
  data.unlock();
  locking.unlock();
  Publish(u"cache/content-changed", canonical, u"lock");
  if (closeError) throw *closeError;
}

void FileArchiveCacheImpl::LockAll(uint64_t owner, bool cancelPending, bool keepPersonal) {
  // The keys are dropped first, whether or not any archive gets locked.
  ClearCachedKeys();
  std::vector<BaseString> paths;
  {
    std::lock_guard locking(lockingLock_);
    std::lock_guard data(dataLock_);
    // OpenArchive or OpenLocked sees cancelOpen_ and returns null instead of recording the
    // archive.
    if (cancelPending && pendingOpen_) {
      pendingOpen_->Interrupt();
      cancelOpen_ = true;
    }
    for (const auto& [canonical, record] : open_) {
      if (keepPersonal && IsPersonalExtension(canonical)) continue;
      paths.push_back(canonical);
    }
  }
  // A Cancelled thrown for a copy in use ends the loop, so the archives after it stay open.
  for (const BaseString& p : paths) LockArchive(p, owner, false);
}

bool FileArchiveCacheImpl::HasOpenItems(bool ignorePersonal) {
  std::lock_guard data(dataLock_);
  if (!ignorePersonal) return !open_.empty() || !copies_.empty();
  // With ignorePersonal, ".swp" archives and their copies do not count.
  for (const auto& [canonical, record] : open_) {
    if (!IsPersonalExtension(canonical)) return true;
  }
  for (const auto& [key, copy] : copies_) {
    if (!IsPersonalExtension(copy.archivePath)) return true;
  }
  return false;
}

std::vector<OpenItem> FileArchiveCacheImpl::ListOpenItems() {
  std::lock_guard data(dataLock_);
  std::vector<OpenItem> items;
  for (const auto& [canonical, record] : open_) {
    // Each archive gets a row with empty inner and copy paths, followed by one row for each of its
    // copies.
    items.push_back({canonical, BaseString(), BaseString()});
    for (const auto& [key, copy] : copies_) {
      if (!EqualsNoCase(copy.archivePath, canonical)) continue;
      const BaseString name = BaseString::FromUtf8(copy.fileName);
      items.push_back({canonical,
                       copy.innerFolder.empty() ? name : copy.innerFolder + BaseString(u"\\") + name,
                       BaseString::FromUtf8(copy.workingFolder + "/" + copy.fileName)});
    }
  }
  return items;
}

// ---- the factory: one cache per process ------------------------------------------------

namespace {

std::mutex g_cacheMutex;
BaseFace::WeakReference g_liveCache;

FacePtr<BaseFace> TheCache() {
  std::lock_guard lock(g_cacheMutex);
  // While anyone still holds the cache, the same object is returned.
  if (FacePtr<BaseFace> live = g_liveCache.LockObject()) return live;
  FacePtr<BaseFace> cache = AsBase(MakeObject<FileArchiveCacheImpl>());
  // Only a weak reference is kept, so the cache goes once its last holder drops it, and the next
  // call makes a new one.
  g_liveCache.AttachObject(cache.get());
  return cache;
}

// TheCache answers every creation of kFileArchiveCacheClsid, which keeps one cache per process.
Module::FactoryRegistration g_cacheFactory{{kFileArchiveCacheClsid, &TheCache}};

}  // namespace

}  // namespace SafeArchive
