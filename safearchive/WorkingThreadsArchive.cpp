// The operations inside archives: Copy between archives, Move inside one,
// and DeleteArchive.
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {
namespace {

// Creates the folder (with its parents) when absent; it must then be a folder.
void EnsureArchiveFolder(FileArchive& archive, const BaseString& folder) {
  if (folder.empty()) return;  // the root always exists
  if (!archive.Exists(folder)) archive.CreateDirectory(folder, true);
  // Checked after any creation, so a file already standing at folder's path is reported rather
  // than written into.
  if (!archive.IsDirectory(folder)) throw RecursiveErrorOf(RecursiveError::NotADirectory, folder);
}

}  // namespace

// The dialog's total is the item count.
CopyWorkingThread::CopyWorkingThread(FacePtr<FileArchive> source, BaseString sourceBase,
                                     FacePtr<FileArchive> target, BaseString targetFolder,
                                     const ItemList& items)
    : WorkingThread(Gui::KindCopy, static_cast<uint32_t>(items.size())),
      source_(std::move(source)),
      sourceBase_(std::move(sourceBase)),
      target_(std::move(target)),
      targetFolder_(std::move(targetFolder)),
      items_(items) {}

void CopyWorkingThread::Walk() {
  EnsureArchiveFolder(*target_, targetFolder_);
  ArchiveGroup group(target_);
  ForEachItem(items_, Order::Forward, true,
              [&](const EntryInfo& item, Gui::ItemStatus& status) { CopyItem(item, status); });
  // Folders keep their attributes and times once their content is there (a
  // read-only folder takes no new entries), the deepest first.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) KeepEntry(*it);
  // End reports a failed commit; it comes after the folders' attributes, so those changes belong
  // to the same group.
  group.End();
}

void CopyWorkingThread::KeepEntry(const EntryInfo& item) {
  const BaseString target = JoinArchivePath(targetFolder_, item.name);
  target_->SetAttributes(target, item.attributes);
  // Creation and modification time both take the item's modification time.
  target_->SetTime(target, TimeCreationAndModification, item.modificationTime);
}

void CopyWorkingThread::CopyItem(const EntryInfo& item, Gui::ItemStatus& status) {
  const BaseString source = JoinArchivePath(sourceBase_, item.name);
  const BaseString target = JoinArchivePath(targetFolder_, item.name);
  // An existing target is handled by kind: a mismatch is an error, an existing folder is merged
  // into as it is, and an existing file goes through the overwrite policy.
  if (target_->Exists(target)) {
    const bool targetIsFolder = target_->IsDirectory(target);
    if (item.isDirectory != targetIsFolder) {
      throw RecursiveErrorOf(item.isDirectory ? RecursiveError::FileExists
                                              : RecursiveError::FolderExists);
    }
    // A folder already there is not added to folders_, so its attributes and times stay as they
    // were.
    if (item.isDirectory) return;
    if (!Overwrite(target, status)) return;
  } else if (item.isDirectory) {
    target_->CreateDirectory(target, true);
    // Its attributes wait for the end of Walk, after its content has been copied.
    folders_.push_back(item);
    return;
  }
  // Busy for the stream copy only; folders and skipped files return before it.
  BusyScope busy(*this);
  FacePtr<FileArchiveStream> stream = source_->OpenStream(source);
  target_->WriteFromStream(target, stream, item.size, true);
  // A file takes its attributes right after its content is written.
  KeepEntry(item);
}

MoveWorkingThread::MoveWorkingThread(FacePtr<FileArchive> archive, BaseString targetFolder,
                                     BaseString base, const ItemList& items)
    : WorkingThread(Gui::KindMoveOrList, static_cast<uint32_t>(items.size())),
      archive_(std::move(archive)),
      targetFolder_(std::move(targetFolder)),
      base_(std::move(base)),
      items_(items) {}

void MoveWorkingThread::Walk() {
  EnsureArchiveFolder(*archive_, targetFolder_);
  ArchiveGroup group(archive_);
  // Sizes are not shown for a move: StartItem gets 0 for each item.
  ForEachItem(items_, Order::Forward, false,
              [&](const EntryInfo& item, Gui::ItemStatus& status) { MoveItem(item, status); });
  group.End();
}

void MoveWorkingThread::MoveItem(const EntryInfo& item, Gui::ItemStatus& status) {
  // With base "A" and target folder "A", item "x" gives "A\x" for both paths, which the next check
  // returns on.
  const BaseString source = JoinArchivePath(base_, item.name);
  const BaseString target = JoinArchivePath(targetFolder_, item.name);
  // An item moved onto itself is already in place; treating it as a conflict
  // would delete it.
  if (source == target) return;
  if (archive_->Exists(target)) {
    // Any folder at the target ends the item, whatever the item is.
    if (archive_->IsDirectory(target)) throw RecursiveErrorOf(RecursiveError::MovedOntoFolder);
    if (!Overwrite(target, status)) return;
    // The file in the way is deleted first so Move finds the path free; a skip leaves both entries
    // as they were.
    archive_->DeleteFile(target);
  }
  archive_->Move(source, target, MoveToPath);
}

DeleteArchiveWorkingThread::DeleteArchiveWorkingThread(FacePtr<FileArchive> archive,
                                                       BaseString base, const ItemList& items)
    : WorkingThread(Gui::KindDeleteArchive, static_cast<uint32_t>(items.size())),
      archive_(std::move(archive)),
      base_(std::move(base)),
      items_(items) {}

void DeleteArchiveWorkingThread::Walk() {
  // Last item first: a folder's contents go before the folder.
  ArchiveGroup group(archive_);
  // status is left Finished; only an error changes it.
  ForEachItem(items_, Order::Backward, true, [&](const EntryInfo& item, Gui::ItemStatus&) {
    const BaseString path = JoinArchivePath(base_, item.name);
    if (item.isDirectory) {
      archive_->RemoveDirectory(path);
    } else {
      // Busy only for files; folders are removed without it.
      BusyScope busy(*this);
      archive_->DeleteFile(path);
    }
  });
  group.End();
}

}  // namespace SafeArchive
