// The eight working threads, one per operation of the recursive worker. Each
// object serves one run; the lists it is given must outlive the run.
#pragma once
#include <functional>
#include <string>
#include <unordered_set>

#include <vector>

#include "io/DiskTarget.h"
#include "safearchive/WorkingThread.h"

struct statx;

namespace SafeArchive {

// Disk folder tree -> item list (pre-order, names sorted by byte order).
class CalculateFSWorkingThread final : public WorkingThread {
 public:
  CalculateFSWorkingThread(BaseString folder, ItemList& items, BaseString prefix);

 private:
  void Walk() override;
  void ListFolder(const std::string& folder, const BaseString& prefix);
  // Whether the folder st describes is one the walk is inside.
  bool OnWalk(const struct statx& st) const;

  struct FolderId {
    uint32_t major, minor;
    uint64_t ino;
  };
  const BaseString folder_;
  ItemList& items_;
  const BaseString prefix_;
  std::vector<FolderId> walk_;  // the folders from the top down to the one listed
};

// Archive folder tree -> item list (pre-order, in the archive's name order).
class CalculateArchiveWorkingThread final : public WorkingThread {
 public:
  CalculateArchiveWorkingThread(FacePtr<FileArchive> archive, BaseString folder, ItemList& items,
                                BaseString prefix);

 private:
  void Walk() override;
  void ReleaseArchives() override { archive_.Reset(); }
  void ListFolder(const BaseString& folder, const BaseString& prefix);

  FacePtr<FileArchive> archive_;
  const BaseString folder_;
  ItemList& items_;
  const BaseString prefix_;
};

// Encrypt: disk items -> archive.
class StoreWorkingThread final : public WorkingThread {
 public:
  StoreWorkingThread(FacePtr<FileArchive> archive, BaseString targetFolder, BaseString diskBase,
                     const ItemList& items);

 private:
  void Walk() override;
  void ReleaseArchives() override { archive_.Reset(); }
  // What the disk says of an item, for its entry: the attribute word (with the
  // Unix mode) and the modification time.
  struct DiskState {
    BaseString target;
    uint32_t attributes = 0;
    uint64_t modified = 0;
  };
  // Stores one item; true when a file (or a link) was written into the archive.
  bool StoreItem(const EntryInfo& item, const BaseString& target, Gui::ItemStatus& status);
  // Gives the entry the disk item's attributes and times.
  void Keep(const DiskState& state);

  FacePtr<FileArchive> archive_;
  const BaseString targetFolder_;
  const BaseString diskBase_;
  const ItemList& items_;
  DiskState stored_;                // the file StoreItem has just stored
  std::vector<DiskState> folders_;  // in list order; kept after their content
};

// Decrypt: archive items -> disk.
class LoadWorkingThread final : public WorkingThread {
 public:
  LoadWorkingThread(BaseString diskTarget, FacePtr<FileArchive> archive, BaseString archiveBase,
                    const ItemList& items);

 private:
  void Walk() override;
  void ReleaseArchives() override { archive_.Reset(); }
  // root: the descriptor of the disk target folder.
  void LoadItem(int root, const EntryInfo& item, Gui::ItemStatus& status);
  // The descriptor of the folder that holds the item at relative, opened one
  // verified component at a time; relative's folder part is parentLength
  // code units long (0: the target folder itself).
  int OpenParentFolder(int root, const std::u16string& relative, size_t parentLength);
  void MakeLink(int folder, const std::string& leaf, const std::string& shown,
                const BaseString& source, const EntryInfo& item, bool overwrite);
  // Gives the folders this run made their mode and time, deepest first.
  void FinishFolders(int root);
  void ExtractInto(int folder, const std::string& leaf, const std::string& shown,
                   const BaseString& source, const EntryInfo& item, bool overwrite);
  int32_t ModeFor(const EntryInfo& item) const;

  struct MadeFolder {
    BaseString name;
    int32_t mode;
    int64_t modified;
  };

  const BaseString diskTarget_;
  FacePtr<FileArchive> archive_;
  const BaseString archiveBase_;
  const ItemList& items_;
  // The folder the last item was made in, by its relative path, with the
  // descriptors of its deepest components (at most kKeptFolders): the next
  // item's folder is usually that one, one below it or one above it, so only
  // the components past the deepest one kept in common are opened. A deep
  // tree would otherwise cost a walk from the target per item.
  std::u16string lastFolder_;
  std::vector<std::pair<size_t, Io::Fs::Descriptor>> keptFolders_;  // path length, folder
  uint32_t umask_ = 022;
  std::vector<MadeFolder> made_;  // in list order
  // The relative paths of the folders this run made, and whether it made the
  // target folder itself: nothing stood in them before, so a file or link
  // made there needs no look at what stands at its name first.
  std::unordered_set<std::u16string> madeHere_;
  bool rootMade_ = false;
};

// Copy: archive items -> another archive (or another folder of the same one).
class CopyWorkingThread final : public WorkingThread {
 public:
  CopyWorkingThread(FacePtr<FileArchive> source, BaseString sourceBase, FacePtr<FileArchive> target,
                    BaseString targetFolder, const ItemList& items);

 private:
  void Walk() override;
  void ReleaseArchives() override {
    source_.Reset();
    target_.Reset();
  }
  void CopyItem(const EntryInfo& item, Gui::ItemStatus& status);
  // Gives the copy of item the attributes and times of the source entry.
  void KeepEntry(const EntryInfo& item);

  FacePtr<FileArchive> source_;
  const BaseString sourceBase_;
  FacePtr<FileArchive> target_;
  const BaseString targetFolder_;
  const ItemList& items_;
  ItemList folders_;  // the folders this run made, in list order
};

// Move: archive items -> another folder of the same archive.
class MoveWorkingThread final : public WorkingThread {
 public:
  MoveWorkingThread(FacePtr<FileArchive> archive, BaseString targetFolder, BaseString base,
                    const ItemList& items);

 private:
  void Walk() override;
  void ReleaseArchives() override { archive_.Reset(); }
  void MoveItem(const EntryInfo& item, Gui::ItemStatus& status);

  FacePtr<FileArchive> archive_;
  const BaseString targetFolder_;
  const BaseString base_;
  const ItemList& items_;
};

// DeleteArchive: archive items, last first.
class DeleteArchiveWorkingThread final : public WorkingThread {
 public:
  DeleteArchiveWorkingThread(FacePtr<FileArchive> archive, BaseString base, const ItemList& items);

 private:
  void Walk() override;
  void ReleaseArchives() override { archive_.Reset(); }

  FacePtr<FileArchive> archive_;
  const BaseString base_;
  const ItemList& items_;
};

// DeleteFs: disk items, last first, optionally wiped; the first error ends it.
class DeleteFsWorkingThread final : public WorkingThread {
 public:
  DeleteFsWorkingThread(BaseString diskBase, const ItemList& items, bool wipe);

 private:
  void Walk() override;
  void DeleteItem(const EntryInfo& item);

  const BaseString diskBase_;
  const ItemList& items_;
  const bool wipe_;
  Binary block_;  // the random block a wipe writes, made at the first wipe
};

// Overwrites the regular file at path over its whole length with block,
// repeated (the last write cut to what remains), then flushes it to disk.
// Each failing call raises the system error. write is the system call, or a
// stand-in that observes the writes.
using WriteCall = std::function<ssize_t(int fd, const void* data, size_t size)>;
void WipeFile(const std::string& path, const Binary& block, const WriteCall& write);

}  // namespace SafeArchive
