// The file system object: the container, the tree of entries, the data key
// and the one recursive lock that every operation and every stream's
// bookkeeping takes.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "durev/Impl.h"
#include "encrarfs/Container.h"
#include "encrarfs/Directory.h"
#include "encrarfs/EncryptedArchiveFs.h"

namespace Io::EncrArFs {

// One entry of the user-key table: the identifier and the data key wrapped by
// that user's key.
struct KeyTableEntry {
  Binary id;
  Binary wrappedKey;
};

// Where a chain found by a walk of the archive belongs (tests and repair).
struct ChainOwner {
  enum Kind { Listing, FileData, KeyTable, PasswordRecord } kind;
  uint32_t firstBlock;
  BaseString path;  // entries only
};

class EncryptedArchiveFsImpl final : public Object::Impl<EncryptedArchiveFsImpl, EncryptedArchiveFs> {
 public:
  explicit EncryptedArchiveFsImpl(FacePtr<Io::File> file);
  ~EncryptedArchiveFsImpl() override;

  // ---- Initialisation (the factory's side).
  void InitCreate(const BaseString& password, const std::vector<UserKeyObject>& userKeys,
                  const EncryptionMethod& method);
  // probe: stop after the header (and its repair where no key is needed).
  void InitOpen(const std::vector<UserKeyObject>& userKeys, const BaseString& password, bool probe);
  // Initialises this object as an empty clone of source (CreateEmptyClone).
  void InitClone(EncryptedArchiveFsImpl& source);

  // ---- EncryptedArchiveFs.
  FacePtr<EncryptedArchiveFs> CreateEmptyClone(const FacePtr<Io::File>& file) override;
  bool HasPassword() override;
  void SetPassword(const BaseString& password) override;
  std::vector<Binary> GetUserKeyIds() override;
  void UpdateUserKeys(const std::vector<UserKeyObject>& newKeys,
                      const std::vector<Binary>& keep) override;
  FacePtr<Io::Source> OpenFileRead(const BaseString& path) override;
  FacePtr<Io::Sink> OpenFileWrite(const BaseString& path, bool overwrite) override;
  void CreateDirectory(const BaseString& path, bool createParents) override;
  void DeleteFile(const BaseString& path) override;
  void DeleteDirectory(const BaseString& path, bool recursive) override;
  uint32_t GetType(const BaseString& path) override;
  EntryInfo GetInfo(const BaseString& path) override;
  std::vector<EntryInfo> ListDirectory(const BaseString& path) override;
  void SetAttributes(const BaseString& path, uint32_t attributes) override;
  void SetTime(const BaseString& path, uint32_t selector, uint64_t time) override;
  void Move(const BaseString& path, const BaseString& target, uint32_t mode) override;
  Binary GetIdentifier() override;
  uint32_t GetReadOnlyReason() override;
  void BeginGroup() override;
  void EndGroup() override;
  void Commit() override;

  // ---- For the streams and the factory (callers hold Mutex()).
  std::recursive_mutex& Mutex() noexcept { return lock_; }
  Container& Store() noexcept { return store_; }
  const FacePtr<Encryption::Key>& DataKey() const noexcept { return dataKey_; }
  uint32_t VectorLength() const noexcept { return vectorLength_; }
  // A new initialisation vector from the archive's own generator (empty
  // without a cipher).
  Binary NewVector();
  // The entry a path names, or null.
  Node* FindEntry(const BaseString& path);
  // ---- Groups (callers hold Mutex()). Every change runs inside a change
  // scope (ChangeScopeOf below). The first one opens the update bracket of a
  // group; the end of the outermost one commits the group, unless a caller's
  // group (BeginGroup) is open: then only when a checkpoint is due.
  void BeginChange();
  void EndChange(bool completed);
  // The folder's listing changed in memory; the next commit writes it.
  // accessOnly: only access times changed, which reach the disk with the next
  // commit that writes anything, or at close, and never cause one of their own.
  void MarkDirty(Node* folder, bool accessOnly = false);
  // MarkDirty for the folder that holds entry (nothing for the root).
  void MarkParentDirty(Node* entry, bool accessOnly = false);
  // A chain that nothing will name once the dirty listings are on the disk:
  // it is freed by the commit that writes them, after they are synced.
  void FreeAfterCommit(uint32_t first);
  // Takes back a FreeAfterCommit (a change undone before its commit).
  void KeepChain(uint32_t first);
  // Counts content written in the group, for the checkpoint rule.
  void CountGroupBytes(uint64_t bytes) noexcept { groupBytes_ += bytes; }
  // Saves an entry's new access time where the archive takes it; a read never
  // fails for this.
  void SaveAccessTime(Node* entry);
  // Identifiers and wrapped keys of the user-key table.
  std::vector<KeyTableEntry> ReadKeyTable();
  // Every chain the archive uses, found by walking the whole tree.
  std::vector<ChainOwner> CollectChains();

 private:
  struct LookupResult {
    Node* entry = nullptr;
    Node* parent = nullptr;
    Node* deepest = nullptr;
    size_t index = 0;
    std::vector<BaseString> components;
  };
  // By path, starting where the last look-up ended when the path lies below
  // it (then components holds only the rest of the path and index counts in
  // it); by components always from the root, with every component.
  LookupResult Lookup(const BaseString& path);
  LookupResult Lookup(std::vector<BaseString> components);
  LookupResult Walk(Node* start, std::vector<BaseString> components);
  void Remember(const LookupResult& result, const std::u16string& path);
  void LoadListing(Node* folder);
  // Writes a folder's listing at once, switching its owner when it moves to a
  // new chain (creation, repair, and the first half of a move).
  void WriteListingNow(Node* folder);
  // Writes every dirty listing and frees the chains waiting for that: the
  // group's data is synced, then listings that no stored listing names yet
  // are written, synced, then the small writes that switch the stored ones
  // over, synced, and only then the old chains are freed.
  void CommitLocked();
  // syncSwitches: sync after the switches even when nothing is freed (the
  // end of the update, which syncs anyway, does not follow at once).
  void WriteDirty(bool syncSwitches);
  bool CheckpointDue() const;
  // A folder node that is about to be destroyed leaves every record.
  void ForgetFolder(Node* folder);
  // Sets the access time (and unless accessOnly the modification time) of an
  // entry to now and saves its parent's listing.
  void UpdateStamp(Node* entry, bool accessOnly);

  void StoreKeyTable(const std::vector<UserKeyObject>& newKeys, const std::vector<Binary>& keep);
  void StorePasswordRecord(const BaseString& password);
  void AuthenticateByPassword(const BaseString& password);
  void AuthenticateByUserKeys(const std::vector<UserKeyObject>& userKeys);
  // Walks every chain after an unclean close and rebuilds the free list. With
  // write clear only the tree in memory is set right (an entry that a cut
  // short move left in two folders keeps one place) and nothing is written.
  void Repair(bool write);
  void DeleteFileLocked(const BaseString& path);
  void DeleteDirectoryLocked(const BaseString& path, bool recursive);

  std::recursive_mutex lock_;
  Container store_;
  FacePtr<Encryption::Key> dataKey_;
  uint32_t vectorLength_ = 0;
  std::unique_ptr<Node> root_;
  bool opened_ = false;
  FacePtr<Io::Source> random_;

  // Groups.
  uint32_t callerGroups_ = 0;   // BeginGroup without its EndGroup yet
  uint32_t changeDepth_ = 0;    // change scopes open
  bool bracket_ = false;        // the group holds an update bracket
  uint64_t groupStartMs_ = 0;   // when the group's uncommitted work began
  uint64_t groupBytes_ = 0;
  std::unordered_set<Node*> dirty_;
  std::vector<uint32_t> frees_;
  // The folder the last look-up ended in, by its path: consecutive look-ups
  // in one folder (or one below it) start there instead of at the root.
  Node* lastFolder_ = nullptr;
  std::u16string lastFolderPath_;
};

// Holds one change scope of the file system (under its lock).
class ChangeScopeOf {
 public:
  explicit ChangeScopeOf(EncryptedArchiveFsImpl& fs)
      : fs_(fs), exceptions_(std::uncaught_exceptions()) {
    fs_.BeginChange();
  }
  ~ChangeScopeOf() noexcept(false) {
    if (done_) return;
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        fs_.EndChange(false);
      } catch (...) {
      }
    } else {
      fs_.EndChange(true);
    }
  }
  // Ends the scope here, so that a failed commit can be answered by the caller.
  void End() {
    done_ = true;
    fs_.EndChange(true);
  }
  ChangeScopeOf(const ChangeScopeOf&) = delete;
  ChangeScopeOf& operator=(const ChangeScopeOf&) = delete;

 private:
  EncryptedArchiveFsImpl& fs_;
  int exceptions_;
  bool done_ = false;
};

}  // namespace Io::EncrArFs
