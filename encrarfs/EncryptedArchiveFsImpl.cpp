#include "encrarfs/EncryptedArchiveFsImpl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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
// A caller's group commits at the end of a change once its uncommitted work
// is this old or holds this much content. Each commit rewrites the listings
// the group changed and waits for the disk three times, so a tighter bound
// costs a folder of many thousand entries dearly (at 8 MiB a tree of 10,000
// files in one folder took 1.6 times as long).
constexpr uint64_t kCheckpointMs = 1000;
constexpr uint64_t kCheckpointBytes = 64u << 20;

uint64_t SteadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint32_t Depth(const Node* node) {
  uint32_t depth = 0;
  for (const Node* n = node->parent; n != nullptr; n = n->parent) ++depth;
  return depth;
}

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

EncryptedArchiveFsImpl::~EncryptedArchiveFsImpl() {
  // What a group left uncommitted, and access times, are written now; a
  // failure here can no longer be reported (the marker then stays set).
  try {
    Lock lock(lock_);
    if (!opened_) return;
    CommitLocked();
    if (bracket_) {
      bracket_ = false;
      store_.EndUpdate(false);
    }
  } catch (...) {
  }
}

// ---- Initialisation ----

void EncryptedArchiveFsImpl::InitCreate(const BaseString& password,
                                        const std::vector<UserKeyObject>& userKeys,
                                        const EncryptionMethod& method) {
  Lock lock(lock_);
  if (method.cipher > CipherAes) ThrowArchive(Msg::Id::FsUnsupportedMethod);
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
  WriteListingNow(root_.get());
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
  WriteListingNow(root_.get());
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
      AddUserLayer(e, ErrorCode::ArchiveCorrupted, Msg::Id::FsCorrupted);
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
  const Binary stream = EncodeDataStream(passwordKey, NewVector(), raw);
  UpdateGuard guard(store_, false);
  store_.RewriteStream(store_.PasswordBlock(), stream, true,
                       [&](uint32_t block) { store_.SetPasswordBlock(block); });
}

void EncryptedArchiveFsImpl::AuthenticateByPassword(const BaseString& password) {
  if (store_.PasswordBlock() == kNoBlock)
    ThrowUser(ErrorCode::AuthenticationFailed, Msg::Id::FsAuthenticationFailed);
  const EncryptionMethod method = store_.Method();
  try {
    const FacePtr<Encryption::Key> passwordKey = PasswordKey(method, password);
    const Binary stream = store_.ReadStream(store_.PasswordBlock(), true, kKeyRecordLimit);
    const Binary raw = DecodeDataStream(passwordKey, vectorLength_, stream);
    if (raw.GetSize() != method.keyLength / 8) ThrowCorrupted();
    dataKey_ = ImportRawKey(method.cipher, raw);
  } catch (Error& e) {
    AddUserLayer(e, ErrorCode::AuthenticationFailed, Msg::Id::FsAuthenticationFailed);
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
  ThrowUser(ErrorCode::AuthenticationFailed, Msg::Id::FsAuthenticationFailed);
}

// ---- Tree ----

EncryptedArchiveFsImpl::LookupResult EncryptedArchiveFsImpl::Lookup(const BaseString& path) {
  // A path inside the folder where the last look-up ended starts there: only
  // the rest of the path is split and walked, so that items of one folder,
  // or of a deep chain of folders taken in order, cost no walk from the root.
  const std::u16string& text = path.str();
  const size_t base = lastFolderPath_.size();
  if (lastFolder_ != nullptr && base > 0 && text.size() > base + 1 && text[base] == u'\\' &&
      text.compare(0, base, lastFolderPath_) == 0) {
    LookupResult result = Walk(lastFolder_, SplitPath(BaseString(text.substr(base + 1))));
    Remember(result, text);
    return result;
  }
  LookupResult result = Walk(root_.get(), SplitPath(path));
  Remember(result, text);
  return result;
}

EncryptedArchiveFsImpl::LookupResult EncryptedArchiveFsImpl::Lookup(std::vector<BaseString> components) {
  return Walk(root_.get(), std::move(components));
}

EncryptedArchiveFsImpl::LookupResult EncryptedArchiveFsImpl::Walk(Node* start,
                                                                 std::vector<BaseString> components) {
  LookupResult result;
  result.components = std::move(components);
  Node* node = start;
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

void EncryptedArchiveFsImpl::Remember(const LookupResult& result, const std::u16string& path) {
  if (result.entry != nullptr && result.entry->isDirectory && result.entry->listingLoaded) {
    lastFolder_ = result.entry;
    lastFolderPath_ = path;
  } else if (result.parent != nullptr && result.components.size() > 1) {
    lastFolder_ = result.parent;
    lastFolderPath_ = path.substr(0, path.size() - result.components.back().str().size() - 1);
  }
  // A path whose last component is not a plain name (a trailing separator)
  // would give a wrong prefix; such a look-up is not remembered.
  if (lastFolder_ != nullptr && !lastFolderPath_.empty() && lastFolderPath_.back() == u'\\') {
    lastFolder_ = nullptr;
    lastFolderPath_.clear();
  }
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

void EncryptedArchiveFsImpl::WriteListingNow(Node* folder) {
  if (!folder->isDirectory) return;
  LoadListing(folder);  // never write a listing whose children are not known
  const Binary stream = EncodeDataStream(dataKey_, NewVector(), SerializeListing(*folder));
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
      WriteListingNow(folder->parent);
    } catch (...) {
      folder->firstBlock = old;
      throw;
    }
  });
  folder->listingLoaded = true;
  folder->freshChain = false;
  if (folder->dirty != Node::Clean) {
    folder->dirty = Node::Clean;
    dirty_.erase(folder);
  }
}

void EncryptedArchiveFsImpl::MarkDirty(Node* folder, bool accessOnly) {
  if (folder == nullptr) return;
  const uint8_t level = accessOnly ? Node::AccessTimes : Node::Changed;
  if (folder->dirty < level) folder->dirty = level;
  dirty_.insert(folder);
}

void EncryptedArchiveFsImpl::MarkParentDirty(Node* entry, bool accessOnly) {
  MarkDirty(entry->parent, accessOnly);
}

void EncryptedArchiveFsImpl::FreeAfterCommit(uint32_t first) {
  if (first != kNoBlock) frees_.push_back(first);
}

void EncryptedArchiveFsImpl::KeepChain(uint32_t first) {
  auto it = std::find(frees_.rbegin(), frees_.rend(), first);
  if (it != frees_.rend()) frees_.erase(std::next(it).base());
}

void EncryptedArchiveFsImpl::ForgetFolder(Node* folder) {
  dirty_.erase(folder);
  folder->dirty = Node::Clean;
  lastFolder_ = nullptr;
  lastFolderPath_.clear();
}

void EncryptedArchiveFsImpl::UpdateStamp(Node* entry, bool accessOnly) {
  const uint64_t now = Now();
  entry->accessTime = now;
  if (!accessOnly) entry->modificationTime = now;
  MarkParentDirty(entry);
}

// ---- Groups ----

void EncryptedArchiveFsImpl::BeginChange() {
  if (!bracket_) {
    store_.BeginUpdate();
    bracket_ = true;
    groupStartMs_ = SteadyMs();
    groupBytes_ = 0;
  }
  ++changeDepth_;
}

bool EncryptedArchiveFsImpl::CheckpointDue() const {
  return groupBytes_ >= kCheckpointBytes || SteadyMs() - groupStartMs_ >= kCheckpointMs;
}

void EncryptedArchiveFsImpl::EndChange(bool completed) {
  (void)completed;
  if (changeDepth_ > 0) --changeDepth_;
  if (changeDepth_ > 0) return;
  if (callerGroups_ > 0 && !CheckpointDue()) return;
  CommitLocked();
  if (callerGroups_ == 0 && bracket_) {
    bracket_ = false;
    store_.EndUpdate(false);
  }
}

void EncryptedArchiveFsImpl::BeginGroup() {
  Lock lock(lock_);
  ++callerGroups_;
}

void EncryptedArchiveFsImpl::EndGroup() {
  Lock lock(lock_);
  if (callerGroups_ == 0) return;
  if (--callerGroups_ > 0 || changeDepth_ > 0) return;
  CommitLocked();
  if (bracket_) {
    bracket_ = false;
    store_.EndUpdate(false);
  }
}

void EncryptedArchiveFsImpl::Commit() {
  Lock lock(lock_);
  CommitLocked();
  if (callerGroups_ == 0 && changeDepth_ == 0 && bracket_) {
    bracket_ = false;
    store_.EndUpdate(false);
  }
}

void EncryptedArchiveFsImpl::CommitLocked() {
  groupStartMs_ = SteadyMs();
  groupBytes_ = 0;
  if (dirty_.empty() && frees_.empty()) return;
  bool changed = !frees_.empty();
  for (const Node* folder : dirty_) changed = changed || folder->dirty == Node::Changed;
  const bool takesChanges = store_.ChangesRefused() == Writable && !store_.IsDamaged();
  if (!changed && !takesChanges) {
    // Access times of an archive that takes no change stay in memory.
    for (Node* folder : dirty_) folder->dirty = Node::Clean;
    dirty_.clear();
    return;
  }
  // Unless the end of the update follows at once (which syncs before it
  // clears the marker), the commit syncs its switches itself.
  const bool updateEnds =
      callerGroups_ == 0 && changeDepth_ == 0 && (!bracket_ || store_.UpdateDepth() == 1);
  try {
    UpdateGuard update(store_, false);
    WriteDirty(!updateEnds);
  } catch (const Error&) {
    if (!changed) {
      // Only access times were to be written; a read never fails for them.
      for (Node* folder : dirty_) folder->dirty = Node::Clean;
      dirty_.clear();
      return;
    }
    // What the group wrote is not named by any stored listing; the marker
    // stays set, so that the next open gives it back.
    if (!store_.IsDamaged()) store_.MarkDamaged(ErrorCode::ArchiveIo);
    throw;
  }
}

void EncryptedArchiveFsImpl::WriteDirty(bool syncSwitches) {
  // 1. The group's new content (the chains its sinks wrote) reaches the disk
  // before any listing names it.
  store_.Sync();

  // 2. Listings, deepest folders first: a folder that moves to a new chain
  // makes its parent's listing name the new first block.
  std::map<uint32_t, std::vector<Node*>> byDepth;
  for (Node* folder : dirty_) byDepth[Depth(folder)].push_back(folder);
  struct InPlace {
    Node* folder;
    Binary image;
    bool surplus;  // the old chain has blocks beyond its first
  };
  std::vector<InPlace> inPlace;
  uint32_t newRoot = kNoBlock;
  for (auto level = byDepth.rbegin(); level != byDepth.rend(); ++level) {
    for (Node* folder : level->second) {
      LoadListing(folder);
      const Binary stream = EncodeDataStream(dataKey_, NewVector(), SerializeListing(*folder));
      const Binary image = Container::StreamImage(stream, true);
      const uint32_t blocks = image.GetSize() / kBlockSize;
      if (blocks == 1 && folder->freshChain) {
        // Nothing stored names this chain yet: written now, synced below.
        store_.WriteBlocks(folder->firstBlock, image);
        continue;
      }
      if (blocks == 1) {
        const Run head = store_.ReadRun(folder->firstBlock);
        inPlace.push_back({folder, image, head.length > 1 || head.next != kNoBlock});
        continue;
      }
      store_.ReserveAbove(blocks);
      const uint32_t fresh = store_.WriteNewChain(image);
      FreeAfterCommit(folder->firstBlock);
      folder->firstBlock = fresh;
      if (folder->parent == nullptr) {
        newRoot = fresh;
        continue;
      }
      Node* parent = folder->parent;
      if (parent->dirty != Node::Changed) {
        const bool queued = parent->dirty != Node::Clean;
        MarkDirty(parent);
        if (!queued) byDepth[level->first - 1].push_back(parent);
      }
    }
  }
  store_.Sync();

  // 3. The switches: each a single write of a listing's first block (or of
  // the header's root field). Each one alone leaves a consistent archive.
  for (const InPlace& item : inPlace) store_.WriteBlocks(item.folder->firstBlock, item.image);
  if (newRoot != kNoBlock) store_.SetRootBlock(newRoot);

  // 4. Only once the switches are on the disk may the old blocks be reused.
  bool releases = !frees_.empty();
  for (const InPlace& item : inPlace) releases = releases || item.surplus;
  if (releases || syncSwitches) store_.Sync();
  if (releases) {
    for (const InPlace& item : inPlace)
      if (item.surplus) store_.ReleaseAfter(store_.ReadRun(item.folder->firstBlock), 0);
    std::vector<uint32_t> frees = std::move(frees_);
    frees_.clear();
    for (uint32_t first : frees) store_.FreeChain(first);
  }
  for (Node* folder : dirty_) {
    folder->dirty = Node::Clean;
    folder->freshChain = false;
  }
  dirty_.clear();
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
  lastFolder_ = nullptr;
  lastFolderPath_.clear();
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
    for (Node* folder : changed) WriteListingNow(folder);
  } catch (Error& e) {
    if (e.HasCode(ErrorCode::ArchiveIo) || store_.IsDamaged()) throw;
    // Some chain cannot be walked: keep the free list that the links give.
    if (write) store_.RecountFreeList();
  }
}

// ---- EncryptedArchiveFs ----

FacePtr<EncryptedArchiveFs> EncryptedArchiveFsImpl::CreateEmptyClone(const FacePtr<Io::File>& file) {
  Lock lock(lock_);
  if (!file) ThrowArchive(Msg::Id::FsArchiveMissing);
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
  if (store_.Method().cipher == CipherNone) ThrowArchive(Msg::Id::FsUnsupportedMethod);
  UpdateGuard guard(store_);
  if (store_.PasswordBlock() == kNoBlock) {
    // The new record is complete before the header names it.
    const uint32_t block = store_.NewChain(32);
    const EncryptionMethod method = store_.Method();
    const Binary stream =
        EncodeDataStream(PasswordKey(method, password), NewVector(), ExportRawKey(dataKey_, method.cipher));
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
  if (store_.Method().cipher == CipherNone) ThrowArchive(Msg::Id::FsUnsupportedMethod);
  UpdateGuard guard(store_);
  StoreKeyTable(newKeys, keep);
}

FacePtr<Io::Source> EncryptedArchiveFsImpl::OpenFileRead(const BaseString& path) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  if (entry == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
  if (entry->isDirectory) ThrowInternal("encrarfs-notfile");
  if (entry->openState < 0) ThrowArchive(Msg::Id::FsStillOpen);
  entry->accessTime = Now();
  SaveAccessTime(entry);
  return FileSourceImpl::Create(Self(), entry->firstBlock, dataKey_, vectorLength_, entry);
}

void EncryptedArchiveFsImpl::SaveAccessTime(Node* entry) {
  // Reading never depends on writing: the time goes into the listing in
  // memory and reaches the disk with the next commit that writes anything,
  // or at close, where the archive takes changes.
  MarkParentDirty(entry, true);
}

FacePtr<Io::Sink> EncryptedArchiveFsImpl::OpenFileWrite(const BaseString& path, bool overwrite) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  Node* parent = found.parent;
  if (parent == nullptr) ThrowArchive(Msg::Id::FsParentMissing);
  if (entry != nullptr) {
    if (!overwrite) ThrowArchive(Msg::Id::FsExists);
    if (entry->isDirectory) ThrowArchive(Msg::Id::FsExists);
    if (IsReadOnly(entry)) ThrowArchive(Msg::Id::FsReadOnly);
    if (entry->openState != 0) ThrowArchive(Msg::Id::FsStillOpen);
  }
  if (IsReadOnly(parent)) ThrowArchive(Msg::Id::FsParentReadOnly);

  // The new content goes to a fresh chain; the entry is switched to it when
  // the sink ends (FileSinkImpl). A new file is pending until then: it shows
  // here, but no stored listing names it.
  ChangeScopeOf change(*this);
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
  const LookupResult found = Lookup(SplitPath(path));
  if (found.entry != nullptr) ThrowArchive(Msg::Id::FsExists);
  if (found.parent == nullptr && !createParents) ThrowArchive(Msg::Id::FsParentMissing);
  Node* existing = found.deepest;
  if (IsReadOnly(existing)) ThrowArchive(Msg::Id::FsParentReadOnly);
  const size_t from = found.parent != nullptr ? found.components.size() - 1 : found.index;
  // A file in the way cannot become a folder.
  if (existing->Child(found.components[from]) != nullptr) ThrowArchive(Msg::Id::FsParentMissing);

  ChangeScopeOf change(*this);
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
    node->freshChain = true;
    folder = folder->Adopt(std::move(node));
    created.push_back(folder);
  }
  // The commit writes the new listings before any stored listing names them.
  for (Node* made : created) MarkDirty(made);
  MarkDirty(existing);
  UpdateStamp(existing, false);
}

void EncryptedArchiveFsImpl::DeleteFile(const BaseString& path) {
  Lock lock(lock_);
  DeleteFileLocked(path);
}

void EncryptedArchiveFsImpl::DeleteFileLocked(const BaseString& path) {
  const LookupResult found = Lookup(path);
  Node* entry = found.entry;
  Node* parent = found.parent;
  if (entry == nullptr || parent == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
  if (entry->isDirectory) ThrowInternal("encrarfs-notfile");
  if (entry->openState != 0) ThrowArchive(Msg::Id::FsStillOpen);
  if (IsReadOnly(entry)) ThrowArchive(Msg::Id::FsReadOnly);
  if (IsReadOnly(parent)) ThrowArchive(Msg::Id::FsParentReadOnly);

  ChangeScopeOf change(*this);
  std::unique_ptr<Node> node = parent->Detach(entry->name);
  MarkDirty(parent);
  UpdateStamp(parent, false);
  // Its blocks are wiped and reused only once no stored listing names them.
  FreeAfterCommit(node->firstBlock);
}

void EncryptedArchiveFsImpl::DeleteDirectory(const BaseString& path, bool recursive) {
  Lock lock(lock_);
  DeleteDirectoryLocked(path, recursive);
}

void EncryptedArchiveFsImpl::DeleteDirectoryLocked(const BaseString& path, bool recursive) {
  // Checks that hold before a folder's content is looked at.
  auto openFolder = [&](const BaseString& folderPath) {
    const LookupResult found = Lookup(folderPath);
    if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
    if (!found.entry->isDirectory) ThrowInternal("encrarfs-notdir");
    LoadListing(found.entry);
    return found;
  };
  // Removes a folder whose content has been dealt with.
  auto removeFolder = [&](const BaseString& folderPath) {
    const LookupResult found = openFolder(folderPath);
    Node* folder = found.entry;
    Node* parent = found.parent;
    if (!folder->children.empty()) ThrowArchive(Msg::Id::FsNotEmpty);
    if (IsReadOnly(folder)) ThrowArchive(Msg::Id::FsReadOnly);
    if (IsReadOnly(parent)) ThrowArchive(Msg::Id::FsParentReadOnly);
    ChangeScopeOf change(*this);
    ForgetFolder(folder);
    std::unique_ptr<Node> node = parent->Detach(folder->name);
    MarkDirty(parent);
    UpdateStamp(parent, false);
    FreeAfterCommit(node->firstBlock);
  };
  auto snapshot = [](const Node* folder) {
    std::vector<std::pair<BaseString, bool>> children;
    for (const auto& [name, child] : folder->children) children.emplace_back(name, child->isDirectory);
    return children;
  };

  const LookupResult top = openFolder(path);
  if (!recursive) {
    removeFolder(path);
    return;
  }
  // Depth first with an explicit stack, so that a deep tree cannot exhaust
  // the call stack; children in name order; the first failure ends it all.
  struct Frame {
    BaseString path;
    std::vector<std::pair<BaseString, bool>> children;
    size_t next = 0;
  };
  // The whole removal is one change, committed when it ends.
  ChangeScopeOf change(*this);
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
        DeleteFileLocked(childPath);
      }
      continue;
    }
    const BaseString done = frame.path;
    stack.pop_back();
    removeFolder(done);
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
  if (entry == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
  return InfoOf(entry);
}

std::vector<EntryInfo> EncryptedArchiveFsImpl::ListDirectory(const BaseString& path) {
  Lock lock(lock_);
  Node* entry = Lookup(path).entry;
  if (entry == nullptr || !entry->isDirectory) ThrowArchive(Msg::Id::FsPathMissing);
  LoadListing(entry);
  std::vector<EntryInfo> infos;
  infos.reserve(entry->children.size());
  for (const auto& [name, child] : entry->children) infos.push_back(InfoOf(child.get()));
  return infos;
}

void EncryptedArchiveFsImpl::SetAttributes(const BaseString& path, uint32_t attributes) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
  ChangeScopeOf change(*this);
  found.entry->attributes = attributes;
  MarkParentDirty(found.entry);
}

void EncryptedArchiveFsImpl::SetTime(const BaseString& path, uint32_t selector, uint64_t time) {
  Lock lock(lock_);
  const LookupResult found = Lookup(path);
  if (found.entry == nullptr || found.parent == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
  ChangeScopeOf change(*this);
  if (selector == TimeCreationAndModification) {
    found.entry->creationTime = found.entry->modificationTime = time;
  } else if (selector == TimeAccess) {
    found.entry->accessTime = time;
  }
  MarkParentDirty(found.entry);
}

void EncryptedArchiveFsImpl::Move(const BaseString& path, const BaseString& target, uint32_t mode) {
  Lock lock(lock_);
  if (mode > MoveToPath) ThrowInternal("encrarfs-movemode(%u)", mode);
  const LookupResult source = Lookup(SplitPath(path));
  Node* entry = source.entry;
  Node* oldParent = source.parent;
  if (entry == nullptr || oldParent == nullptr) ThrowArchive(Msg::Id::FsEntryMissing);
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
  if (mode != MoveIntoFolder && IsReadOnly(entry)) ThrowArchive(Msg::Id::FsReadOnly);
  if (IsReadOnly(oldParent)) ThrowArchive(Msg::Id::FsParentReadOnly);
  // Streams find their entries by path; an open entry stays where it is.
  if (entry->IsInUse()) ThrowArchive(Msg::Id::FsStillOpen);
  const LookupResult destination = Lookup(to);
  if (destination.entry != nullptr) ThrowArchive(Msg::Id::FsExists);
  Node* newParent = destination.parent;
  if (newParent == nullptr) ThrowArchive(Msg::Id::FsParentMissing);
  if (IsReadOnly(newParent)) ThrowArchive(Msg::Id::FsParentReadOnly);
  if (to.size() >= from.size() && std::equal(from.begin(), from.end(), to.begin()))
    ThrowArchive(Msg::Id::FsIntoOwnSubfolder);

  ChangeScopeOf change(*this);
  store_.ReserveAtLeast(kEntryReserve);
  // Paths below a moved folder change.
  lastFolder_ = nullptr;
  lastFolderPath_.clear();
  if (newParent != oldParent) {
    // The new place is stored, and synced, before the old one lets go: a
    // crash in between leaves the entry in both folders (the repair drops
    // one), never in neither. What the group holds so far is committed
    // first, so that the listing written now names only stored chains.
    CommitLocked();
  }
  std::unique_ptr<Node> node = oldParent->Detach(entry->name);
  node->name = to.back();
  newParent->Adopt(std::move(node));
  if (newParent != oldParent) {
    try {
      WriteListingNow(newParent);
    } catch (...) {
      std::unique_ptr<Node> back = newParent->Detach(to.back());
      back->name = from.back();
      oldParent->Adopt(std::move(back));
      throw;
    }
    store_.Sync();
    UpdateStamp(newParent, false);
  }
  MarkDirty(oldParent);
  UpdateStamp(oldParent, false);
}

Binary EncryptedArchiveFsImpl::NewVector() {
  if (vectorLength_ == 0 || !dataKey_) return {};
  if (!random_) random_ = StrongRandomSource(vectorLength_);
  Binary vector = random_->Read();
  if (vector.GetSize() != vectorLength_) ThrowInternal("encrarfs-norandom");
  return vector;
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
