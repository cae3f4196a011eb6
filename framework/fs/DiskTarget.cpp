// New files below a folder, reached through descriptors (see io/DiskTarget.h).
#include "io/DiskTarget.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "durev/Bytes.h"

namespace Io::Fs {

namespace {

// A hidden name nobody else picks: ".safearchive-" and 16 random hex digits.
std::string TemporaryName() {
  uint8_t bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw DiskError(errno, "random", "temporary name");
    }
    got += static_cast<size_t>(n);
  }
  return ".safearchive-" + Bytes::Hex(bytes, sizeof bytes) + ".part";
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Error DiskError(int errnum, const char* op, const std::string& path) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  Error e(static_cast<uint32_t>(errnum), BaseString::FromUtf8(text));
  e.AddInternalErrorLayer("fs-%s(%s)", ErrorCode::Internal, "fs", op, path.c_str());
  return e;
}

EntryKind KindAt(int folder, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Absent;
    throw DiskError(errno, "stat", shown);
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

namespace {
// Times for utimensat: the access time untouched, the modification time given.
void TimesOf(int64_t seconds, struct timespec times[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
}
}  // namespace

void SetFolderModeAndTime(int folder, int32_t mode, int64_t seconds, const std::string& shown) {
  // An O_PATH descriptor takes neither fchmod nor futimens; its /proc entry
  // names the folder itself, whatever happened to the path meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  if (mode >= 0 && ::chmod(self.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw DiskError(errno, "chmod", shown);
  }
  struct timespec times[2];
  TimesOf(seconds, times);
  if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0) throw DiskError(errno, "utime", shown);
}

void MakeLinkAt(int folder, const std::string& name, const std::string& target, bool replace,
                int64_t seconds, const std::string& shown) {
  if (!replace) {
    if (::symlinkat(target.c_str(), folder, name.c_str()) != 0) {
      throw DiskError(errno, "symlink", shown);
    }
  } else {
    // The new link under a hidden name first, then renamed over the old entry:
    // rename replaces a link, it never follows one.
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
      temporary = TemporaryName();
      if (::symlinkat(target.c_str(), folder, temporary.c_str()) == 0) break;
      if (errno != EEXIST || attempt >= 16) throw DiskError(errno, "symlink", shown);
    }
    // A folder there fails (EISDIR) and stays as it was.
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(folder, temporary.c_str(), 0);
      throw DiskError(err, "replace", shown);
    }
  }
  struct timespec times[2];
  TimesOf(seconds, times);
  if (::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw DiskError(errno, "utime", shown);
  }
}

Descriptor OpenFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Descriptor();
    throw DiskError(errno, "open", path);
  }
  return Descriptor(fd);
}

int OpenChildFolder(int folder, const std::string& name, Descriptor& out) {
  // O_PATH with O_NOFOLLOW would hand out the link itself, so the descriptor is
  // checked to be a folder as well.
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // Which of the two refusals it was is told by the entry itself.
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return err;
  }
  Descriptor opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  out = std::move(opened);
  return 0;
}

NewFileAt::NewFileAt(int folder, std::string name, std::string shown)
    : ownFolder_(::fcntl(folder, F_DUPFD_CLOEXEC, 0)),
      folder_(ownFolder_.Get()),
      name_(std::move(name)),
      shown_(std::move(shown)) {
  if (!ownFolder_) throw DiskError(errno, "create", shown_);
  Create();
}

NewFileAt::NewFileAt(BorrowedFolder folder, std::string name, std::string shown)
    : folder_(folder.fd), name_(std::move(name)), shown_(std::move(shown)) {
  Create();
}

void NewFileAt::Create() {
  // An unnamed file first: nothing to clean up whatever ends the run. It is
  // named later through /proc/self/fd, so it is only used where that exists.
  static const bool procFds = ::access("/proc/self/fd", F_OK) == 0;
  int fd = procFds ? ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) {
    file_ = Descriptor(fd);
    unnamed_ = true;
    return;
  }
  // Otherwise a hidden name, created exclusively: O_EXCL never follows a link,
  // and a name someone else took is simply passed over.
  for (int attempt = 0;; ++attempt) {
    std::string candidate = TemporaryName();
    do {
      fd = ::openat(folder_, candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      file_ = Descriptor(fd);
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST || attempt >= 16) throw DiskError(errno, "create", shown_);
  }
}

NewFileAt::~NewFileAt() {
  if (!committed_) Discard();
}

void NewFileAt::Discard() noexcept {
  file_ = Descriptor();
  if (!temporary_.empty()) {
    ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
  }
}

void NewFileAt::Write(const Binary& piece) { Write(piece.GetData(), piece.GetSize()); }

void NewFileAt::Write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(file_.Get(), data, size, static_cast<off_t>(written_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw DiskError(errno, "write", shown_);
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
}

void NewFileAt::SetMode(uint32_t mode) {
  if (::fchmod(file_.Get(), static_cast<mode_t>(mode)) != 0) throw DiskError(errno, "chmod", shown_);
}

void NewFileAt::SetModificationTime(int64_t seconds) {
  struct timespec times[2];
  TimesOf(seconds, times);
  if (::futimens(file_.Get(), times) != 0) throw DiskError(errno, "utime", shown_);
}

std::string NewFileAt::LinkUnderTemporaryName() {
  const std::string link = "/proc/self/fd/" + std::to_string(file_.Get());
  for (int attempt = 0;; ++attempt) {
    std::string candidate = TemporaryName();
    if (::linkat(AT_FDCWD, link.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      return candidate;
    }
    if (errno != EEXIST || attempt >= 16) throw DiskError(errno, "link", shown_);
  }
}

uint32_t CurrentUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  unsigned mask = 022;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(status);
  return mask & 0777;
}

void SyncFileSystem(int folder, const std::string& shown) {
  // Folder descriptors here are O_PATH ones, which syncfs does not take.
  Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) throw DiskError(errno, "open", shown);
  if (::syncfs(readable.Get()) != 0) throw DiskError(errno, "flush", shown);
}

void NewFileAt::Commit(bool replace, bool flush) {
  while ((replace || flush) && ::fsync(file_.Get()) != 0) {
    if (errno != EINTR) throw DiskError(errno, "flush", shown_);
  }
  const int folder = folder_;
  const char* name = name_.c_str();
  if (!replace) {
    if (unnamed_) {
      // linkat never replaces and never follows a link at the new name.
      const std::string link = "/proc/self/fd/" + std::to_string(file_.Get());
      if (::linkat(AT_FDCWD, link.c_str(), folder, name, AT_SYMLINK_FOLLOW) != 0) {
        throw DiskError(errno, "create", shown_);
      }
    } else if (::renameat2(folder, temporary_.c_str(), folder, name, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) throw DiskError(errno, "create", shown_);
      // A file system without the no-replace rename: a hard link does the same.
      if (::linkat(folder, temporary_.c_str(), folder, name, 0) != 0) {
        throw DiskError(errno, "create", shown_);
      }
      ::unlinkat(folder, temporary_.c_str(), 0);
    }
  } else {
    // Refuse a link that stands there now: the user asked to replace a file.
    // A link swapped in after this check is replaced by the rename, which never
    // follows it.
    if (KindAt(folder, name_, shown_) == EntryKind::Link) {
      throw Error::Internal("fs", ErrorCode::Internal, "fs-is-link(%s)", shown_.c_str());
    }
    if (unnamed_) temporary_ = LinkUnderTemporaryName();
    if (::renameat(folder, temporary_.c_str(), folder, name) != 0) {
      throw DiskError(errno, "replace", shown_);
    }
  }
  temporary_.clear();
  committed_ = true;
  file_ = Descriptor();
}

}  // namespace Io::Fs
