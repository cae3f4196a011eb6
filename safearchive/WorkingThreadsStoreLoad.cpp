// Encrypt (disk items into an archive) and Decrypt (archive items onto disk).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "durev/DiskNames.h"
#include "io/DiskTarget.h"
#include "safearchive/FileArchiveMessages.h"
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
              std::optional<FileArchiveText> text = std::nullopt) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "%s(%s)", why, path.c_str());
  if (text) e.AddLayer(ErrorCode::ArchiveCorrupted, GetText(*text, DiskNames::FromDisk(path)));
  e.AddLayer(RecursiveError::SourceAccessDenied,
             RecursiveErrorText(RecursiveError::SourceAccessDenied));
  return e;
}

// A link where the run would write; above reason's layer goes the one the
// run reports for it (the file in the way, or the folder that is none).
Error LinkRefused(const std::string& path, const Error& reason) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "link-not-followed(%s)", path.c_str());
  e.AddLayer(ErrorCode::ArchiveCorrupted,
             GetText(FileArchiveText::LinkNotFollowed, DiskNames::FromDisk(path)));
  for (const auto& layer : reason.GetLayers()) e.AddLayer(layer.code, layer.text);
  return e;
}

bool HasLayerCode(const Error& e, const char* prefix) {
  for (const auto& layer : e.GetLayers()) {
    if (layer.textCode.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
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
    // Cancel pressed while this file was being stored takes the file back out.
    if (StoreItem(item, target, status) && CancelPressed()) archive_->DeleteFile(target);
  });
  group.End();
}

bool StoreWorkingThread::StoreItem(const EntryInfo& item, const BaseString& target,
                                   Gui::ItemStatus& status) {
  const std::string source = JoinDiskPath(diskBase_, item.name);
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) {
    throw SystemErrorWith(errno, RecursiveError::SourceNotFound);
  }
  if (S_ISLNK(st.st_mode)) {
    // Only a link to a regular file inside the tree being encrypted is read
    // (its content is stored as a file); a link never leads the run elsewhere.
    const std::string real = RealPath(source);
    const std::string base = RealPath(DiskNames::ToDisk(diskBase_.str()));
    const std::string prefix = base == "/" ? base : base + "/";
    const bool inside =
        !real.empty() && !base.empty() && real.compare(0, prefix.size(), prefix) == 0;
    if (!inside || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Refused("link-not-followed", source, FileArchiveText::LinkNotFollowed);
    }
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Refused("not-regular-file", source, FileArchiveText::NotRegular);
  }
  const bool sourceIsFolder = S_ISDIR(st.st_mode);

  bool overwrite = false;
  if (archive_->Exists(target)) {
    const bool targetIsFolder = archive_->IsDirectory(target);
    if (sourceIsFolder != targetIsFolder) {
      throw RecursiveErrorOf(sourceIsFolder ? RecursiveError::FileExists
                                            : RecursiveError::FolderExists);
    }
    if (sourceIsFolder) return false;
    if (!Overwrite(target, status)) return false;
    overwrite = true;
  } else if (sourceIsFolder) {
    archive_->CreateDirectory(target, true);
    return false;
  }
  BusyScope busy(*this);
  archive_->StoreFile(DiskNames::FromDisk(source), ArchiveParent(target), overwrite);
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
  if (access(target.c_str(), F_OK) != 0 && mkdir(target.c_str(), 0777) != 0) {
    throw SystemErrorWith(errno, RecursiveError::CannotCreateNamed, diskTarget_);
  }
  Io::Fs::Descriptor root;
  try {
    root = Io::Fs::OpenFolder(target);
  } catch (const Error&) {
  }
  if (!root) throw RecursiveErrorOf(RecursiveError::NotADirectory, diskTarget_);
  ForEachItem(items_, Order::Forward, true, [&](const EntryInfo& item, Gui::ItemStatus& status) {
    LoadItem(root.Get(), item, status);
  });
  // New files are not flushed one by one; the whole tree reaches the disk
  // here, before the run reports its end.
  try {
    Io::Fs::SyncFileSystem(root.Get(), target);
  } catch (Error& e) {
    e.AddLayer(RecursiveError::CannotCreate, RecursiveErrorText(RecursiveError::CannotCreate));
    throw;
  }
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
  Io::Fs::EntryKind kind;
  try {
    kind = Io::Fs::KindAt(at, leaf, target);
  } catch (Error& e) {
    e.AddLayer(RecursiveError::SourceAccessDenied,
               RecursiveErrorText(RecursiveError::SourceAccessDenied));
    throw;
  }
  if (kind == Io::Fs::EntryKind::Link) {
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
    if (mkdirat(at, leaf.c_str(), 0777) != 0) {
      throw SystemErrorWith(errno, RecursiveError::CannotCreate);
    }
    return;
  }
  BusyScope busy(*this);
  ExtractInto(at, leaf, target, source, overwrite);
}

// The archived file's content into a new file in the folder, named only when
// complete: a failure (a wrong key, a damaged block, a full disk) leaves an
// existing file of that name as it was. The same as FileArchive::ExtractFile
// does, but on the folder's descriptor; that operation takes a folder path,
// which it would resolve again.
void LoadWorkingThread::ExtractInto(int folder, const std::string& leaf, const std::string& shown,
                                    const BaseString& source, bool overwrite) {
  FacePtr<FileArchiveStream> stream = archive_->OpenStream(source);
  const auto denied = [](Error& e) {
    e.AddLayer(ErrorCode::ArchiveCorrupted, GetText(FileArchiveText::TargetDenied));
  };
  std::optional<Io::Fs::NewFileAt> file;
  try {
    file.emplace(folder, leaf, shown);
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
