#include "framework/fs/DiskFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "durev/Error.h"
#include "io/FileStreams.h"

namespace Io::Fs {

namespace {
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
constexpr uint32_t kClipAbove = 1u << 20;
}  // namespace

DiskFileImpl::~DiskFileImpl() { ::close(fd_); }

void DiskFileImpl::Fail(const char* op, int err) const {
  char buf[256];
  const char* reason = strerror_r(err, buf, sizeof buf);
  throw Error::Internal("fs", ErrorCode::Internal, "fs-%s(%s): %s", op, path_.c_str(), reason);
}

void DiskFileImpl::Require(uint32_t access) const {
  if ((access_ & access) == 0) {
    throw Error::Internal("fs", ErrorCode::Refused, "fs-%s(%s)",
                          access == AccessWrite ? "read-only" : "write-only", path_.c_str());
  }
}

namespace {

// Reads the pieces of a disk file's source. When the caller has let go of the
// previous piece, its buffer is filled again instead of allocating, zero
// filling and wiping a new one: the loop then costs what a plain read loop
// costs. A piece still held elsewhere is never touched (it is shared).
class DiskPieceReader {
 public:
  explicit DiskPieceReader(DiskFileImpl* disk) : disk_(disk) {}

  Binary operator()(Io::File&, uint64_t position, uint32_t count) {
    Binary piece;
    if (!last_.IsEmpty() && !last_.IsShared() && last_.GetCapacity() >= count) {
      piece = std::move(last_);
      piece.SetSize(count);  // within its capacity: no reallocation
    } else {
      last_.Clear();
      piece = Binary::ForOverwrite(count);
    }
    const uint32_t got = disk_->ReadInto(piece.GetWritableData(), position, count);
    if (got == 0) return {};
    if (got < count) piece.SetSize(got);
    last_ = piece;
    return piece;
  }

 private:
  DiskFileImpl* disk_;  // kept alive by the source's reference to the file
  Binary last_;
};

}  // namespace

FacePtr<Io::FileSource> DiskFileImpl::CreateSource(uint64_t start, uint64_t end) {
  return MakeFileSource(Self(), start, end, kDiskPiece, DiskPieceReader(this));
}

FacePtr<Io::FileSink> DiskFileImpl::CreateSink(uint64_t start) {
  return MakeFileSink(Self(), start);
}

uint64_t DiskFileImpl::GetSize() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("stat", errno);
  return static_cast<uint64_t>(st.st_size);
}

void DiskFileImpl::SetSize(uint64_t size) {
  Require(AccessWrite);
  if (size > kMaxOffset) Fail("truncate", EFBIG);
  const uint64_t old = GetSize();
  if (size > old) {
    // The new space is allocated before the size says it is there, so that a
    // full disk shows here and not in a later write into a hole. Where the
    // file system cannot allocate, zeros are written instead. On failure the
    // file is cut back to its old size.
    const int err = Allocate(old, size - old);
    if (err != 0) {
      while (::ftruncate(fd_, static_cast<off_t>(old)) != 0 && errno == EINTR) {
      }
      Fail("allocate", err);
    }
    return;
  }
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) Fail("truncate", errno);
  }
}

int DiskFileImpl::Allocate(uint64_t from, uint64_t length) {
  int rc;
  do {
    rc = ::fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  static const uint8_t kZeros[1 << 16] = {};
  uint64_t done = 0;
  while (done < length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, length - done));
    const ssize_t w = ::pwrite(fd_, kZeros, n, static_cast<off_t>(from + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    done += static_cast<uint64_t>(w);
  }
  return 0;
}

Binary DiskFileImpl::ReadAt(uint64_t position, uint32_t count) {
  Require(AccessRead);
  if (count == 0 || position >= kMaxOffset) return {};
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxOffset - position));
  if (want > kClipAbove) {
    const uint64_t size = GetSize();
    if (position >= size) return {};
    want = static_cast<uint32_t>(std::min<uint64_t>(want, size - position));
  }
  Binary piece = Binary::ForOverwrite(want);  // pread fills it; a short tail is wiped below
  const uint32_t got = ReadInto(piece.GetWritableData(), position, want);
  if (got == 0) return {};
  if (got < want) piece.SetSize(got);
  return piece;
}

uint32_t DiskFileImpl::ReadInto(uint8_t* buffer, uint64_t position, uint32_t count) {
  Require(AccessRead);
  if (position >= kMaxOffset) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxOffset - position));
  uint32_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd_, buffer + got, count - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read", errno);
    }
    if (n == 0) break;  // end of file
    got += static_cast<uint32_t>(n);
  }
  return got;
}

void DiskFileImpl::WriteAt(uint64_t position, const Binary& data) {
  Require(AccessWrite);
  const uint32_t size = data.GetSize();
  if (size == 0) return;
  if (position > kMaxOffset || kMaxOffset - position < size) Fail("write", EFBIG);
  const uint8_t* p = data.GetData();
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", errno);
    }
    if (n == 0) Fail("write", EIO);  // no progress: never spin
    done += static_cast<uint32_t>(n);
  }
  constexpr uint64_t kWritebackHint = 4u << 20;
  if (unhinted_.fetch_add(size, std::memory_order_relaxed) + size >= kWritebackHint) {
    unhinted_.store(0, std::memory_order_relaxed);
    // Only a hint: a file system that cannot take it loses nothing.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

void DiskFileImpl::Flush() {
  // Nothing of ours is buffered; a read-only handle has nothing to make durable.
  if ((access_ & AccessWrite) == 0) return;
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) Fail("flush", errno);
  }
}

void DiskFileImpl::GetIdentity(uint64_t& device, uint64_t& inode) {
  device = device_;
  inode = inode_;
}

}  // namespace Io::Fs
