#include "tools/safearchive/Copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "durev/Impl.h"
#include "tools/safearchive/Interrupts.h"
#include "tools/safearchive/Output.h"

namespace Tool {

namespace {

constexpr uint32_t kPiece = 1 << 20;

[[noreturn]] void SystemFailure(const std::string& what, int err) {
  throw Error(ErrorCode::Internal, Wide(what + ": " + std::strerror(err)));
}

// An archive stream over a descriptor, so that the archive's WriteFromStream
// can take a disk file or standard input. It counts what it delivered for the
// progress line and stops the copy when Ctrl-C was pressed.
class DescriptorStream final
    : public Object::Impl<DescriptorStream, SafeArchive::FileArchiveStream> {
 public:
  DescriptorStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  uint32_t Read(uint32_t maxCount, Binary& data) override {
    ThrowIfStopRequested();
    data = Binary();
    if (end_ || maxCount == 0) return 0;
    Binary buffer(std::min(maxCount, kPiece));
    uint32_t filled = 0;
    // Fill the piece (pipes deliver less per read), but hand over what there is
    // once the input pauses at its end.
    while (filled < buffer.GetSize()) {
      // A pipe may stay silent for long: wait so that Ctrl-C is seen meanwhile.
      WaitReadable(fd_);
      ssize_t n = ::read(fd_, buffer.GetWritableData() + filled, buffer.GetSize() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        SystemFailure("cannot read " + name_, errno);
      }
      // A request to stop that came in while the read waited wins over its data.
      ThrowIfStopRequested();
      if (n == 0) {
        end_ = true;
        break;
      }
      filled += static_cast<uint32_t>(n);
    }
    buffer.SetSize(filled);
    data = std::move(buffer);
    done_.fetch_add(filled, std::memory_order_relaxed);
    return filled;
  }
  bool IsEnd() override { return end_; }
  void Rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) SystemFailure("cannot rewind " + name_, errno);
    end_ = false;
    done_ = 0;
  }
  void Skip(int64_t count) override {
    Binary ignored;
    while (count > 0 && !end_) count -= Read(static_cast<uint32_t>(std::min<int64_t>(count, kPiece)), ignored);
  }
  uint64_t GetPosition() override { return done_.load(); }
  uint64_t Done() const { return done_.load(std::memory_order_relaxed); }

 private:
  const int fd_;
  const std::string name_;
  bool end_ = false;
  std::atomic<uint64_t> done_{0};
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Asks the policy about an existing target; returns the overwrite flag to use,
// or nothing when the target is to be skipped.
bool Decide(OverwritePolicy& policy, bool exists, const std::string& shown, bool& skip) {
  skip = false;
  if (!exists) return false;
  switch (policy.Decide(shown)) {
    case OverwritePolicy::Overwrite: return true;
    case OverwritePolicy::Skip: skip = true; return false;
    case OverwritePolicy::Fail: return false;  // the archive reports the conflict
  }
  return false;
}

void Stream(SafeArchive::FileArchive& archive, const FacePtr<DescriptorStream>& stream,
            const BaseString& target, uint64_t size, bool overwrite, const std::string& label) {
  InterruptGuard guard;
  Progress progress(label, size, [s = stream.get()] { return s->Done(); });
  archive.WriteFromStream(target, stream, size, overwrite);
}

}  // namespace

CopyResult AddFile(SafeArchive::FileArchive& archive, const std::string& diskPath,
                   const BaseString& target, OverwritePolicy& policy) {
  Descriptor in;
  in.fd = ::open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) SystemFailure("cannot open " + diskPath, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) SystemFailure("cannot read " + diskPath, errno);
  if (S_ISDIR(st.st_mode))
    throw Error(ErrorCode::Internal, Wide(diskPath + " is a folder; add takes files"));
  bool skip;
  const bool overwrite = Decide(policy, archive.Exists(target), ShowInner(target), skip);
  if (skip) return CopyResult::Skipped;
  auto stream = MakeObject<DescriptorStream>(in.fd, diskPath);
  Stream(archive, stream, target, static_cast<uint64_t>(st.st_size), overwrite,
         "adding " + BaseName(diskPath));
  return CopyResult::Copied;
}

void AddFromDescriptor(SafeArchive::FileArchive& archive, int fd, const BaseString& target,
                       OverwritePolicy& policy) {
  bool skip;
  const bool overwrite = Decide(policy, archive.Exists(target), ShowInner(target), skip);
  if (skip) return;
  auto stream = MakeObject<DescriptorStream>(fd, "standard input");
  Stream(archive, stream, target, 0, overwrite, "writing " + ShowInner(target));
}

CopyResult ExtractFile(SafeArchive::FileArchive& archive, const BaseString& inner,
                       const std::string& diskFolder, OverwritePolicy& policy) {
  const SafeArchive::EntryInfo info = archive.GetFileInfo(inner);
  if (info.isDirectory)
    throw Error(ErrorCode::Internal, Wide(ShowInner(inner) + " is a folder; extract takes files"));
  std::string target = diskFolder;
  if (!target.empty() && target.back() != '/') target += '/';
  target += info.name.ToUtf8();
  struct stat st {};
  bool skip;
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  const bool overwrite = Decide(policy, exists, target, skip);
  if (skip) return CopyResult::Skipped;
  {
    // A signal now removes the half-written target and ends the process; a
    // target that exists and stays (the archive refuses to overwrite it) is not ours.
    InterruptGuard guard(exists && !overwrite ? std::string() : target);
    Progress progress("extracting " + info.name.ToUtf8(), info.size, [target] {
      struct stat now {};
      return ::stat(target.c_str(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
    });
    archive.ExtractFile(inner, Wide(diskFolder), overwrite);
  }
  return CopyResult::Copied;
}

void CatFile(SafeArchive::FileArchive& archive, const BaseString& inner, int fd) {
  FacePtr<SafeArchive::FileArchiveStream> stream = archive.OpenStream(inner);
  for (;;) {
    Binary piece;
    const uint32_t n = stream->Read(kPiece, piece);
    if (n == 0) break;
    const uint8_t* p = piece.GetData();
    uint32_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        SystemFailure("cannot write the output", errno);
      }
      p += w;
      left -= static_cast<uint32_t>(w);
    }
  }
}

}  // namespace Tool
