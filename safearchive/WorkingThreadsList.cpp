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

void CalculateFSWorkingThread::Walk() { ListFolder(DiskNames::ToDisk(folder_.str()), prefix_); }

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
  for (const Entry& entry : entries) {
    EntryInfo item = EntryFromStatx(entry.st);
    item.name = prefix + DiskNames::FromDisk(entry.name);
    item.attributes = DiskAttributes(entry.st.stx_mode, entry.name);
    if (S_ISLNK(entry.st.stx_mode)) {
      struct stat target;
      if (stat((base + entry.name).c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        item.size = static_cast<uint64_t>(target.st_size);
      }
    }
    items_.push_back(item);
    ++result_;
    if (item.isDirectory) ListFolder(base + entry.name, item.name + u"\\");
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
