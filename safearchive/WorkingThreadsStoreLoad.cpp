// Encrypt (disk items into an archive) and Decrypt (archive items onto disk).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "durev/DiskNames.h"
#include "durev/Impl.h"
#include "io/DiskTarget.h"
#include "messages/Msg.h"
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {
namespace {

// What the decryption of one file asks of the archive stream at a time.
constexpr uint32_t kExtractPiece = 1u << 20;

// An item the run refuses to read or write through: a link it does not follow,
// a special file, a name that would leave its folder.
// With a text, the user is told in words what the item is.
Error Refused(const char* why, const std::string& path,
              std::optional<Msg::Id> text = std::nullopt) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "%s(%s)", why, path.c_str());
  if (text) e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(*text, {DiskNames::FromDisk(path)}));
  e.AddLayer(RecursiveError::SourceAccessDenied,
             RecursiveErrorText(RecursiveError::SourceAccessDenied));
  return e;
}

// A link where the run would write; above reason's layer goes the one the
// run reports for it (the file in the way, or the folder that is none).
Error LinkRefused(const std::string& path, const Error& reason) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "link-not-followed(%s)", path.c_str());
  e.AddLayer(ErrorCode::ArchiveCorrupted,
             Msg::Text(Msg::Id::ArchiveLinkNotFollowed, {DiskNames::FromDisk(path)}));
  for (const auto& layer : reason.GetLayers()) e.AddLayer(layer.code, layer.text);
  return e;
}

bool HasLayerCode(const Error& e, const char* prefix) {
  for (const auto& layer : e.GetLayers()) {
    if (layer.textCode.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The longest link target stored or made: the system's own limit.
constexpr uint32_t kLinkMax = PATH_MAX;

// An archive stream over bytes in memory: the target of a link on its way
// into the archive.
class BytesStream final : public Object::Impl<BytesStream, FileArchiveStream> {
 public:
  explicit BytesStream(Binary bytes) : bytes_(std::move(bytes)) {}
  uint32_t Read(uint32_t maxCount, Binary& data) override {
    const uint32_t n = std::min(maxCount, bytes_.GetSize() - position_);
    data = n == 0 ? Binary() : bytes_.Sub(position_, n);
    position_ += n;
    return n;
  }
  bool IsEnd() override { return position_ >= bytes_.GetSize(); }
  void Rewind() override { position_ = 0; }
  void Skip(int64_t count) override {
    const int64_t to = std::clamp<int64_t>(position_ + count, 0, bytes_.GetSize());
    position_ = static_cast<uint32_t>(to);
  }
  uint64_t GetPosition() override { return position_; }

 private:
  const Binary bytes_;
  uint32_t position_ = 0;
};

// The target of the link at path, byte for byte.
Binary ReadLinkTarget(const std::string& path) {
  Binary target(kLinkMax);
  const ssize_t n = readlink(path.c_str(), reinterpret_cast<char*>(target.GetWritableData()),
                             kLinkMax);
  if (n < 0) throw SystemErrorWith(errno, RecursiveError::SourceAccessDenied);
  target.SetSize(static_cast<uint32_t>(n));
  return target;
}

bool IsLinkEntry(const EntryInfo& item) {
  return !item.isDirectory && (item.attributes & AttributeLink) != 0;
}

}  // namespace

StoreWorkingThread::StoreWorkingThread(FacePtr<FileArchive> archive, BaseString targetFolder,
                                       BaseString diskBase, const ItemList& items)
    : WorkingThread(Gui::KindEncrypt, static_cast<uint32_t>(items.size())),
      archive_(std::move(archive)),
      targetFolder_(std::move(targetFolder)),
      diskBase_(std::move(diskBase)),
      items_(items) {}

void StoreWorkingThread::Walk() {
  // The archive's root (the empty path) always exists.
  if (!targetFolder_.empty()) {
    if (!archive_->Exists(targetFolder_)) archive_->CreateDirectory(targetFolder_, true);
    if (!archive_->IsDirectory(targetFolder_)) {
      throw RecursiveErrorOf(RecursiveError::NotADirectory, targetFolder_);
    }
  }
  ArchiveGroup group(archive_);
  ForEachItem(items_, Order::Forward, true, [&](const EntryInfo& item, Gui::ItemStatus& status) {
    const BaseString target = JoinArchivePath(targetFolder_, item.name);
    if (!StoreItem(item, target, status)) return;
    // Cancel pressed while this file was being stored takes the file back out.
    if (CancelPressed()) {
      archive_->DeleteFile(target);
    } else {
      Keep(stored_);
    }
  });
  // A folder's times change while its content is stored, and a read-only
  // folder takes no new entries: both are given last, deepest folder first.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) Keep(*it);
  group.End();
}

void StoreWorkingThread::Keep(const DiskState& state) {
  archive_->SetAttributes(state.target, state.attributes);
  archive_->SetTime(state.target, TimeCreationAndModification, state.modified);
}

bool StoreWorkingThread::StoreItem(const EntryInfo& item, const BaseString& target,
                                   Gui::ItemStatus& status) {
  const std::string source = JoinDiskPath(diskBase_, item.name);
  struct statx st;
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  if (statx(AT_FDCWD, source.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &st) != 0) {
    throw SystemErrorWith(errno, RecursiveError::SourceNotFound);
  }
  // A link is stored as a link (its target as the content), wherever it
  // points. Following links, what it points to is stored instead, unless the
  // list keeps it a link (dangling, or a loop).
  bool isLink = S_ISLNK(st.stx_mode);
  if (isLink && (options_ & TreeFollowLinks) != 0 && (item.attributes & AttributeLink) == 0) {
    struct statx followed;
    if (statx(AT_FDCWD, source.c_str(), AT_NO_AUTOMOUNT, mask, &followed) == 0) {
      st = followed;
      isLink = false;
    }
  }
  if (!isLink && !S_ISDIR(st.stx_mode) && !S_ISREG(st.stx_mode)) {
    throw Refused("not-regular-file", source, Msg::Id::ArchiveNotRegular);
  }
  const bool sourceIsFolder = S_ISDIR(st.stx_mode);
  const EntryInfo times = EntryFromStatx(st);
  const std::u16string& relative = item.name.str();
  const size_t cut = relative.rfind(u'\\');
  const std::string name = DiskNames::ToDisk(cut == std::u16string::npos
                                                 ? std::u16string_view(relative)
                                                 : std::u16string_view(relative).substr(cut + 1));
  DiskState state{target, DiskAttributes(st.stx_mode, name), times.modificationTime};

  bool overwrite = false;
  if (archive_->Exists(target)) {
    const bool targetIsFolder = archive_->IsDirectory(target);
    if (sourceIsFolder != targetIsFolder) {
      throw RecursiveErrorOf(sourceIsFolder ? RecursiveError::FileExists
                                            : RecursiveError::FolderExists);
    }
    if (sourceIsFolder) {
      folders_.push_back(std::move(state));
      return false;
    }
    if (!Overwrite(target, status)) return false;
    overwrite = true;
  } else if (sourceIsFolder) {
    archive_->CreateDirectory(target, true);
    folders_.push_back(std::move(state));
    return false;
  }
  BusyScope busy(*this);
  if (isLink) {
    const Binary linkTarget = ReadLinkTarget(source);
    archive_->WriteFromStream(target, MakeObject<BytesStream>(linkTarget), linkTarget.GetSize(),
                              overwrite);
  } else {
    archive_->StoreFile(DiskNames::FromDisk(source), ArchiveParent(target), overwrite);
  }
  stored_ = std::move(state);
  return true;
}

LoadWorkingThread::LoadWorkingThread(BaseString diskTarget, FacePtr<FileArchive> archive,
                                     BaseString archiveBase, const ItemList& items)
    : WorkingThread(Gui::KindDecrypt, static_cast<uint32_t>(items.size())),
      diskTarget_(std::move(diskTarget)),
      archive_(std::move(archive)),
      archiveBase_(std::move(archiveBase)),
      items_(items) {}

// Decrypting onto disk is built on folder descriptors, and this is why it is
// race-free: the target folder is opened once (links in the path the caller
// gave are the caller's choice); from there every component of an item's path
// is opened with openat(O_NOFOLLOW) relative to the descriptor of its parent,
// and the item itself is made with mkdirat or as a new file in its parent's
// descriptor (io/DiskTarget.h), whose final name is given by linkat/renameat
// relative to that descriptor. No path is ever resolved twice, so there is no
// moment between a check and a use: a link planted before the run makes the
// open of that component fail, and one planted while the run goes on is never
// looked at, because a descriptor names the folder it was opened on, not the
// path that led there. Nothing can be created outside the target folder.
void LoadWorkingThread::Walk() {
  const std::string target =
      diskTarget_.empty() ? std::string(".") : DiskNames::ToDisk(diskTarget_.str());
  if (access(target.c_str(), F_OK) != 0) {
    if (mkdir(target.c_str(), 0777) != 0) {
      throw SystemErrorWith(errno, RecursiveError::CannotCreateNamed, diskTarget_);
    }
    rootMade_ = true;
  }
  Io::Fs::Descriptor root;
  try {
    root = Io::Fs::OpenFolder(target);
  } catch (const Error&) {
  }
  if (!root) throw RecursiveErrorOf(RecursiveError::NotADirectory, diskTarget_);
  umask_ = Io::Fs::CurrentUmask();
  // Links are made after everything else, so no item is ever looked for
  // below a link this run made (descriptors would refuse it anyway).
  ItemList ordered(items_.begin(), items_.end());
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const EntryInfo& item) { return !IsLinkEntry(item); });
  ForEachItem(ordered, Order::Forward, true, [&](const EntryInfo& item, Gui::ItemStatus& status) {
    LoadItem(root.Get(), item, status);
  });
  FinishFolders(root.Get());
  // New files are not flushed one by one; the whole tree reaches the disk
  // here, before the run reports its end.
  try {
    Io::Fs::SyncFileSystem(root.Get(), target);
  } catch (Error& e) {
    e.AddLayer(RecursiveError::CannotCreate, RecursiveErrorText(RecursiveError::CannotCreate));
    throw;
  }
}

int32_t LoadWorkingThread::ModeFor(const EntryInfo& item) const {
  return ModeToRestore(item.attributes, item.isDirectory, (options_ & TreeKeepPermissions) != 0, umask_);
}

int LoadWorkingThread::OpenParentFolder(int root, const std::u16string& relative,
                                        size_t parentLength) {
  constexpr size_t kKeptFolders = 128;
  const std::u16string_view parent(relative.data(), parentLength);
  if (parentLength == 0) return root;
  // The longest component-wise prefix the new folder shares with the last.
  const std::u16string_view last(lastFolder_);
  size_t common = 0;
  const size_t limit = std::min(parent.size(), last.size());
  while (common < limit && parent[common] == last[common]) ++common;
  if (!(common == parent.size() || parent[common] == u'\\') ||
      !(common == last.size() || last[common] == u'\\')) {
    const size_t cut = parent.substr(0, common).rfind(u'\\');
    common = cut == std::u16string_view::npos ? 0 : cut;
  }
  while (!keptFolders_.empty() && keptFolders_.back().first > common) keptFolders_.pop_back();
  size_t from = 0;
  int at = root;
  if (!keptFolders_.empty()) {
    from = keptFolders_.back().first + 1;
    at = keptFolders_.back().second.Get();
  } else {
    keptFolders_.clear();
  }
  while (from <= parent.size()) {
    const size_t end = std::min(parent.find(u'\\', from), parent.size());
    const std::string part = DiskNames::ToDisk(parent.substr(from, end - from));
    Io::Fs::Descriptor next;
    const int err = Io::Fs::OpenChildFolder(at, part, next);
    if (err != 0) {
      lastFolder_.clear();
      keptFolders_.clear();
      // Only a failure needs the component's whole path, for its text.
      const BaseString named(std::u16string(relative.substr(0, end)));
      const std::string shown = JoinDiskPath(diskTarget_, named);
      const BaseString shownName = DiskNames::FromDisk(shown);
      if (err == ELOOP) {
        throw LinkRefused(shown, RecursiveErrorOf(RecursiveError::NotADirectory, shownName));
      }
      if (err == ENOTDIR) throw RecursiveErrorOf(RecursiveError::NotADirectory, shownName);
      throw SystemErrorWith(err, RecursiveError::CannotBrowse, shownName);
    }
    at = next.Get();
    keptFolders_.emplace_back(end, std::move(next));
    if (keptFolders_.size() > kKeptFolders) keptFolders_.erase(keptFolders_.begin());
    from = end + 1;
  }
  lastFolder_.assign(parent);
  return at;
}

void LoadWorkingThread::FinishFolders(int root) {
  // A folder's time changes while its content is made, and a folder without
  // write permission takes no new entries: each is finished after everything
  // else, the deepest first. One that went or changed meanwhile is passed over.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    try {
      const std::u16string& name = it->name.str();
      const int at = OpenParentFolder(root, name, name.size());
      Io::Fs::SetFolderModeAndTime(at, it->mode, it->modified, JoinDiskPath(diskTarget_, it->name));
    } catch (const Error&) {
    }
  }
}

void LoadWorkingThread::LoadItem(int root, const EntryInfo& item, Gui::ItemStatus& status) {
  // Names come from the archive: none may climb out of the target folder.
  if (!IsSafeItemPath(item.name)) throw Refused("unsafe-name", DiskNames::ToDisk(item.name.str()));
  const std::string target = JoinDiskPath(diskTarget_, item.name);
  const BaseString source = JoinArchivePath(archiveBase_, item.name);
  if (!archive_->Exists(source)) throw RecursiveErrorOf(RecursiveError::SourceNotFound);
  const bool sourceIsFolder = item.isDirectory;

  // Down to the item's folder, one verified component at a time.
  const std::u16string& relative = item.name.str();
  const size_t cut = relative.rfind(u'\\');
  const size_t parentLength = cut == std::u16string::npos ? 0 : cut;
  const int at = OpenParentFolder(root, relative, parentLength);
  const std::string leaf = DiskNames::ToDisk(
      cut == std::u16string::npos ? std::u16string_view(relative)
                                  : std::u16string_view(relative).substr(cut + 1));

  bool overwrite = false;
  Io::Fs::EntryKind kind = Io::Fs::EntryKind::Absent;
  // In a folder this run made, a file or link finds its name free (should
  // something else make it meanwhile, the new file or link is refused there,
  // never written through it).
  const bool inNewFolder = parentLength == 0 ? rootMade_
                                             : madeHere_.count(relative.substr(0, parentLength)) > 0;
  if (sourceIsFolder || !inNewFolder) {
    try {
      kind = Io::Fs::KindAt(at, leaf, target);
    } catch (Error& e) {
      e.AddLayer(RecursiveError::SourceAccessDenied,
                 RecursiveErrorText(RecursiveError::SourceAccessDenied));
      throw;
    }
  }
  const bool sourceIsLink = IsLinkEntry(item);
  if (kind == Io::Fs::EntryKind::Link && !sourceIsLink) {
    // Writing through a link would put the file wherever the link points.
    throw LinkRefused(target, RecursiveErrorOf(RecursiveError::FileExists));
  }
  if (kind != Io::Fs::EntryKind::Absent) {
    const bool targetIsFolder = kind == Io::Fs::EntryKind::Folder;
    if (sourceIsFolder != targetIsFolder) {
      throw RecursiveErrorOf(sourceIsFolder ? RecursiveError::FileExists
                                            : RecursiveError::FolderExists);
    }
    if (sourceIsFolder) return;
    if (!Overwrite(DiskNames::FromDisk(target), status)) return;
    overwrite = true;
  } else if (sourceIsFolder) {
    // A folder with a stored mode starts as its owner's alone and gets its
    // mode when its content is there.
    const int32_t mode = ModeFor(item);
    if (mkdirat(at, leaf.c_str(), mode < 0 ? 0777 : 0700) != 0) {
      throw SystemErrorWith(errno, RecursiveError::CannotCreate);
    }
    made_.push_back({item.name, mode, static_cast<int64_t>(item.modificationTime)});
    madeHere_.insert(relative);
    return;
  }
  BusyScope busy(*this);
  if (sourceIsLink) {
    MakeLink(at, leaf, target, source, item, overwrite);
  } else {
    ExtractInto(at, leaf, target, source, item, overwrite);
  }
}

// The link's target is the entry's content, made into a link as it is: where
// it points is never looked at, here or later in the run.
void LoadWorkingThread::MakeLink(int folder, const std::string& leaf, const std::string& shown,
                                 const BaseString& source, const EntryInfo& item,
                                 bool overwrite) {
  FacePtr<FileArchiveStream> stream = archive_->OpenStream(source);
  std::string linkTarget;
  for (;;) {
    Binary piece;
    const uint32_t count = stream->Read(kLinkMax, piece);
    if (count == 0) break;
    linkTarget.append(reinterpret_cast<const char*>(piece.GetData()),
                      std::min(count, piece.GetSize()));
    if (linkTarget.size() >= kLinkMax) break;
  }
  if (linkTarget.empty() || linkTarget.size() >= kLinkMax ||
      linkTarget.find('\0') != std::string::npos) {
    throw Refused("bad-link-target", shown);
  }
  try {
    Io::Fs::MakeLinkAt(folder, leaf, linkTarget, overwrite,
                       static_cast<int64_t>(item.modificationTime), shown);
  } catch (Error& e) {
    e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveTargetDenied));
    throw;
  }
}

// The archived file's content into a new file in the folder, named only when
// complete: a failure (a wrong key, a damaged block, a full disk) leaves an
// existing file of that name as it was. The same as FileArchive::ExtractFile
// does, but on the folder's descriptor; that operation takes a folder path,
// which it would resolve again.
void LoadWorkingThread::ExtractInto(int folder, const std::string& leaf, const std::string& shown,
                                    const BaseString& source, const EntryInfo& item,
                                    bool overwrite) {
  FacePtr<FileArchiveStream> stream = archive_->OpenStream(source);
  const auto denied = [](Error& e) {
    e.AddLayer(ErrorCode::ArchiveCorrupted, Msg::Text(Msg::Id::ArchiveTargetDenied));
  };
  // The folder's descriptor stays open in keptFolders_ until this returns.
  std::optional<Io::Fs::NewFileAt> file;
  try {
    file.emplace(Io::Fs::NewFileAt::BorrowedFolder{folder}, leaf, shown);
  } catch (Error& e) {
    denied(e);
    throw;
  }
  for (;;) {
    Binary piece;
    const uint32_t count = stream->Read(kExtractPiece, piece);
    if (count == 0) break;
    file->Write(piece.GetData(), std::min(count, piece.GetSize()));
  }
  try {
    // The new file is 0600 less the umask's owner bits from the start.
    const int32_t mode = ModeFor(item);
    if (mode >= 0 && !(mode == 0600 && (umask_ & 0600) == 0)) {
      file->SetMode(static_cast<uint32_t>(mode));
    }
    file->SetModificationTime(static_cast<int64_t>(item.modificationTime));
    file->Commit(overwrite, false);
  } catch (Error& e) {
    if (HasLayerCode(e, "fs-is-link(")) {
      throw LinkRefused(shown, RecursiveErrorOf(RecursiveError::FileExists));
    }
    denied(e);
    throw;
  }
}

}  // namespace SafeArchive
