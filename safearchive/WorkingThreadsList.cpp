// The two list builders: a folder tree on disk or in an archive becomes an
// item list in pre-order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "durev/DiskNames.h"
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {

CalculateFSWorkingThread::CalculateFSWorkingThread(BaseString folder, ItemList& items,
                                                   BaseString prefix)
    : WorkingThread(Gui::KindMoveOrList, static_cast<uint32_t>(items.size())),
      folder_(std::move(folder)),
      items_(items),
      prefix_(std::move(prefix)) {}

void CalculateFSWorkingThread::Walk() {
  struct statx st;
  if (statx(AT_FDCWD, DiskNames::ToDisk(folder_.str()).c_str(), AT_NO_AUTOMOUNT, STATX_INO, &st) == 0) {
    walk_.push_back({st.stx_dev_major, st.stx_dev_minor, st.stx_ino});
  }
  ListFolder(DiskNames::ToDisk(folder_.str()), prefix_);
}

bool CalculateFSWorkingThread::OnWalk(const struct statx& st) const {
  for (const FolderId& id : walk_) {
    if (id.major == st.stx_dev_major && id.minor == st.stx_dev_minor && id.ino == st.stx_ino) {
      return true;
    }
  }
  return false;
}

void CalculateFSWorkingThread::ListFolder(const std::string& folder, const BaseString& prefix) {
  struct Entry {
    std::string name;
    struct statx st;
  };
  std::vector<Entry> entries;
  {
    // The folder is read whole and closed before recursing, so a deep tree
    // holds one descriptor at a time.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
    if (!dir)
      throw SystemErrorWith(errno, RecursiveError::CannotBrowse, DiskNames::FromDisk(folder));
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0)
          throw SystemErrorWith(errno, RecursiveError::CannotBrowse, DiskNames::FromDisk(folder));
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{name, {}};
      // Links are described, never followed: a link is an item of its own.
      if (statx(dirfd(dir.get()), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &entry.st) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        throw SystemErrorWith(errno, RecursiveError::CannotBrowse, DiskNames::FromDisk(folder));
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (Entry& entry : entries) {
    if (S_ISLNK(entry.st.stx_mode) && (options_ & TreeFollowLinks) != 0) {
      // What the link points to stands in its place; a dangling link, and one
      // that leads to a folder this one is inside (which would never end),
      // stay links.
      struct statx target;
      if (statx(AT_FDCWD, (base + entry.name).c_str(), AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &target) == 0 &&
          !(S_ISDIR(target.stx_mode) && OnWalk(target))) {
        entry.st = target;
      }
    }
    EntryInfo item = EntryFromStatx(entry.st);
    item.name = prefix + DiskNames::FromDisk(entry.name);
    item.attributes = DiskAttributes(entry.st.stx_mode, entry.name);
    // A link's size is the length of its target, which is what is stored.
    if (S_ISLNK(entry.st.stx_mode)) item.size = entry.st.stx_size;
    items_.push_back(item);
    ++result_;
    if (item.isDirectory) {
      walk_.push_back({entry.st.stx_dev_major, entry.st.stx_dev_minor, entry.st.stx_ino});
      ListFolder(base + entry.name, item.name + u"\\");
      walk_.pop_back();
    }
  }
  CheckCancel();
  StartItem(DiskNames::FromDisk(folder), 0);
  FinishItem(Gui::ItemStatus::Finished);
}

CalculateArchiveWorkingThread::CalculateArchiveWorkingThread(FacePtr<FileArchive> archive,
                                                             BaseString folder, ItemList& items,
                                                             BaseString prefix)
    : WorkingThread(Gui::KindMoveOrList, static_cast<uint32_t>(items.size())),
      archive_(std::move(archive)),
      folder_(std::move(folder)),
      items_(items),
      prefix_(std::move(prefix)) {}

void CalculateArchiveWorkingThread::Walk() { ListFolder(folder_, prefix_); }

void CalculateArchiveWorkingThread::ListFolder(const BaseString& folder, const BaseString& prefix) {
  for (const EntryInfo& entry : archive_->ListDirectory(folder)) {
    CheckCancel();
    EntryInfo item = entry;
    item.name = prefix + entry.name;
    items_.push_back(item);
    ++result_;
    if (item.isDirectory) ListFolder(JoinArchivePath(folder, entry.name), item.name + u"\\");
  }
  StartItem(folder, 0);
  FinishItem(Gui::ItemStatus::Finished);
}

}  // namespace SafeArchive
