/*
 * Scans /proc for another process holding the file, matched by device and inode rather than by
 * path, so any other name of the same file also counts. IsOpenElsewhere walks the numeric process
 * entries except this one, stats each descriptor link and, for writing, asks AccessMode for the
 * descriptor's mode.
 */
#include "safearchive/OpenFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace SafeArchive {

namespace {

// The access mode of descriptor fd of process pid, from its "flags:" line
// (octal); -1 when it cannot be read.
int AccessMode(const char* pid, const char* fd) {
  const std::string path = std::string("/proc/") + pid + "/fdinfo/" + fd;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char line[128];
  int mode = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "flags:", 6) == 0) {
      // The flags value is octal and O_ACCMODE keeps its two low bits: 0100002 gives 2, which is
      // O_RDWR on Linux.
      mode = int(std::strtoul(line + 6, nullptr, 8) & O_ACCMODE);
      break;
    }
  }
  std::fclose(f);
  return mode;
}

bool AllDigits(const char* s) {
  // An empty name is neither a process nor a descriptor number.
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

bool IsOpenElsewhere(const std::string& path, OpenFor what) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    // Entries such as "self" are skipped.
    if (!AllDigits(p->d_name) || self == p->d_name) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (const dirent* f = ::readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      struct stat st;
      // stat follows the link to the open file itself.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
      if (what == OpenFor::Writing) {
        const int mode = AccessMode(p->d_name, f->d_name);
        // A mode of -1, from unreadable fdinfo, counts as not writing.
        if (mode != O_WRONLY && mode != O_RDWR) continue;
      }
      found = true;
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace SafeArchive
