#include "encrarfs/EncryptedArchiveFsImpl.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "durev/Archive.h"
#include "encrarfs/DataStreams.h"
#include "encrarfs/Errors.h"
#include "encrarfs/Services.h"
#include "io/MemorySink.h"

namespace Io::EncrArFs {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A user-key table or password record larger than this is not one.
constexpr uint64_t kKeyRecordLimit = 16 << 20;
// Free blocks an operation that adds an entry makes sure of first.
constexpr uint32_t kEntryReserve = 16;

bool IsReadOnly(const Node* node) { return (node->attributes & AttributeReadOnly) != 0; }

BaseString ChildPath(const BaseString& folder, const BaseString& name) {
  return folder.empty() ? name : folder + BaseString(u"\\") + name;
}

EntryInfo InfoOf(const Node* node) {
  EntryInfo info;
  info.isDirectory = node->isDirectory;
  info.name = node->name;
  info.size = node->size;
  info.creationTime = node->creationTime;
  info.modificationTime = node->modificationTime;
  info.accessTime = node->accessTime;
  info.attributes = node->attributes;
  return info;
}

std::unique_ptr<Node> NewRoot(uint32_t firstBlock) {
  auto root = std::make_unique<Node>();
  root->isDirectory = true;
  root->firstBlock = firstBlock;
  return root;
}

// The data key wrapped by one user's key: the key's encrypting sink over the
// check value and the raw data key.
Binary WrapDataKey(const FacePtr<Encryption::Key>& userKey, const Binary& rawDataKey) {
  Io::Memory::MemorySink memory = Io::Memory::CreateMemorySink();
  FacePtr<Io::Sink> sink = userKey->CreateEncryptSink(memory.sink, Binary());
  sink->Write(Binary(kCheckValue, kCheckValueSize));
  sink->Write(rawDataKey);
  sink->Flush();
  return memory.Contents();
}

Binary UnwrapDataKey(const FacePtr<Encryption::Key>& userKey, const Binary& wrapped) {
  auto source = MakeObject<PrereadSourceImpl>(wrapped, FacePtr<Io::Source>());
  return ReadAll(userKey->CreateDecryptSource(source, Binary()));
}

}  // namespace

EncryptedArchiveFsImpl::EncryptedArchiveFsImpl(FacePtr<Io::File> file)
    : store_(std::move(file)), root_(NewRoot(kNoBlock)) {}

EncryptedArchiveFsImpl::~EncryptedArchiveFsImpl() = default;

// ---- Initialisation ----

void EncryptedArchiveFsImpl::InitCreate(const BaseString& password,
                                        const std::vector<UserKeyObject>& userKeys,
                                        const EncryptionMethod& method) {
  Lock lock(lock_);
  if (method.cipher > CipherAes) ThrowArchive(Msg::UnsupportedMethod);
  // Everything that can refuse the cipher is asked before the file is touched.
  if (method.cipher != CipherNone) {
    FacePtr<Encryption::SymFactory> factory = CipherFactory(method.cipher);
    if (factory->GetMaxKeySize(0) < method.keyLength) {
      ThrowInternal("create-fs-disablecyph(%s-%d)", Narrow(factory->GetAlgorithmName()).c_str(),
                    int(method.keyLength));
    }
    dataKey_ = factory->CreateKey(method.keyLength, 0);
  }
  vectorLength_ = Io::EncrArFs::VectorLength(method);
  const bool hasPassword = method.cipher != CipherNone && !password.empty();

  store_.CreateLayout(method, method.cipher != CipherNone, hasPassword, NewGuid());
  UpdateGuard guard(store_, UpdateGuard::Adopt{});
  root_ = NewRoot(store_.RootBlock());
  root_->listingLoaded = true;
  if (method.cipher != CipherNone) {
    StoreKeyTable(userKeys, {});
    if (hasPassword) StorePasswordRecord(password);
  }
  SaveListing(root_.get());
  opened_ = true;
}

void EncryptedArchiveFsImpl::InitOpen(const std::vector<UserKeyObject>& userKeys,
                                      const BaseString& password, bool probe) {
  Lock lock(lock_);
  root_ = NewRoot(kNoBlock);
  const bool dirty = store_.LoadHeader();
  const EncryptionMethod method = store_.Method();
  if (method.cipher != CipherNone) {
    FacePtr<Encryption::SymFactory> factory = CipherFactory(method.cipher);
    if (factory->GetMaxKeySize(0) < method.keyLength) {
      ThrowUnsupportedKeyLength(method.keyLength);
    }
  }
  vectorLength_ = Io::EncrArFs::VectorLength(method);
  const bool writable = store_.IsWritable();
  static const uint8_t kZeroId[16] = {};
  if (writable && std::memcmp(store_.Identifier().GetData(), kZeroId, 16) == 0) {
    try {
      store_.SetIdentifier(NewGuid());
    } catch (const Error& e) {
      if (!e.HasCode(ErrorCode::ArchiveIo)) throw;
      // A disk that takes no write still lets the archive be read.
    }
  }
  root_->firstBlock = store_.RootBlock();

  // An archive that was not closed cleanly is repaired by walking every chain,
  // which needs the listings and so the key; without a key (a probe of an
  // encrypted archive) the marker stays set for the next real open.
  if (probe) {
    if (dirty && writable && method.cipher == CipherNone) {
      try {
        Repair(true);
      } catch (const Error& e) {
        if (!e.HasCode(ErrorCode::ArchiveIo)) throw;
      }
    }
    return;
  }
  if (method.cipher != CipherNone) {
    if (password.empty()) AuthenticateByUserKeys(userKeys);
    else AuthenticateByPassword(password);
  }
  if (dirty) {
    bool written = false;
    if (writable && !store_.IsDamaged()) {
      try {
        Repair(true);
        written = true;
      } catch (const Error& e) {
        // A full disk or a failing medium: the archive can still be read.
        if (!e.HasCode(ErrorCode::ArchiveIo)) throw;
      }
    }
    if (!written) {
      // The repair is made in memory only; the marker stays set, so the next
      // open that can write makes it for good. Until then nothing is changed.
      root_ = NewRoot(store_.RootBlock());
      Repair(false);
      store_.RefuseChanges(RepairNotWritten);
    }
  }
  if (!writable && store_.ChangesRefused() == Writable) store_.RefuseChanges(FileNotWritable);
  LoadListing(root_.get());
  opened_ = true;
}

void EncryptedArchiveFsImpl::InitClone(EncryptedArchiveFsImpl& source) {
  Lock lock(lock_);
  const EncryptionMethod method = source.store_.Method();
  dataKey_ = source.dataKey_;
  vectorLength_ = source.vectorLength_;
  const bool encrypted = method.cipher != CipherNone;
  const bool hasPassword = encrypted && source.store_.PasswordBlock() != kNoBlock;
  Binary table, passwordRecord;
  if (encrypted && source.store_.KeyTableBlock() != kNoBlock)
    table = source.store_.ReadStream(source.store_.KeyTableBlock(), false, kKeyRecordLimit);
  if (hasPassword)
    passwordRecord = source.store_.ReadStream(source.store_.PasswordBlock(), true, kKeyRecordLimit);

  store_.CreateLayout(method, encrypted, hasPassword, NewGuid());
  UpdateGuard guard(store_, UpdateGuard::Adopt{});
  root_ = NewRoot(store_.RootBlock());
  root_->listingLoaded = true;
  if (encrypted) {
    store_.ReserveAtLeast(uint32_t(((table.GetSize() + 7) >> 12) + 32));
    store_.RewriteStream(store_.KeyTableBlock(), table, false,
                         [&](uint32_t block) { store_.SetKeyTableBlock(block); });
  }
  if (hasPassword) {
    store_.RewriteStream(store_.PasswordBlock(), passwordRecord, true,
                         [&](uint32_t block) { store_.SetPasswordBlock(block); });
  }
  SaveListing(root_.get());
  opened_ = true;
}

// ---- Keys ----

std::vector<KeyTableEntry> EncryptedArchiveFsImpl::ReadKeyTable() {
  std::vector<KeyTableEntry> entries;
  if (store_.KeyTableBlock() == kNoBlock) return entries;
  const Binary bytes = store_.ReadStream(store_.KeyTableBlock(), false, kKeyRecordLimit);
  if (bytes.GetSize() < 4 || LoadU32(bytes.GetData()) != 1) ThrowCorrupted();
  try {
    ReadArchive in(bytes.Sub(4, bytes.GetSize() - 4));
    const uint32_t count = in.ReadU32();
    if (count > in.Remaining() / 8) ThrowCorrupted();
    for (uint32_t i = 0; i < count; ++i) {
      KeyTableEntry entry;
      entry.id = in.ReadBinary();
      entry.wrappedKey = in.ReadBinary();
      entries.push_back(std::move(entry));
    }
  } catch (Error& e) {
    if (e.GetCode() != ErrorCode::ArchiveCorrupted)
      AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Corrupted);
    throw;
  }
  return entries;
}

void EncryptedArchiveFsImpl::StoreKeyTable(const std::vector<UserKeyObject>& newKeys,
                                           const std::vector<Binary>& keep) {
  const uint32_t cipher = store_.Method().cipher;
  std::vector<KeyTableEntry> entries;
  if (!keep.empty()) {
    for (KeyTableEntry& entry : ReadKeyTable()) {
      for (const Binary& id : keep) {
        if (entry.id == id) {
          entries.push_back(std::move(entry));
          break;
        }
      }
    }
  }
  const Binary raw = ExportRawKey(dataKey_, cipher);
  for (const UserKeyObject& user : newKeys) entries.push_back({user.id, WrapDataKey(user.key, raw)});

  WriteArchive table;
  table.WriteU32(uint32_t(entries.size()));
  for (const KeyTableEntry& entry : entries) {
    table.WriteBinary(entry.id);
    table.WriteBinary(entry.wrappedKey);
  }
  const Binary archive = table.Finish();
  Binary bytes(4);
  StoreU32(bytes.GetWritableData(), 1);
  bytes.Append(archive);

  UpdateGuard guard(store_, false);
  store_.ReserveAtLeast(uint32_t(((uint64_t(bytes.GetSize()) + 7) >> 12) + 32));
  if (store_.KeyTableBlock() == kNoBlock) {
    const uint32_t block = store_.NewChain(32);
    store_.RewriteStream(block, bytes, false, [&](uint32_t b) { store_.SetKeyTableBlock(b); });
    if (store_.KeyTableBlock() == kNoBlock) store_.SetKeyTableBlock(block);
    return;
  }
  store_.RewriteStream(store_.KeyTableBlock(), bytes, false,
                       [&](uint32_t block) { store_.SetKeyTableBlock(block); });
}

void EncryptedArchiveFsImpl::StorePasswordRecord(const BaseString& password) {
  const EncryptionMethod method = store_.Method();
  const FacePtr<Encryption::Key> passwordKey = PasswordKey(method, password);
  const Binary raw = ExportRawKey(dataKey_, method.cipher);
  const Binary stream = EncodeDataStream(passwordKey, vectorLength_, raw);
  UpdateGuard guard(store_, false);
  store_.RewriteStream(store_.PasswordBlock(), stream, true,
                       [&](uint32_t block) { store_.SetPasswordBlock(block); });
}

void EncryptedArchiveFsImpl::AuthenticateByPassword(const BaseString& password) {
  if (store_.PasswordBlock() == kNoBlock)
    ThrowUser(ErrorCode::AuthenticationFailed, Msg::AuthenticationFailed);
  const EncryptionMethod method = store_.Method();
  try {
    const FacePtr<Encryption::Key> passwordKey = PasswordKey(method, password);
    const Binary stream = store_.ReadStream(store_.PasswordBlock(), true, kKeyRecordLimit);
    const Binary raw = DecodeDataStream(passwordKey, vectorLength_, stream);
    if (raw.GetSize() != method.keyLength / 8) ThrowCorrupted();
    dataKey_ = ImportRawKey(method.cipher, raw);
  } catch (Error& e) {
    AddUserLayer(e, ErrorCode::AuthenticationFailed, Msg::AuthenticationFailed);
    throw;
  }
}

void EncryptedArchiveFsImpl::AuthenticateByUserKeys(const std::vector<UserKeyObject>& userKeys) {
  const EncryptionMethod method = store_.Method();
  for (const KeyTableEntry& entry : ReadKeyTable()) {
    for (const UserKeyObject& user : userKeys) {
      if (!user.key || !(user.id == entry.id)) continue;
      try {
        const Binary plain = UnwrapDataKey(user.key, entry.wrappedKey);
        if (plain.GetSize() >= kCheckValueSize &&
            std::memcmp(plain.GetData(), kCheckValue, kCheckValueSize) == 0 &&
            plain.GetSize() - kCheckValueSize == method.keyLength / 8) {
          dataKey_ = ImportRawKey(method.cipher,
                                  plain.Sub(kCheckValueSize, plain.GetSize() - kCheckValueSize));
          return;
        }
      } catch (const Error&) {
        // A key that does not fit this entry: try the next candidate.
      }
    }
  }
  ThrowUser(ErrorCode::AuthenticationFailed, Msg::AuthenticationFailed);
}

// ---- Tree ----

EncryptedArchiveFsImpl::LookupResult EncryptedArchiveFsImpl::Lookup(const BaseString& path) {
  return Lookup(SplitPath(path));
}

EncryptedArchiveFsImpl::LookupResult EncryptedArchiveFsImpl::Lookup(std::vector<BaseString> components) {
  LookupResult result;
  result.components = std::move(components);
  Node* node = root_.get();
  result.deepest = node;
  if (result.components.empty()) {
    result.entry = node;
    return result;
  }
  const size_t last = result.components.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    LoadListing(node);
    Node* child = node->Child(result.components[i]);
    if (child == nullptr || !child->isDirectory) {
      result.deepest = node;
      result.index = i;
      return result;
    }
    node = child;
  }
  LoadListing(node);
  result.entry = node->Child(result.components[last]);
  result.parent = node;
  result.deepest = node;
  result.index = last;
  return result;
}

Node* EncryptedArchiveFsImpl::FindEntry(const BaseString& path) { return Lookup(path).entry; }

void EncryptedArchiveFsImpl::LoadListing(Node* folder) {
  if (folder->listingLoaded || !folder->isDirectory) return;
  // A folder whose listing is an ancestor's would make the tree endless.
  for (const Node* above = folder->parent; above != nullptr; above = above->parent)
    if (above->firstBlock == folder->firstBlock) ThrowCorrupted();
  const Binary stream = store_.ReadStream(folder->firstBlock, true);
  ParseListing(DecodeDataStream(dataKey_, vectorLength_, stream), *folder);
}

void EncryptedArchiveFsImpl::SaveListing(Node* folder) {
  if (!folder->isDirectory) return;
  LoadListing(folder);  // never write a listing whose children are not known
  const Binary stream = EncodeDataStream(dataKey_, vectorLength_, SerializeListing(*folder));
  UpdateGuard guard(store_, false);
  // A listing that grows past one block moves to a new chain; the folder's
  // owner (its parent's listing, or the header for the root) is switched to
  // it in one step.
  folder->firstBlock = store_.RewriteStream(folder->firstBlock, stream, true, [&](uint32_t fresh) {
    if (folder->parent == nullptr) {
      store_.SetRootBlock(fresh);
      folder->firstBlock = fresh;
      return;
    }
    const uint32_t old = folder->firstBlock;
    folder->firstBlock = fresh;
    try {
      SaveListing(folder->parent);
    } catch (...) {
      folder->firstBlock = old;
      throw;
    }
  });
  folder->listingLoaded = true;
}

void EncryptedArchiveFsImpl::SaveParentListing(Node* entry) {
  if (entry->parent != nullptr) SaveListing(entry->parent);
}

void EncryptedArchiveFsImpl::UpdateStamp(Node* entry, bool accessOnly) {
  const uint64_t now = Now();
  entry->accessTime = now;
  if (!accessOnly) entry->modificationTime = now;
  SaveParentListing(entry);
}

std::vector<ChainOwner> EncryptedArchiveFsImpl::CollectChains() {
  Lock lock(lock_);
  std::vector<ChainOwner> chains;
  chains.push_back({ChainOwner::Listing, root_->firstBlock, BaseString()});
  if (store_.KeyTableBlock() != kNoBlock)
    chains.push_back({ChainOwner::KeyTable, store_.KeyTableBlock(), BaseString()});
  if (store_.PasswordBlock() != kNoBlock)
    chains.push_back({ChainOwner::PasswordRecord, store_.PasswordBlock(), BaseString()});
  std::vector<std::pair<Node*, BaseString>> folders{{root_.get(), BaseString()}};
  while (!folders.empty()) {
    auto [folder, path] = folders.back();
    folders.pop_back();
    LoadListing(folder);
    for (auto& [name, child] : folder->children) {
      const BaseString childPath = ChildPath(path, name);
      chains.push_back({child->isDirectory ? ChainOwner::Listing : ChainOwner::FileData,
                        child->firstBlock, childPath});
      if (child->isDirectory) folders.push_back({child.get(), childPath});
    }
  }
  return chains;
}

// ---- Repair ----

void EncryptedArchiveFsImpl::Repair(bool write) {
  std::optional<UpdateGuard> guard;
  if (write) guard.emplace(store_);
  try {
    std::vector<bool> used(size_t(store_.SegmentCount()) * 256, false);
    std::set<uint32_t> entryChains;
    // Marks a chain's blocks; a block marked twice means two chains share it.
    // Back links that a crash left behind are set right on the way.
    auto mark = [&](uint32_t first) {
      uint32_t expectedPrev = kNoBlock;
      store_.WalkChain(first, [&](const Run& run) {
        for (uint32_t i = 0; i < run.length; ++i) {
          if (used[run.first + i]) ThrowCorrupted();
          used[run.first + i] = true;
        }
        if (write && run.prev != expectedPrev) {
          Run fixed = run;
          fixed.prev = expectedPrev;
          store_.WriteRun(fixed);
        }
        expectedPrev = run.first;
        return true;
      });
    };
    mark(root_->firstBlock);
    if (store_.KeyTableBlock() != kNoBlock) mark(store_.KeyTableBlock());
    if (store_.PasswordBlock() != kNoBlock) mark(store_.PasswordBlock());

    // A move interrupted between its two listing saves leaves one entry in two
    // folders; the copy met second is dropped.
    std::vector<Node*> changed;
    std::vector<Node*> folders{root_.get()};
    while (!folders.empty()) {
      Node* folder = folders.back();
      folders.pop_back();
      LoadListing(folder);
      std::vector<BaseString> duplicates;
      for (auto& [name, child] : folder->children) {
        if (entryChains.count(child->firstBlock) != 0) {
          duplicates.push_back(name);
          continue;
        }
        if (!store_.IsValidBlock(child->firstBlock)) ThrowCorrupted();
        mark(child->firstBlock);
        entryChains.insert(child->firstBlock);
        if (child->isDirectory) folders.push_back(child.get());
      }
      for (const BaseString& name : duplicates) folder->Detach(name);
      if (!duplicates.empty()) changed.push_back(folder);
    }
    if (!write) return;
    store_.RebuildFreeList(used);
    for (Node* folder : changed) SaveListing(folder);
  } catch (Error& e) {
    if (e.HasCode(ErrorCode::ArchiveIo) || store_.IsDamaged()) throw;
    // Some chain cannot be walked: keep the free list that the links give.
    if (write) store_.RecountFreeList();
  }
}

// ---- EncryptedArchiveFs ----

FacePtr<EncryptedArchiveFs> EncryptedArchiveFsImpl::CreateEmptyClone(const FacePtr<Io::File>& file) {
  Lock lock(lock_);
  if (!file) ThrowArchive(Msg::ArchiveMissing);
  FacePtr<EncryptedArchiveFsImpl> clone = MakeObject<EncryptedArchiveFsImpl>(file);
  clone->InitClone(*this);
  return clone;
}

bool EncryptedArchiveFsImpl::HasPassword() {
  Lock lock(lock_);
  return store_.PasswordBlock() != kNoBlock;
}

void EncryptedArchiveFsImpl::SetPassword(const BaseString& password) {
  Lock lock(lock_);
  if (password.empty()) {
    if (store_.PasswordBlock() == kNoBlock) return;
    UpdateGuard guard(store_);
    // The header stops naming the record before its blocks are freed.
    const uint32_t block = store_.PasswordBlock();
    store_.SetPasswordBlock(kNoBlock);
    store_.FreeChain(block);
    return;
  }
  if (store_.Method().cipher == CipherNone) ThrowArchive(Msg::UnsupportedMethod);
  UpdateGuard guard(store_);
  if (store_.PasswordBlock() == kNoBlock) {
    // The new record is complete before the header names it.
    const uint32_t block = store_.NewChain(32);
    const EncryptionMethod method = store_.Method();
    const Binary stream =
        EncodeDataStream(PasswordKey(method, password), vectorLength_, ExportRawKey(dataKey_, method.cipher));
    const uint32_t first = store_.RewriteStream(block, stream, true, [](uint32_t) {});
    store_.SetPasswordBlock(first);
    return;
  }
  StorePasswordRecord(password);
}

std::vector<Binary> EncryptedArchiveFsImpl::GetUserKeyIds() {
  Lock lock(lock_);
  std::vector<Binary> ids;
  if (store_.Method().cipher == CipherNone) return ids;
  for (KeyTableEntry& entry : ReadKeyTable()) ids.push_back(std::move(entry.id));
  return ids;
}

void EncryptedArchiveFsImpl::UpdateUserKeys(const std::vector<UserKeyObject>& newKeys,
                                            const std::vector<Binary>& keep) {
  Lock lock(lock_);
  if (store_.Method().cipher == CipherNone) ThrowArchive(Msg::UnsupportedMethod);
  UpdateGuard guard(store_);
  StoreKeyTable(newKeys, keep);
}

FacePtr<Io::Source> EncryptedArchiveFsImpl::OpenFileRead(const BaseString& path) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  if (entry == nullptr) ThrowArchive(Msg::EntryMissing);
  if (entry->isDirectory) ThrowInternal("encrarfs-notfile");
  if (entry->openState < 0) ThrowArchive(Msg::StillOpen);
  entry->accessTime = Now();
  SaveAccessTime(entry);
  return FileSourceImpl::Create(Self(), entry->firstBlock, dataKey_, vectorLength_, entry);
}

void EncryptedArchiveFsImpl::SaveAccessTime(Node* entry) {
  // Reading never depends on writing: an archive that takes no change (read
  // only, a repair not written, a failed disk) or a disk that refuses this
  // write keeps the new access time in memory only.
  if (store_.ChangesRefused() != Writable || store_.IsDamaged()) return;
  try {
    UpdateGuard guard(store_);
    SaveParentListing(entry);
  } catch (const Error&) {
  }
}

FacePtr<Io::Sink> EncryptedArchiveFsImpl::OpenFileWrite(const BaseString& path, bool overwrite) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  Node* parent = found.parent;
  if (parent == nullptr) ThrowArchive(Msg::ParentMissing);
  if (entry != nullptr) {
    if (!overwrite) ThrowArchive(Msg::Exists);
    if (entry->isDirectory) ThrowArchive(Msg::Exists);
    if (IsReadOnly(entry)) ThrowArchive(Msg::ReadOnly);
    if (entry->openState != 0) ThrowArchive(Msg::StillOpen);
  }
  if (IsReadOnly(parent)) ThrowArchive(Msg::ParentReadOnly);

  // The new content goes to a fresh chain; the entry is switched to it when
  // the sink ends (FileSinkImpl). A new file is pending until then: it shows
  // here, but no stored listing names it.
  UpdateGuard guard(store_);
  const uint32_t fresh = store_.NewChain(2);
  const bool isNew = entry == nullptr;
  if (isNew) {
    auto node = std::make_unique<Node>();
    node->name = found.components.back();
    node->creationTime = node->modificationTime = node->accessTime = Now();
    node->attributes = parent->attributes;
    node->firstBlock = fresh;
    node->pending = true;
    entry = parent->Adopt(std::move(node));
  }
  try {
    return FileSinkImpl::CreateForEntry(Self(), entry, fresh, isNew, dataKey_);
  } catch (...) {
    // A sink that could not be made took nothing over.
    if (isNew) parent->Detach(entry->name);
    try {
      store_.FreeChain(fresh);
    } catch (const Error&) {
    }
    throw;
  }
}

void EncryptedArchiveFsImpl::CreateDirectory(const BaseString& path, bool createParents) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  if (found.entry != nullptr) ThrowArchive(Msg::Exists);
  if (found.parent == nullptr && !createParents) ThrowArchive(Msg::ParentMissing);
  Node* existing = found.deepest;
  if (IsReadOnly(existing)) ThrowArchive(Msg::ParentReadOnly);
  const size_t from = found.parent != nullptr ? found.components.size() - 1 : found.index;
  // A file in the way cannot become a folder.
  if (existing->Child(found.components[from]) != nullptr) ThrowArchive(Msg::ParentMissing);

  UpdateGuard guard(store_);
  store_.ReserveAtLeast(kEntryReserve);
  const uint64_t now = Now();
  std::vector<Node*> created;
  Node* folder = existing;
  for (size_t i = from; i < found.components.size(); ++i) {
    auto node = std::make_unique<Node>();
    node->isDirectory = true;
    node->name = found.components[i];
    node->creationTime = node->modificationTime = now;
    node->attributes = folder->attributes;
    node->firstBlock = store_.NewChain(1);
    node->listingLoaded = true;
    folder = folder->Adopt(std::move(node));
    created.push_back(folder);
  }
  // Deepest first: a folder becomes reachable only once its listing is valid.
  for (auto it = created.rbegin(); it != created.rend(); ++it) SaveListing(*it);
  SaveListing(existing);
  UpdateStamp(existing, false);
}

void EncryptedArchiveFsImpl::DeleteFile(const BaseString& path) {
  Lock lock(lock_);
  DeleteFileLocked(path, true);
}

void EncryptedArchiveFsImpl::DeleteFileLocked(const BaseString& path, bool sync) {
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  Node* parent = found.parent;
  if (entry == nullptr || parent == nullptr) ThrowArchive(Msg::EntryMissing);
  if (entry->isDirectory) ThrowInternal("encrarfs-notfile");
  if (entry->openState != 0) ThrowArchive(Msg::StillOpen);
  if (IsReadOnly(entry)) ThrowArchive(Msg::ReadOnly);
  if (IsReadOnly(parent)) ThrowArchive(Msg::ParentReadOnly);

  UpdateGuard guard(store_, sync);
  std::unique_ptr<Node> node = parent->Detach(entry->name);
  try {
    SaveListing(parent);
  } catch (...) {
    parent->Adopt(std::move(node));
    throw;
  }
  UpdateStamp(parent, false);
  store_.FreeChain(node->firstBlock);
}

void EncryptedArchiveFsImpl::DeleteDirectory(const BaseString& path, bool recursive) {
  Lock lock(lock_);
  DeleteDirectoryLocked(path, recursive);
}

void EncryptedArchiveFsImpl::DeleteDirectoryLocked(const BaseString& path, bool recursive) {
  // Checks that hold before a folder's content is looked at.
  auto openFolder = [&](const BaseString& folderPath) {
    const LookupResult found = Lookup(folderPath);
    if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::EntryMissing);
    if (!found.entry->isDirectory) ThrowInternal("encrarfs-notdir");
    LoadListing(found.entry);
    return found;
  };
  // Removes a folder whose content has been dealt with.
  auto removeFolder = [&](const BaseString& folderPath, bool sync) {
    const LookupResult found = openFolder(folderPath);
    Node* folder = found.entry;
    Node* parent = found.parent;
    if (!folder->children.empty()) ThrowArchive(Msg::NotEmpty);
    if (IsReadOnly(folder)) ThrowArchive(Msg::ReadOnly);
    if (IsReadOnly(parent)) ThrowArchive(Msg::ParentReadOnly);
    UpdateGuard guard(store_, sync);
    std::unique_ptr<Node> node = parent->Detach(folder->name);
    try {
      SaveListing(parent);
    } catch (...) {
      parent->Adopt(std::move(node));
      throw;
    }
    UpdateStamp(parent, false);
    store_.FreeChain(node->firstBlock);
  };
  auto snapshot = [](const Node* folder) {
    std::vector<std::pair<BaseString, bool>> children;
    for (const auto& [name, child] : folder->children) children.emplace_back(name, child->isDirectory);
    return children;
  };

  const LookupResult top = openFolder(path);
  if (!recursive) {
    removeFolder(path, true);
    return;
  }
  // Depth first with an explicit stack, so that a deep tree cannot exhaust
  // the call stack; children in name order; the first failure ends it all.
  struct Frame {
    BaseString path;
    std::vector<std::pair<BaseString, bool>> children;
    size_t next = 0;
  };
  // The whole removal is one update, so that its parts need not each sync.
  UpdateGuard guard(store_);
  std::vector<Frame> stack;
  stack.push_back({path, snapshot(top.entry)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const auto [name, isDirectory] = frame.children[frame.next++];
      const BaseString childPath = ChildPath(frame.path, name);
      if (isDirectory) {
        const LookupResult child = openFolder(childPath);
        stack.push_back({childPath, snapshot(child.entry)});
      } else {
        DeleteFileLocked(childPath, false);
      }
      continue;
    }
    const BaseString done = frame.path;
    stack.pop_back();
    removeFolder(done, false);
  }
}

uint32_t EncryptedArchiveFsImpl::GetType(const BaseString& path) {
  Lock lock(lock_);
  const Node* entry = Lookup(path).entry;
  if (entry == nullptr) return EntryAbsent;
  return entry->isDirectory ? EntryFolder : EntryFile;
}

EntryInfo EncryptedArchiveFsImpl::GetInfo(const BaseString& path) {
  Lock lock(lock_);
  const Node* entry = Lookup(path).entry;
  if (entry == nullptr) ThrowArchive(Msg::EntryMissing);
  return InfoOf(entry);
}

std::vector<EntryInfo> EncryptedArchiveFsImpl::ListDirectory(const BaseString& path) {
  Lock lock(lock_);
  Node* entry = Lookup(path).entry;
  if (entry == nullptr || !entry->isDirectory) ThrowArchive(Msg::PathMissing);
  LoadListing(entry);
  std::vector<EntryInfo> infos;
  infos.reserve(entry->children.size());
  for (const auto& [name, child] : entry->children) infos.push_back(InfoOf(child.get()));
  return infos;
}

void EncryptedArchiveFsImpl::SetAttributes(const BaseString& path, uint32_t attributes) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::EntryMissing);
  UpdateGuard guard(store_);
  found.entry->attributes = attributes;
  SaveParentListing(found.entry);
}

void EncryptedArchiveFsImpl::SetTime(const BaseString& path, uint32_t selector, uint64_t time) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::EntryMissing);
  UpdateGuard guard(store_);
  if (selector == TimeCreationAndModification) {
    found.entry->creationTime = found.entry->modificationTime = time;
  } else if (selector == TimeAccess) {
    found.entry->accessTime = time;
  }
  SaveParentListing(found.entry);
}

void EncryptedArchiveFsImpl::Move(const BaseString& path, const BaseString& target, uint32_t mode) {
  Lock lock(lock_);
  if (mode > MoveToPath) ThrowInternal("encrarfs-movemode(%u)", mode);
  const LookupResult source = Lookup(path);
  Node* entry = source.entry;
  Node* oldParent = source.parent;
  if (entry == nullptr || oldParent == nullptr) ThrowArchive(Msg::EntryMissing);
  const std::vector<BaseString>& from = source.components;
  std::vector<BaseString> to;
  if (mode == MoveRename) {
    to.assign(from.begin(), from.end() - 1);
    for (BaseString& c : SplitPath(target)) to.push_back(std::move(c));
  } else if (mode == MoveIntoFolder) {
    to = SplitPath(target);
    to.push_back(from.back());
  } else {
    to = SplitPath(target);
  }
  if (mode != MoveIntoFolder && IsReadOnly(entry)) ThrowArchive(Msg::ReadOnly);
  if (IsReadOnly(oldParent)) ThrowArchive(Msg::ParentReadOnly);
  // Streams find their entries by path; an open entry stays where it is.
  if (entry->IsInUse()) ThrowArchive(Msg::StillOpen);
  const LookupResult destination = Lookup(to);
  if (destination.entry != nullptr) ThrowArchive(Msg::Exists);
  Node* newParent = destination.parent;
  if (newParent == nullptr) ThrowArchive(Msg::ParentMissing);
  if (IsReadOnly(newParent)) ThrowArchive(Msg::ParentReadOnly);
  if (to.size() >= from.size() && std::equal(from.begin(), from.end(), to.begin()))
    ThrowArchive(Msg::IntoOwnSubfolder);

  UpdateGuard guard(store_);
  store_.ReserveAtLeast(kEntryReserve);
  std::unique_ptr<Node> node = oldParent->Detach(entry->name);
  node->name = to.back();
  newParent->Adopt(std::move(node));
  // The new place is saved first: a crash in between leaves the entry in both
  // folders (the repair drops one), never in neither.
  SaveListing(newParent);
  if (newParent != oldParent) SaveListing(oldParent);
  UpdateStamp(oldParent, false);
  if (newParent != oldParent) UpdateStamp(newParent, false);
}

Binary EncryptedArchiveFsImpl::GetIdentifier() {
  Lock lock(lock_);
  return store_.Identifier();
}

uint32_t EncryptedArchiveFsImpl::GetReadOnlyReason() {
  Lock lock(lock_);
  return store_.ChangesRefused();
}

}  // namespace Io::EncrArFs
