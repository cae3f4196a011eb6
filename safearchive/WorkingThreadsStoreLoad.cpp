// Encrypt (disk items into an archive) and Decrypt (archive items onto disk).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {
namespace {

// An item the run refuses to read or write through: a link it does not follow,
// a special file, a name that would leave its folder.
Error Refused(const char* why, const std::string& path) {
  Error e = Error::Internal("cache", ErrorCode::Internal, "%s(%s)", why, path.c_str());
  e.AddLayer(RecursiveError::SourceAccessDenied,
             RecursiveErrorText(RecursiveError::SourceAccessDenied));
  return e;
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
  ForEachItem(items_, Order::Forward, true, [&](const EntryInfo& item, Gui::ItemStatus& status) {
    const BaseString target = JoinArchivePath(targetFolder_, item.name);
    // Cancel pressed while this file was being stored takes the file back out.
    if (StoreItem(item, target, status) && CancelPressed()) archive_->DeleteFile(target);
  });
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
    const std::string base = RealPath(diskBase_.ToUtf8());
    const std::string prefix = base == "/" ? base : base + "/";
    const bool inside =
        !real.empty() && !base.empty() && real.compare(0, prefix.size(), prefix) == 0;
    if (!inside || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Refused("link-not-followed", source);
    }
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Refused("not-regular-file", source);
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
  archive_->StoreFile(Wide(source), ArchiveParent(target), overwrite);
  return true;
}

LoadWorkingThread::LoadWorkingThread(BaseString diskTarget, FacePtr<FileArchive> archive,
                                     BaseString archiveBase, const ItemList& items)
    : WorkingThread(Gui::KindDecrypt, static_cast<uint32_t>(items.size())),
      diskTarget_(std::move(diskTarget)),
      archive_(std::move(archive)),
      archiveBase_(std::move(archiveBase)),
      items_(items) {}

void LoadWorkingThread::Walk() {
  const std::string target = diskTarget_.ToUtf8();
  if (access(target.c_str(), F_OK) != 0 && mkdir(target.c_str(), 0777) != 0) {
    throw SystemErrorWith(errno, RecursiveError::CannotCreateNamed, diskTarget_);
  }
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw RecursiveErrorOf(RecursiveError::NotADirectory, diskTarget_);
  }
  ForEachItem(items_, Order::Forward, true,
              [&](const EntryInfo& item, Gui::ItemStatus& status) { LoadItem(item, status); });
}

void LoadWorkingThread::LoadItem(const EntryInfo& item, Gui::ItemStatus& status) {
  // Names come from the archive: none may climb out of the target folder.
  if (!IsSafeItemPath(item.name)) throw Refused("unsafe-name", item.name.ToUtf8());
  const std::string target = JoinDiskPath(diskTarget_, item.name);
  const BaseString source = JoinArchivePath(archiveBase_, item.name);
  if (!archive_->Exists(source)) throw RecursiveErrorOf(RecursiveError::SourceNotFound);
  const bool sourceIsFolder = item.isDirectory;

  bool overwrite = false;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Writing through a link would put the file wherever the link points.
      Error e =
          Error::Internal("cache", ErrorCode::Internal, "link-not-followed(%s)", target.c_str());
      e.AddLayer(RecursiveError::FileExists, RecursiveErrorText(RecursiveError::FileExists));
      throw e;
    }
    const bool targetIsFolder = S_ISDIR(st.st_mode);
    if (sourceIsFolder != targetIsFolder) {
      throw RecursiveErrorOf(sourceIsFolder ? RecursiveError::FileExists
                                            : RecursiveError::FolderExists);
    }
    if (sourceIsFolder) return;
    if (!Overwrite(Wide(target), status)) return;
    overwrite = true;
  } else if (errno != ENOENT) {
    throw SystemErrorWith(errno, RecursiveError::SourceAccessDenied);
  } else if (sourceIsFolder) {
    if (mkdir(target.c_str(), 0777) != 0) {
      throw SystemErrorWith(errno, RecursiveError::CannotCreate);
    }
    return;
  }
  BusyScope busy(*this);
  archive_->ExtractFile(source, Wide(DiskParent(target)), overwrite);
}

}  // namespace SafeArchive
