// The archive service's interfaces across processes: for each, its method
// table (index, operation; arguments and results in the operation's
// parameter order, as include/remote/ProxyStub.h says), its proxy and its
// stub, registered under "Object::Remote::PROXY|<iid>" and
// "Object::Remote::STUB|<iid>".
//
// Items of the service's own types:
//   EncryptionMethod  u32 cipher number, u32 key length
//   UserKey           Binary identifier, Binary exported key
//   EntryInfo         bool isDirectory, string name, u64 size, u64 creation,
//                     u64 modification, u64 access time, u32 attributes
//   ArchiveId (GUID)  u32, u16, u16, then 8 single bytes (the GUID's fields,
//                     its first three little-endian in the 16 bytes)
//   OpenItem          string archive path, string inner path, string disk path
// Indices beyond the published ones (FileArchive 24 and up, FileArchiveCache
// 7 and up, the worker's settings) carry this
// system's own additions; a peer that lacks them answers them empty.
#include "remote/ProxyStub.h"
#include "safearchive/FileArchive.h"
#include "safearchive/FileArchiveCache.h"
#include "safearchive/FileArchiveStreamImpl.h"
#include "safearchive/RecursiveWorker.h"

namespace Object::Remote {

using namespace SafeArchive;

// Read must take the two u32 items in the order Write puts them; since both have the same type,
// exchanging the two reads would silently swap cipher and key length on the receiving side.
template <>
struct Marshal<EncryptionMethod> {
  static void Write(WriteArchive& a, RefQueue&, const EncryptionMethod& m) {
    a.WriteU32(m.cipher).WriteU32(m.keyLength);
  }
  static EncryptionMethod Read(ReadArchive& a, RefReader&) {
    EncryptionMethod m;
    m.cipher = a.ReadU32();
    m.keyLength = a.ReadU32();
    return m;
  }
};

// Both items are Binary and go id first, then key; none of these types holds an object, so the
// RefQueue and RefReader parameters go unused in every Marshal here.
template <>
struct Marshal<UserKey> {
  static void Write(WriteArchive& a, RefQueue&, const UserKey& k) { a.WriteBinary(k.id).WriteBinary(k.key); }
  static UserKey Read(ReadArchive& a, RefReader&) {
    UserKey k;
    k.id = a.ReadBinary();
    k.key = a.ReadBinary();
    return k;
  }
};

template <>
struct Marshal<EntryInfo> {
  // Seven items in fixed order; the flag goes as one byte, 1 or 0.
  static void Write(WriteArchive& a, RefQueue&, const EntryInfo& e) {
    a.WriteU8(e.isDirectory ? 1 : 0).WriteString(e.name).WriteU64(e.size).WriteU64(e.creationTime);
    a.WriteU64(e.modificationTime).WriteU64(e.accessTime).WriteU32(e.attributes);
  }
  static EntryInfo Read(ReadArchive& a, RefReader&) {
    EntryInfo e;
    // Any nonzero byte reads as a directory, so a peer that sends 2 still gets true, while only 1
    // is ever sent from here.
    e.isDirectory = a.ReadU8() != 0;
    e.name = a.ReadString();
    e.size = a.ReadU64();
    e.creationTime = a.ReadU64();
    e.modificationTime = a.ReadU64();
    e.accessTime = a.ReadU64();
    e.attributes = a.ReadU32();
    return e;
  }
};

template <>
struct Marshal<ArchiveId> {
  // Bytes 0 to 3 become one u32 with byte 0 lowest: bytes 01 02 03 04 give 0x04030201. The
  // integer, not the raw bytes, is written, so the wire form follows the GUID's first field
  // whatever byte order WriteU32 uses.
  static void Write(WriteArchive& a, RefQueue&, const ArchiveId& g) {
    a.WriteU32(uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24);
    // Bytes 4 to 5 and 6 to 7 each become a u16 the same way; the cast cuts the int produced by
    // the shift and or down to 16 bits.
    a.WriteU16(uint16_t(g[4] | g[5] << 8)).WriteU16(uint16_t(g[6] | g[7] << 8));
    // The last eight bytes travel one by one, unchanged.
    for (size_t i = 8; i < 16; ++i) a.WriteU8(g[i]);
  }
  static ArchiveId Read(ReadArchive& a, RefReader&) {
    // Zero-initialized, although each of the 16 bytes is assigned below.
    ArchiveId g{};
    const uint32_t d1 = a.ReadU32();
    // d2 is read before d3, because the declarators of one declaration are initialized in order.
    const uint16_t d2 = a.ReadU16(), d3 = a.ReadU16();
    // Undoes Write's packing: shifting by 8*i takes byte i back out, so 0x04030201 yields 01 02 03
    // 04 again and a round trip keeps all 16 bytes.
    for (int i = 0; i < 4; ++i) g[i] = uint8_t(d1 >> (8 * i));
    g[4] = uint8_t(d2);
    g[5] = uint8_t(d2 >> 8);
    g[6] = uint8_t(d3);
    g[7] = uint8_t(d3 >> 8);
    for (size_t i = 8; i < 16; ++i) g[i] = a.ReadU8();
    return g;
  }
};

// Three strings, archive path first; Read takes them back in the same order.
template <>
struct Marshal<OpenItem> {
  static void Write(WriteArchive& a, RefQueue&, const OpenItem& i) {
    a.WriteString(i.archivePath).WriteString(i.innerPath).WriteString(i.diskPath);
  }
  static OpenItem Read(ReadArchive& a, RefReader&) {
    OpenItem i;
    i.archivePath = a.ReadString();
    i.innerPath = a.ReadString();
    i.diskPath = a.ReadString();
    return i;
  }
};

// The Row numbers, not their place in the list, are the indices sent on the wire, and they must
// agree with the peer's; giving an existing operation another number makes a peer that keeps the
// other numbering run the wrong method.
template <>
struct RemoteInterface<FileArchive> {
  using Rows = Table<Row<1, &FileArchive::ProbeArchive, kOutOnly>, Row<2, &FileArchive::Close>,
                     Row<3, &FileArchive::ListDirectory>, Row<4, &FileArchive::GetFileInfo>,
                     Row<5, &FileArchive::Exists>, Row<6, &FileArchive::IsDirectory>,
                     Row<7, &FileArchive::CreateDirectory>, Row<8, &FileArchive::RemoveDirectory>,
                     Row<9, &FileArchive::StoreFile>, Row<10, &FileArchive::ExtractFile>,
                     Row<11, &FileArchive::DeleteFile>, Row<12, &FileArchive::SetAttributes>,
                     Row<13, &FileArchive::Move>, Row<14, &FileArchive::OpenStream>,
                     Row<15, &FileArchive::WriteFromStream>, Row<16, &FileArchive::HasPassword>,
                     Row<17, &FileArchive::SetPassword>, Row<18, &FileArchive::SetSignal>,
                     Row<19, &FileArchive::GetUserKeys>, Row<20, &FileArchive::SetUserKeys>,
                     Row<21, &FileArchive::Open>, Row<22, &FileArchive::DeleteOnClose>,
                     Row<23, &FileArchive::GetArchiveId>, Row<24, &FileArchive::GetReadOnlyReason>,
                     Row<25, &FileArchive::BeginGroup>, Row<26, &FileArchive::EndGroup>,
                     Row<27, &FileArchive::SetTime>>;
};

// Used both by the generic proxy and by FileArchiveStreamStubImpl, which dispatches through this
// same table.
template <>
struct RemoteInterface<FileArchiveStream> {
  using Rows = Table<Row<1, &FileArchiveStream::Read, kOutOnly>, Row<2, &FileArchiveStream::IsEnd>,
                     Row<3, &FileArchiveStream::Rewind>, Row<4, &FileArchiveStream::Skip>,
                     Row<5, &FileArchiveStream::GetPosition>>;
};

// Two rows; Notify and Wait take no arguments and give no results.
template <>
struct RemoteInterface<Signal> {
  using Rows = Table<Row<1, &Signal::Notify>, Row<2, &Signal::Wait>>;
};

// Rows 1 to 8, each a separate index on the wire.
template <>
struct RemoteInterface<FileArchiveCache> {
  using Rows = Table<Row<1, &FileArchiveCache::OpenArchive>, Row<2, &FileArchiveCache::FindArchive>,
                     Row<3, &FileArchiveCache::GetWorkingCopy>,
                     Row<4, &FileArchiveCache::LockArchive>, Row<5, &FileArchiveCache::LockAll>,
                     Row<6, &FileArchiveCache::HasOpenItems>,
                     Row<7, &FileArchiveCache::ListOpenItems>,
                     Row<8, &FileArchiveCache::OpenWithCredentials>>;
};

// Index 1 is CalculateFS and index 2 is CalculateArchive, the reverse of the proxy's declaration
// order below; only the row numbers decide which operation a call runs.
template <>
struct RemoteInterface<RecursiveWorker> {
  using Rows = Table<Row<1, &RecursiveWorker::CalculateFS>,
                     Row<2, &RecursiveWorker::CalculateArchive>, Row<3, &RecursiveWorker::Encrypt>,
                     Row<4, &RecursiveWorker::Decrypt>, Row<5, &RecursiveWorker::DeleteFs>,
                     Row<6, &RecursiveWorker::DeleteArchive>, Row<7, &RecursiveWorker::Copy>,
                     Row<8, &RecursiveWorker::Move>>;
};

// Only SetTreeOptions has a row, at index 2; SetOperationDialogs has none, so it never crosses
// between processes.
template <>
struct RemoteInterface<RecursiveWorkerSettings> {
  using Rows = Table<Row<2, &RecursiveWorkerSettings::SetTreeOptions>>;
};

namespace {

// Each override passes its arguments, in parameter order, to Forward with the matching member
// pointer from the table above and returns what Forward returns; reference parameters that are not
// const receive the peer's results.
class FileArchiveProxyImpl final : public ProxyImpl<FileArchiveProxyImpl, FileArchive> {
  using I = FileArchive;

 public:
  // Besides the returned method, hasPassword, id and keyIds are filled from the reply; id goes
  // through the ArchiveId packing above.
  EncryptionMethod ProbeArchive(const BaseString& path, bool& hasPassword, ArchiveId& id,
                                std::vector<Binary>& keyIds) override {
    return Forward<&I::ProbeArchive>(path, hasPassword, id, keyIds);
  }
  void Open(const BaseString& path, const std::vector<UserKey>& keys, const BaseString& password,
            bool create, const EncryptionMethod& method) override {
    Forward<&I::Open>(path, keys, password, create, method);
  }
  void Close() override { Forward<&I::Close>(); }
  void DeleteOnClose() override { Forward<&I::DeleteOnClose>(); }
  bool HasPassword() override { return Forward<&I::HasPassword>(); }
  void SetPassword(const BaseString& password) override { Forward<&I::SetPassword>(password); }
  std::vector<Binary> GetUserKeys() override { return Forward<&I::GetUserKeys>(); }
  void SetUserKeys(const std::vector<UserKey>& newKeys, const std::vector<Binary>& keep) override {
    Forward<&I::SetUserKeys>(newKeys, keep);
  }
  std::vector<EntryInfo> ListDirectory(const BaseString& path) override {
    return Forward<&I::ListDirectory>(path);
  }
  EntryInfo GetFileInfo(const BaseString& path) override { return Forward<&I::GetFileInfo>(path); }
  bool Exists(const BaseString& path) override { return Forward<&I::Exists>(path); }
  bool IsDirectory(const BaseString& path) override { return Forward<&I::IsDirectory>(path); }
  void CreateDirectory(const BaseString& path, bool createParents) override {
    Forward<&I::CreateDirectory>(path, createParents);
  }
  void RemoveDirectory(const BaseString& path) override { Forward<&I::RemoveDirectory>(path); }
  void StoreFile(const BaseString& diskPath, const BaseString& archiveFolder, bool overwrite) override {
    Forward<&I::StoreFile>(diskPath, archiveFolder, overwrite);
  }
  void ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                   bool overwrite) override {
    Forward<&I::ExtractFile>(archivePath, diskFolder, overwrite);
  }
  void DeleteFile(const BaseString& path) override { Forward<&I::DeleteFile>(path); }
  void SetAttributes(const BaseString& path, uint32_t attributes) override {
    Forward<&I::SetAttributes>(path, attributes);
  }
  void Move(const BaseString& source, const BaseString& target, uint32_t mode) override {
    Forward<&I::Move>(source, target, mode);
  }
  // The returned stream lives in the serving process; calls on it go through
  // FileArchiveStreamProxyImpl, registered below.
  FacePtr<FileArchiveStream> OpenStream(const BaseString& path) override {
    return Forward<&I::OpenStream>(path);
  }
  // Here the stream travels the other way, from caller to server; when it is a
  // FileArchiveStreamImpl of the calling process, that process serves it with
  // FileArchiveStreamStubImpl, which turns read-ahead on.
  void WriteFromStream(const BaseString& path, const FacePtr<FileArchiveStream>& source,
                       uint64_t expectedLength, bool overwrite) override {
    Forward<&I::WriteFromStream>(path, source, expectedLength, overwrite);
  }
  // The signal object crosses to the server, where calls to its Notify and Wait come back through
  // SignalProxyImpl.
  void SetSignal(const FacePtr<Signal>& signal) override { Forward<&I::SetSignal>(signal); }
  ArchiveId GetArchiveId() override { return Forward<&I::GetArchiveId>(); }
  uint32_t GetReadOnlyReason() override { return Forward<&I::GetReadOnlyReason>(); }
  void BeginGroup() override { Forward<&I::BeginGroup>(); }
  void EndGroup() override { Forward<&I::EndGroup>(); }
  void SetTime(const BaseString& path, uint32_t selector, uint64_t time) override {
    Forward<&I::SetTime>(path, selector, time);
  }
};

// Proxy for a stream in another process; each of its five methods is one call across.
class FileArchiveStreamProxyImpl final
    : public ProxyImpl<FileArchiveStreamProxyImpl, FileArchiveStream> {
  using I = FileArchiveStream;

 public:
  // Asks for at most maxCount; data holds what came back and the count is returned.
  uint32_t Read(uint32_t maxCount, Binary& data) override { return Forward<&I::Read>(maxCount, data); }
  bool IsEnd() override { return Forward<&I::IsEnd>(); }
  void Rewind() override { Forward<&I::Rewind>(); }
  void Skip(int64_t count) override { Forward<&I::Skip>(count); }
  uint64_t GetPosition() override { return Forward<&I::GetPosition>(); }
};

// Notify and Wait forward with no arguments or results.
class SignalProxyImpl final : public ProxyImpl<SignalProxyImpl, Signal> {
 public:
  void Notify() override { Forward<&Signal::Notify>(); }
  void Wait() override { Forward<&Signal::Wait>(); }
};

// Archives returned by OpenArchive, FindArchive and OpenWithCredentials are themselves remote
// objects, reached through FileArchiveProxyImpl.
class FileArchiveCacheProxyImpl final
    : public ProxyImpl<FileArchiveCacheProxyImpl, FileArchiveCache> {
  using I = FileArchiveCache;

 public:
  FacePtr<FileArchive> OpenArchive(const BaseString& path, bool create, const BaseString& password,
                                   const EncryptionMethod& method, bool keepKeys) override {
    return Forward<&I::OpenArchive>(path, create, password, method, keepKeys);
  }
  FacePtr<FileArchive> FindArchive(const BaseString& path) override {
    return Forward<&I::FindArchive>(path);
  }
  BaseString GetWorkingCopy(const BaseString& archivePath, const BaseString& innerPath) override {
    return Forward<&I::GetWorkingCopy>(archivePath, innerPath);
  }
  void LockArchive(const BaseString& path, uint64_t owner, bool force) override {
    Forward<&I::LockArchive>(path, owner, force);
  }
  void LockAll(uint64_t owner, bool cancelPending, bool keepPersonal) override {
    Forward<&I::LockAll>(owner, cancelPending, keepPersonal);
  }
  bool HasOpenItems(bool ignorePersonal) override { return Forward<&I::HasOpenItems>(ignorePersonal); }
  std::vector<OpenItem> ListOpenItems() override { return Forward<&I::ListOpenItems>(); }
  FacePtr<FileArchive> OpenWithCredentials(const BaseString& path, const std::vector<UserKey>& keys,
                                           const BaseString& password) override {
    return Forward<&I::OpenWithCredentials>(path, keys, password);
  }
};

// CalculateArchive and CalculateFS take items by non-const reference, so the list the peer fills
// comes back into the caller's; the other operations take items as const and only send them.
class RecursiveWorkerProxyImpl final
    : public ProxyImpl<RecursiveWorkerProxyImpl, RecursiveWorker> {
  using I = RecursiveWorker;

 public:
  uint32_t CalculateArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveFolder,
                            ItemList& items, bool withDialog, const BaseString& prefix) override {
    return Forward<&I::CalculateArchive>(archive, archiveFolder, items, withDialog, prefix);
  }
  uint32_t CalculateFS(const BaseString& diskFolder, ItemList& items, bool withDialog,
                       const BaseString& prefix) override {
    return Forward<&I::CalculateFS>(diskFolder, items, withDialog, prefix);
  }
  uint32_t Encrypt(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                   const BaseString& diskBase, const ItemList& items, bool withDialog) override {
    return Forward<&I::Encrypt>(archive, targetFolder, diskBase, items, withDialog);
  }
  uint32_t Decrypt(const BaseString& diskTarget, const FacePtr<FileArchive>& archive,
                   const BaseString& archiveBase, const ItemList& items, bool withDialog) override {
    return Forward<&I::Decrypt>(diskTarget, archive, archiveBase, items, withDialog);
  }
  uint32_t DeleteArchive(const FacePtr<FileArchive>& archive, const BaseString& archiveBase,
                         const ItemList& items, bool withDialog) override {
    return Forward<&I::DeleteArchive>(archive, archiveBase, items, withDialog);
  }
  uint32_t DeleteFs(const BaseString& diskBase, const ItemList& items, bool wipe,
                    bool withDialog) override {
    return Forward<&I::DeleteFs>(diskBase, items, wipe, withDialog);
  }
  uint32_t Copy(const FacePtr<FileArchive>& source, const BaseString& sourceBase,
                const FacePtr<FileArchive>& target, const BaseString& targetFolder,
                const ItemList& items, bool withDialog) override {
    return Forward<&I::Copy>(source, sourceBase, target, targetFolder, items, withDialog);
  }
  uint32_t Move(const FacePtr<FileArchive>& archive, const BaseString& targetFolder,
                const BaseString& base, const ItemList& items, bool withDialog) override {
    return Forward<&I::Move>(archive, targetFolder, base, items, withDialog);
  }
};

class RecursiveWorkerSettingsProxyImpl final
    : public ProxyImpl<RecursiveWorkerSettingsProxyImpl, RecursiveWorkerSettings> {
 public:
  // No row exists for this method, so it throws in the calling process with an Internal error
  // instead of forwarding.
  void SetOperationDialogs(const FacePtr<Gui::OperationDialogs>&) override {
    // Dialogs stay in their own process: a worker serving another process
    // shows its dialogs there by itself.
    throw Error::Internal("remote", ErrorCode::Internal, "dialogs-not-remote");
  }
  // Goes out as row 2 of RecursiveWorkerSettings.
  void SetTreeOptions(uint32_t options) override {
    Forward<&RecursiveWorkerSettings::SetTreeOptions>(options);
  }
};

// The stream's stub: the table's stub, and a stream of this process that it
// serves reads ahead, as its caller waits for every reply's transfer.
class FileArchiveStreamStubImpl final : public Object::Impl<FileArchiveStreamStubImpl, Stub> {
 public:
  // Keeps the target as a FileArchiveStream; when it is this process's FileArchiveStreamImpl,
  // read-ahead is switched on, and for any other implementation the dynamic_cast yields null and
  // nothing more happens.
  void SetTarget(const FacePtr<BaseFace>& object) override {
    target_ = object.Cast<FileArchiveStream>();
    if (auto* stream = dynamic_cast<FileArchiveStreamImpl*>(target_.get())) stream->EnableReadAhead();
  }
  // Copies target_ into a local first so the stream stays held for the whole call even if
  // SetTarget replaces target_ meanwhile; with no target it returns and writes no results,
  // otherwise it dispatches through the stream's table.
  void Invoke(uint32_t method, ReadArchive& args, const RefQueue& argRefs, WriteArchive& results,
              RefQueue& resultRefs) override {
    FacePtr<FileArchiveStream> target = target_;
    if (!target) return;
    detail::InvokeTable(RemoteInterface<FileArchiveStream>::Rows{}, *target, method, args, argRefs,
                        results, resultRefs);
  }

 private:
  // Empty until SetTarget; while it is empty, Invoke does nothing.
  FacePtr<FileArchiveStream> target_;
};

// The three proxy factories of the archive service.
Module::FactoryRegistration g_fileArchiveProxies{
    ProxyEntry<FileArchive, FileArchiveProxyImpl>(), StubEntry<FileArchive>(),
    ProxyEntry<FileArchiveStream, FileArchiveStreamProxyImpl>(),
    {detail::RoleClassId<FileArchiveStreamStubImpl>(kStubRole, FileArchiveStream::IID),
     &Object::CreatorOf<FileArchiveStreamStubImpl>},
    ProxyEntry<Signal, SignalProxyImpl>(), StubEntry<Signal>()};
// Proxy and generic stub for the archive cache.
Module::FactoryRegistration g_cacheProxies{
    ProxyEntry<FileArchiveCache, FileArchiveCacheProxyImpl>(), StubEntry<FileArchiveCache>()};
// The worker and its settings both use generic stubs; only the settings proxy refuses a method.
Module::FactoryRegistration g_workerProxies{
    ProxyEntry<RecursiveWorker, RecursiveWorkerProxyImpl>(), StubEntry<RecursiveWorker>(),
    ProxyEntry<RecursiveWorkerSettings, RecursiveWorkerSettingsProxyImpl>(),
    StubEntry<RecursiveWorkerSettings>()};

}  // namespace
}  // namespace Object::Remote
