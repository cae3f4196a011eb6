#include "safearchive/FileArchiveImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "durev/Error.h"
#include "durev/Object.h"
#include "encryption/Key.h"
#include "io/DiskTarget.h"
#include "messages/Msg.h"
#include "safearchive/FileArchiveStreamImpl.h"

namespace SafeArchive {

namespace {

constexpr char16_t kPathFactoryClsid[] = u"CID_Io::Fs::PathFactory";
constexpr char16_t kRsaClsid[] = u"CID_Encryption::RSA";
// The exported form of a user's RSA key: the attribute blob with every attribute.
constexpr uint32_t kUserKeyImportType = 0x200200;
// What WriteFromStream asks of its source at a time.
constexpr uint32_t kStreamPiece = 0x100000;

// Path factory arguments.
constexpr uint32_t kRead = 1, kReadWrite = 3;

// The layer "Archive file was not opened..." carries this code.
constexpr uint32_t kOpenFailedCode = 0xE7210000;

[[noreturn]] void Throw(uint32_t code, Msg::Id text) { throw Error(code, Msg::Text(text)); }

template <class I>
FacePtr<I> CreateRequired(const char16_t* clsid) {
  FacePtr<I> object = Object::Create<I>(clsid);
  if (!object) {
    throw Error::Internal("cache", ErrorCode::Internal, "filearchive-noclass(%s)",
                          Narrow(clsid).c_str());
  }
  return object;
}

// The last component of a path, split at sep.
BaseString LastComponent(const BaseString& path, char16_t sep) {
  const auto& s = path.str();
  const size_t cut = s.rfind(sep);
  return cut == std::u16string::npos ? path : BaseString(s.substr(cut + 1));
}

// Copies a source to its end into a sink and ends the sink.
void Pump(Io::Source& source, Io::Sink& sink) {
  while (!source.IsEnd()) {
    Binary piece = source.Read();
    if (!piece.IsEmpty()) sink.Write(piece);
  }
  sink.Flush();
}

std::optional<std::pair<uint64_t, uint64_t>> IdentityOf(const FacePtr<Io::File>& file) {
  auto disk = file.Cast<Io::Fs::DiskIdentity>();
  if (!disk) return std::nullopt;
  std::pair<uint64_t, uint64_t> id;
  disk->GetIdentity(id.first, id.second);
  return id;
}

// A symbolic link where a file is to be written: the write would land wherever
// the link points.
Error LinkRefused(const std::string& path) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "link-not-followed(%s)", path.c_str());
  e.AddLayer(ErrorCode::ArchiveCorrupted,
             Msg::Text(Msg::Id::ArchiveLinkNotFollowed, {BaseString::FromUtf8(path)}));
  return e;
}

// The path factory refuses anything but a regular file ("fs-not-file"); for a
// device, pipe or socket (rather than a folder) the user is told what it is.
bool IsSpecialFileRefusal(const Error& e, const std::string& path) {
  const auto& layers = e.GetLayers();
  if (layers.empty() || layers.back().textCode.rfind("fs-not-file(", 0) != 0) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

FileArchiveImpl::FileArchiveImpl()
    : factory_(CreateRequired<Io::EncrArFs::EncryptedArchiveFsFactory>(
          Io::EncrArFs::kFactoryClassId)),
      paths_(CreateRequired<Io::Fs::PathFactory>(kPathFactoryClsid)) {}

FileArchiveImpl::~FileArchiveImpl() = default;

Io::EncrArFs::EncryptedArchiveFs& FileArchiveImpl::OpenFs() {
  if (!fs_) Throw(ErrorCode::ArchiveClosed, Msg::Id::ArchiveClosed);
  return *fs_;
}

FacePtr<Io::EncrArFs::EncryptedArchiveFs> FileArchiveImpl::CurrentFs() {
  std::lock_guard pointer(fsPointerLock_);
  return fs_;
}

void FileArchiveImpl::SetFs(FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs) {
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> old;
  {
    std::lock_guard pointer(fsPointerLock_);
    old = std::exchange(fs_, std::move(fs));
  }
  // The last reference closes the archive file; that happens outside the
  // pointer lock.
}

std::vector<Io::EncrArFs::UserKeyObject> FileArchiveImpl::ImportKeys(
    const std::vector<UserKey>& keys, bool skipDamaged) {
  std::vector<Io::EncrArFs::UserKeyObject> objects;
  if (keys.empty()) return objects;
  auto importer = CreateRequired<Encryption::KeyImporter>(kRsaClsid);
  for (const auto& k : keys) {
    try {
      objects.push_back({k.id, importer->Import(kUserKeyImportType, k.key, 0)});
    } catch (const Error&) {
      if (!skipDamaged) throw;
    }
  }
  return objects;
}

EncryptionMethod FileArchiveImpl::ProbeArchive(const BaseString& path, bool& hasPassword,
                                               ArchiveId& id, std::vector<Binary>& keyIds) {
  auto diskPath = paths_->CreatePath(path);
  FacePtr<Io::File> file;
  try {
    file = diskPath->Open(kReadWrite, Io::Fs::ShareReadWrite, Io::Fs::OpenExisting, 0);
  } catch (const Error&) {
    // An archive another process is writing, or one this user may only read,
    // can still be looked at; it just cannot be repaired if it needs that.
    file = diskPath->Open(kRead, Io::Fs::ShareReadWrite, Io::Fs::OpenExisting, 0);
  }
  if (!file) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsArchiveMissing);
  Io::EncrArFs::ArchiveSummary summary = factory_->Inspect(file);
  hasPassword = summary.hasPassword;
  id.fill(0);
  summary.identifier.CopyTo(id.data(), 0, std::min<uint32_t>(summary.identifier.GetSize(), 16));
  keyIds = std::move(summary.userKeyIds);
  if (summary.method.cipher > CipherAes) return {CipherUnknown, 0};
  return summary.method;
}

void FileArchiveImpl::Open(const BaseString& path, const std::vector<UserKey>& keys,
                           const BaseString& password, bool create,
                           const EncryptionMethod& method) {
  Guard guard(lock_);
  if (fs_) throw Error::Internal("cache", ErrorCode::Internal, "filearchive-arch-opened");
  path_ = BaseString();
  deleteOnClose_ = false;
  auto diskPath = paths_->CreatePath(path);

  const auto openFile = [&](uint32_t disposition, uint32_t flags) {
    FacePtr<Io::File> file;
    try {
      file = diskPath->Open(kReadWrite, Io::Fs::ShareRead, disposition, flags);
      if (!file) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsArchiveMissing);
    } catch (Error& e) {
      e.AddLayer(kOpenFailedCode, Msg::Text(Msg::Id::ArchiveNotOpened));
      throw;
    }
    return file;
  };

  identity_.reset();
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs;
  std::optional<std::pair<uint64_t, uint64_t>> identity;
  if (!create) {
    FacePtr<Io::File> file;
    try {
      file = openFile(Io::Fs::OpenExisting, 0);
    } catch (const Error& e) {
      // A file this user may only read, or one on a read-only medium, is
      // still read; the file system then refuses every change. A file in
      // use elsewhere stays refused.
      if (e.HasCode(ErrorCode::Refused)) throw;
      FacePtr<Io::File> readOnly;
      try {
        readOnly = diskPath->Open(kRead, Io::Fs::ShareRead, Io::Fs::OpenExisting, 0);
      } catch (const Error&) {
      }
      if (!readOnly) throw;
      file = std::move(readOnly);
    }
    identity = IdentityOf(file);
    if (password.empty()) {
      fs = factory_->OpenWithUserKeys(file, ImportKeys(keys, false));
    } else {
      fs = factory_->OpenWithPassword(file, password);
    }
  } else {
    if (method.cipher > CipherAes) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsUnsupportedMethod);
    // Import before the file is created, so that a bad key leaves no file behind.
    std::vector<Io::EncrArFs::UserKeyObject> keyObjects = ImportKeys(keys, false);
    FacePtr<Io::File> file = openFile(Io::Fs::CreateAlways, Io::Fs::FlagNewTarget);
    identity = IdentityOf(file);
    try {
      fs = factory_->Create(file, password, keyObjects, method);
    } catch (const Error&) {
      // What is on disk now is no archive: do not leave it to be mistaken for one.
      file.Reset();
      try {
        diskPath->Delete();
      } catch (const Error&) {
      }
      throw;
    }
  }
  if (fs) {
    path_ = path;
    identity_ = identity;
  }
  SetFs(std::move(fs));
}

void FileArchiveImpl::Close() {
  Guard guard(lock_);
  auto& fs = OpenFs();
  if (openStreams_ > 0) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::ArchiveStreamsOpen);
  // What a group left uncommitted is made durable here, where a failure can
  // still be told; the archive is closed either way.
  std::optional<Error> failed;
  try {
    fs.Commit();
  } catch (const Error& e) {
    failed = e;
  }
  SetFs(nullptr);
  identity_.reset();
  const BaseString path = std::exchange(path_, BaseString());
  if (deleteOnClose_) {
    deleteOnClose_ = false;
    paths_->CreatePath(path)->Delete();
  }
  if (failed) throw *failed;
}

void FileArchiveImpl::DeleteOnClose() {
  Guard guard(lock_);
  deleteOnClose_ = true;
}

bool FileArchiveImpl::HasPassword() {
  Guard guard(lock_);
  return OpenFs().HasPassword();
}

void FileArchiveImpl::SetPassword(const BaseString& password) {
  Guard guard(lock_);
  OpenFs().SetPassword(password);
}

std::vector<Binary> FileArchiveImpl::GetUserKeys() {
  Guard guard(lock_);
  return OpenFs().GetUserKeyIds();
}

void FileArchiveImpl::SetUserKeys(const std::vector<UserKey>& newKeys,
                                  const std::vector<Binary>& keep) {
  Guard guard(lock_);
  auto& fs = OpenFs();
  fs.UpdateUserKeys(ImportKeys(newKeys, true), keep);
}

std::vector<EntryInfo> FileArchiveImpl::ListDirectory(const BaseString& path) {
  Guard guard(lock_);
  return OpenFs().ListDirectory(path);
}

EntryInfo FileArchiveImpl::GetFileInfo(const BaseString& path) {
  Guard guard(lock_);
  return OpenFs().GetInfo(path);
}

bool FileArchiveImpl::Exists(const BaseString& path) {
  Guard guard(lock_);
  const uint32_t type = OpenFs().GetType(path);
  return type == Io::EncrArFs::EntryFile || type == Io::EncrArFs::EntryFolder;
}

bool FileArchiveImpl::IsDirectory(const BaseString& path) {
  Guard guard(lock_);
  const uint32_t type = OpenFs().GetType(path);
  if (type == Io::EncrArFs::EntryAbsent)
    Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsEntryMissing);
  return type == Io::EncrArFs::EntryFolder;
}

void FileArchiveImpl::CreateDirectory(const BaseString& path, bool createParents) {
  Guard guard(lock_);
  OpenFs().CreateDirectory(path, createParents);
}

void FileArchiveImpl::RemoveDirectory(const BaseString& path) {
  Guard guard(lock_);
  OpenFs().DeleteDirectory(path, false);
}

void FileArchiveImpl::StoreFile(const BaseString& diskPath, const BaseString& archiveFolder,
                                bool overwrite) {
  Guard guard(lock_);
  auto& fs = OpenFs();
  // Disk paths are Linux paths; a '\' in the disk file's name would reach into
  // another archive folder, so such a name is refused.
  const BaseString name = LastComponent(diskPath, u'/');
  if (name.empty() || name.str().find(u'\\') != std::u16string::npos) {
    Error e = Error::Internal("cache", ErrorCode::Internal, "filearchive-badname(%s)",
                              name.ToUtf8().c_str());
    e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::SourceAccessDenied));
    throw e;
  }
  BaseString target = archiveFolder;
  if (!target.empty() && target.str().back() != u'\\') target += u'\\';
  target += name;

  FacePtr<Io::File> file;
  try {
    file = paths_->CreatePath(diskPath)->Open(kRead, Io::Fs::ShareReadWrite,
                                              Io::Fs::OpenExisting, 0);
    if (!file) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsEntryMissing);
  } catch (Error& e) {
    if (IsSpecialFileRefusal(e, diskPath.ToUtf8())) {
      e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveNotRegular, {diskPath}));
    } else {
      e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::SourceAccessDenied));
    }
    throw;
  }
  RefuseArchiveItself(file, diskPath);
  // A copy that fails releases the sink unfinished, which gives its work
  // back: a new file goes away, a replaced one keeps its old content.
  FacePtr<Io::Sink> sink = fs.OpenFileWrite(target, overwrite);
  Pump(*file->CreateSource(), *sink);
}

void FileArchiveImpl::ExtractFile(const BaseString& archivePath, const BaseString& diskFolder,
                                  bool overwrite) {
  Guard guard(lock_);
  auto& fs = OpenFs();
  // The name comes from the archive, which may come from anyone: it must name a
  // file inside diskFolder and nothing else.
  const BaseString name = LastComponent(archivePath, u'\\');
  if (name.empty() || name == BaseString(u".") || name == BaseString(u"..") ||
      name.str().find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string::npos ||
      diskFolder.str().find(u'\0') != std::u16string::npos) {
    Error e = Error::Internal("cache", ErrorCode::Internal, "filearchive-badname(%s)",
                              name.ToUtf8().c_str());
    e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveTargetDenied));
    throw e;
  }
  BaseString target = diskFolder;
  if (!target.empty() && target.str().back() != u'/') target += u'/';
  target += name;
  const std::string shown = target.ToUtf8();
  const std::string leaf = name.ToUtf8();

  // The archived file is opened first: a missing entry then leaves the disk alone.
  FacePtr<Io::Source> source = fs.OpenFileRead(archivePath);
  const auto denied = [](Error& e) {
    e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveTargetDenied));
  };
  // The folder is the caller's, links in its path included. Inside it the
  // content goes to a temporary file that takes the target's name only once it
  // is complete (io/DiskTarget.h): a failure anywhere leaves the old file, if
  // there was one, as it was; a link at the target is refused, never followed.
  std::optional<Io::Fs::NewFileAt> file;
  try {
    Io::Fs::Descriptor folder =
        Io::Fs::OpenFolder(diskFolder.empty() ? std::string(".") : diskFolder.ToUtf8());
    if (!folder) Throw(ErrorCode::ArchiveCorrupted, Msg::Id::FsEntryMissing);
    switch (Io::Fs::KindAt(folder.Get(), leaf, shown)) {
      case Io::Fs::EntryKind::Absent: break;
      case Io::Fs::EntryKind::Link: throw LinkRefused(shown);
      default:
        if (!overwrite) throw Io::Fs::DiskError(EEXIST, "create", shown);
    }
    file.emplace(folder.Get(), leaf, shown);
  } catch (Error& e) {
    denied(e);
    throw;
  }
  // Errors of the archive and of the disk while copying pass unchanged.
  while (!source->IsEnd()) {
    Binary piece = source->Read();
    if (!piece.IsEmpty()) file->Write(piece);
  }
  try {
    file->Commit(overwrite);
  } catch (Error& e) {
    denied(e);
    throw;
  }
}

void FileArchiveImpl::RefuseArchiveItself(const FacePtr<Io::File>& source,
                                          const BaseString& diskPath) const {
  if (!identity_ || IdentityOf(source) != identity_) return;
  Error e = Error::Internal("cache", ErrorCode::Internal, "filearchive-self(%s)",
                            diskPath.ToUtf8().c_str());
  e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveIsArchive, {diskPath}));
  throw e;
}

void FileArchiveImpl::DeleteFile(const BaseString& path) {
  Guard guard(lock_);
  OpenFs().DeleteFile(path);
}

void FileArchiveImpl::SetAttributes(const BaseString& path, uint32_t attributes) {
  Guard guard(lock_);
  OpenFs().SetAttributes(path, attributes);
}

void FileArchiveImpl::SetTime(const BaseString& path, uint32_t selector, uint64_t time) {
  Guard guard(lock_);
  OpenFs().SetTime(path, selector, time);
}

void FileArchiveImpl::Move(const BaseString& source, const BaseString& target, uint32_t mode) {
  Guard guard(lock_);
  auto& fs = OpenFs();
  if (mode > MoveToPath) return;
  fs.Move(source, target, mode);
}

FacePtr<FileArchiveStream> FileArchiveImpl::OpenStream(const BaseString& path) {
  Guard guard(lock_);
  OpenFs();
  return MakeObject<FileArchiveStreamImpl>(Self(), path);
}

void FileArchiveImpl::WriteFromStream(const BaseString& path,
                                      const FacePtr<FileArchiveStream>& source,
                                      uint64_t /*expectedLength*/, bool overwrite) {
  Guard guard(lock_);
  auto& fs = OpenFs();
  if (!source) {
    throw Error::Internal("cache", ErrorCode::Internal, "filearchive-nostream");
  }
  // As in StoreFile, a failure releases the sink unfinished: a new file goes
  // away, a replaced one keeps its old content.
  FacePtr<Io::Sink> sink = fs.OpenFileWrite(path, overwrite);
  // Runs to the source's end whatever length was announced. A read of 0 bytes
  // is the stream's end by its contract, whatever IsEnd says.
  while (!source->IsEnd()) {
    Binary piece;
    const uint32_t count = source->Read(kStreamPiece, piece);
    if (count == 0) break;
    if (piece.GetSize() > count) piece.SetSize(count);
    sink->Write(piece);
  }
  sink->Flush();
}

void FileArchiveImpl::SetSignal(const FacePtr<Signal>& signal) {
  FacePtr<Signal> old;
  std::lock_guard lock(signalLock_);
  old = std::exchange(signal_, signal);
}

ArchiveId FileArchiveImpl::GetArchiveId() {
  // No archive lock: callers ask for the identifier while a long copy runs.
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs = CurrentFs();
  if (!fs) Throw(ErrorCode::ArchiveClosed, Msg::Id::ArchiveClosed);
  const Binary bytes = fs->GetIdentifier();
  ArchiveId id{};
  bytes.CopyTo(id.data(), 0, std::min<uint32_t>(bytes.GetSize(), 16));
  return id;
}

void FileArchiveImpl::BeginGroup() {
  Guard guard(lock_);
  OpenFs().BeginGroup();
}

void FileArchiveImpl::EndGroup() {
  Guard guard(lock_);
  OpenFs().EndGroup();
}

uint32_t FileArchiveImpl::GetReadOnlyReason() {
  Guard guard(lock_);
  return OpenFs().GetReadOnlyReason();
}

FacePtr<Io::Source> FileArchiveImpl::AttachStream(const BaseString& path) {
  Guard guard(lock_);
  FacePtr<Io::Source> reader = OpenFs().OpenFileRead(path);
  ++openStreams_;
  return reader;
}

void FileArchiveImpl::DetachStream(FacePtr<Io::Source>& reader) noexcept {
  Guard guard(lock_);
  reader.Reset();
  --openStreams_;
}

FacePtr<Io::Source> FileArchiveImpl::OpenReader(const BaseString& path) {
  // A stream is open, so the archive is too; only the pointer is guarded.
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs = CurrentFs();
  if (!fs) Throw(ErrorCode::ArchiveClosed, Msg::Id::ArchiveClosed);
  return fs->OpenFileRead(path);
}

uint64_t FileArchiveImpl::OpenedSize(const BaseString& path) {
  // As OpenReader: the open stream keeps the archive open.
  FacePtr<Io::EncrArFs::EncryptedArchiveFs> fs = CurrentFs();
  if (!fs) Throw(ErrorCode::ArchiveClosed, Msg::Id::ArchiveClosed);
  return fs->GetInfo(path).size;
}

}  // namespace SafeArchive
