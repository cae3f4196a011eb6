// The path factory "CID_Io::Fs::PathFactory": path objects over Linux paths
// that open disk files and delete them.
#include "io/PathFactory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "durev/DiskNames.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "framework/fs/DiskFile.h"

namespace Io::Fs {

namespace {

[[noreturn]] void Fail(const char* op, const std::string& path, int err) {
  char buf[256];
  const char* reason = strerror_r(err, buf, sizeof buf);
  throw Error::Internal("fs", ErrorCode::Internal, "fs-%s(%s): %s", op, path.c_str(), reason);
}

// Closes a descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// The sharing lock a handle takes: writers exclusive, read-only handles that do
// not share writing shared, others none.
int LockFor(uint32_t access, uint32_t sharing) {
  if (access & AccessWrite) return LOCK_EX;
  if ((sharing & 2) == 0) return LOCK_SH;
  return 0;
}

class PathImpl final : public Object::Impl<PathImpl, Path> {
 public:
  explicit PathImpl(BaseString name)
      : name_(std::move(name)), utf8_(DiskNames::ToDisk(name_.str())) {}

  BaseString GetName() override { return name_; }

  FacePtr<Io::File> Open(uint32_t access, uint32_t sharing, uint32_t disposition,
                         uint32_t flags) override {
    CheckName();
    if (access < 1 || access > 3 || disposition > CreateAlways ||
        (disposition == CreateAlways && (access & AccessWrite) == 0)) {
      throw Error::Internal("fs", ErrorCode::Internal, "fs-bad-open(%s,%u,%u)", utf8_.c_str(),
                            access, disposition);
    }
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    oflags |= access == 3 ? O_RDWR : (access == AccessWrite ? O_WRONLY : O_RDONLY);
    if (disposition == CreateNew) oflags |= O_CREAT | O_EXCL;
    // A link at a path that is being created or truncated is never followed:
    // the write would land wherever the link points, with that file's mode.
    if (disposition == CreateAlways) oflags |= O_CREAT | O_NOFOLLOW;  // truncated once locked
    const mode_t mode = (flags & FlagNewTarget) ? 0600 : 0666;

    FdGuard fd{-1};
    do {
      fd.fd = ::open(utf8_.c_str(), oflags, mode);
    } while (fd.fd < 0 && errno == EINTR);
    if (fd.fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      if (errno == ELOOP && (oflags & O_NOFOLLOW) != 0) IsLink();
      if (errno == EEXIST && disposition == CreateNew && IsLinkNow()) IsLink();
      Fail("open", utf8_, errno);
    }
    // O_NONBLOCK only kept a FIFO from blocking the open; regular files ignore it.
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) Fail("open", utf8_, errno);
    if (!S_ISREG(st.st_mode)) {
      throw Error::Internal("fs", ErrorCode::Internal, "fs-not-file(%s)", utf8_.c_str());
    }
    // Of the flags F_SETFL changes, the open set O_NONBLOCK alone: clearing
    // them all clears it, without asking for them first.
    ::fcntl(fd.fd, F_SETFL, 0);

    if (const int lock = LockFor(access, sharing)) {
      int rc;
      do {
        rc = ::flock(fd.fd, lock | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        if (errno == EWOULDBLOCK) {
          throw Error::Internal("fs", ErrorCode::Refused, "fs-in-use(%s)", utf8_.c_str());
        }
        // File systems without flock support still open, unguarded.
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
          Fail("lock", utf8_, errno);
        }
      }
    }
    if (disposition == CreateAlways) {
      while (::ftruncate(fd.fd, 0) != 0) {
        if (errno != EINTR) Fail("truncate", utf8_, errno);
      }
    }
    return MakeObject<DiskFileImpl>(fd.Release(), access, utf8_, static_cast<uint64_t>(st.st_dev),
                                    static_cast<uint64_t>(st.st_ino));
  }

  void Delete() override {
    CheckName();
    if (::unlink(utf8_.c_str()) != 0 && errno != ENOENT) Fail("delete", utf8_, errno);
  }

 private:
  [[noreturn]] void IsLink() const {
    throw Error::Internal("fs", ErrorCode::Internal, "fs-is-link(%s)", utf8_.c_str());
  }
  bool IsLinkNow() const {
    struct stat st;
    return ::lstat(utf8_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // A NUL inside the name would silently name another file.
  void CheckName() const {
    if (name_.str().find(u'\0') != std::u16string::npos) {
      throw Error::Internal("fs", ErrorCode::Internal, "fs-bad-path(%s)", utf8_.c_str());
    }
  }

  const BaseString name_;
  const std::string utf8_;
};

class PathFactoryImpl final : public Object::Impl<PathFactoryImpl, PathFactory> {
 public:
  FacePtr<Path> CreatePath(const BaseString& path) override { return MakeObject<PathImpl>(path); }
};

Module::FactoryRegistration g_pathFactory{
    {u"CID_Io::Fs::PathFactory", &Object::CreatorOf<PathFactoryImpl>}};

}  // namespace

}  // namespace Io::Fs
