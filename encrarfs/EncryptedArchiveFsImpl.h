// The file system object: the container, the tree of entries, the data key
// and the one recursive lock that every operation and every stream's
// bookkeeping takes.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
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

  // ---- For the streams and the factory (callers hold Mutex()).
  std::recursive_mutex& Mutex() noexcept { return lock_; }
  Container& Store() noexcept { return store_; }
  const FacePtr<Encryption::Key>& DataKey() const noexcept { return dataKey_; }
  uint32_t VectorLength() const noexcept { return vectorLength_; }
  // The entry a path names, or null.
  Node* FindEntry(const BaseString& path);
  // Rewrites the listing of the folder that holds entry (nothing for the root).
  void SaveParentListing(Node* entry);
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
  LookupResult Lookup(const BaseString& path);
  LookupResult Lookup(std::vector<BaseString> components);
  void LoadListing(Node* folder);
  void SaveListing(Node* folder);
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
  // sync: make the change durable when it ends (false inside a larger update).
  void DeleteFileLocked(const BaseString& path, bool sync);
  void DeleteDirectoryLocked(const BaseString& path, bool recursive);

  std::recursive_mutex lock_;
  Container store_;
  FacePtr<Encryption::Key> dataKey_;
  uint32_t vectorLength_ = 0;
  std::unique_ptr<Node> root_;
  bool opened_ = false;
};

}  // namespace Io::EncrArFs
