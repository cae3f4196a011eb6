#include "tools/safearchive/Copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>

#include "durev/DiskNames.h"
#include "durev/Impl.h"
#include "io/DiskTarget.h"
#include "safearchive/RecursiveWorker.h"
#include "tools/safearchive/Interrupts.h"
#include "tools/safearchive/Output.h"

namespace Tool {

namespace {

constexpr uint32_t kPiece = 1 << 20;

// "<what>: <the system's reason for err>"; what is the catalogue's text id
// about subject.
[[noreturn]] void SystemFailure(Msg::Id what, const std::string& subject, int err) {
  throw Error(ErrorCode::Internal,
              DiskNames::FromDisk(Say(what, {Arg(subject)}) + ": " + std::strerror(err)));
}

// Reads a descriptor ahead on a thread of its own, one piece at a time, so that
// the next piece comes off the disk while the archive encrypts this one. At most
// kAhead pieces wait; errors (and Ctrl-C) reach the consumer in order.
class PieceReader {
 public:
  PieceReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) SystemFailure(Msg::Id::ToolCannotStartReading, name_, errno);
    thread_ = std::thread([this] { Run(); });
  }
  ~PieceReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next piece; empty at the end. Raises what stopped the reader.
  Binary Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return {};
    }
    Binary piece = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return piece;
  }

 private:
  static constexpr size_t kAhead = 2;

  void Run() {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return queue_.size() < kAhead || stopping_; });
          if (stopping_) break;
        }
        Binary piece(kPiece);
        uint32_t filled = 0;
        bool end = false;
        // Fill the piece (pipes deliver less per read) up to the input's end.
        while (filled < kPiece) {
          // A pipe may stay silent for long: wait so that Ctrl-C and the end of
          // the copy are seen meanwhile.
          if (!WaitReadable(fd_, stop_[0])) return;
          ssize_t n = ::read(fd_, piece.GetWritableData() + filled, kPiece - filled);
          if (n < 0) {
            if (errno == EINTR) continue;
            SystemFailure(Msg::Id::ToolCannotRead, name_, errno);
          }
          if (n == 0) {
            end = true;
            break;
          }
          filled += static_cast<uint32_t>(n);
        }
        piece.SetSize(filled);
        std::lock_guard lock(mutex_);
        if (filled > 0) queue_.push_back(std::move(piece));
        if (end) {
          ended_ = true;
          changed_.notify_all();
          return;
        }
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      ended_ = true;
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::string name_;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Binary> queue_;
  bool ended_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// An archive stream over a descriptor, so that the archive's WriteFromStream
// can take a disk file or standard input. It counts what it delivered for the
// progress line and stops the copy when Ctrl-C was pressed.
class DescriptorStream final
    : public Object::Impl<DescriptorStream, SafeArchive::FileArchiveStream> {
 public:
  DescriptorStream(int fd, std::string name)
      : fd_(fd), name_(std::move(name)), reader_(std::make_unique<PieceReader>(fd_, name_)) {}

  uint32_t Read(uint32_t maxCount, Binary& data) override {
    ThrowIfStopRequested();
    data = Binary();
    if (maxCount == 0) return 0;
    if (offset_ >= pending_.GetSize()) {
      if (end_) return 0;
      pending_ = reader_->Next();
      offset_ = 0;
      // A request to stop that came in while the piece was read wins over it.
      ThrowIfStopRequested();
      if (pending_.IsEmpty()) {
        end_ = true;
        return 0;
      }
    }
    const uint32_t n = std::min(maxCount, pending_.GetSize() - offset_);
    data = (offset_ == 0 && n == pending_.GetSize()) ? pending_ : pending_.Sub(offset_, n);
    offset_ += n;
    if (offset_ >= pending_.GetSize()) pending_ = Binary();
    done_.fetch_add(n, std::memory_order_relaxed);
    return n;
  }
  bool IsEnd() override { return end_ && offset_ >= pending_.GetSize(); }
  void Rewind() override {
    reader_.reset();
    if (::lseek(fd_, 0, SEEK_SET) != 0) SystemFailure(Msg::Id::ToolCannotRewind, name_, errno);
    pending_ = Binary();
    offset_ = 0;
    end_ = false;
    done_ = 0;
    reader_ = std::make_unique<PieceReader>(fd_, name_);
  }
  void Skip(int64_t count) override {
    Binary ignored;
    while (count > 0 && !IsEnd())
      count -= Read(static_cast<uint32_t>(std::min<int64_t>(count, kPiece)), ignored);
  }
  uint64_t GetPosition() override { return done_.load(); }
  uint64_t Done() const { return done_.load(std::memory_order_relaxed); }

 private:
  const int fd_;
  const std::string name_;
  std::unique_ptr<PieceReader> reader_;
  Binary pending_;  // a piece handed over in parts when asked for less
  uint32_t offset_ = 0;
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

// Reading the archive's own file into it would never end: the file grows as
// fast as it is read, until the disk is full. st describes the opened source.
void RefuseArchiveItself(const struct stat& st, const std::string& archivePath,
                         const std::string& shown) {
  struct stat archiveSt {};
  if (!S_ISREG(st.st_mode) || ::stat(archivePath.c_str(), &archiveSt) != 0) return;
  if (st.st_dev == archiveSt.st_dev && st.st_ino == archiveSt.st_ino) {
    throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolIsArchiveItself, {Arg(shown)}));
  }
}

// Gives a stored file the mode and the times of the disk file open as fd, the
// way cp -p does.
void KeepDiskState(SafeArchive::FileArchive& archive, const BaseString& target, int fd,
                   const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  // Times before 1970 do not fit the unsigned field; they count as 1970.
  const uint64_t modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  archive.SetAttributes(target, SafeArchive::AttributesOfMode(st.st_mode, name.starts_with('.')));
  archive.SetTime(target, SafeArchive::TimeCreationAndModification, modified);
}

void Stream(SafeArchive::FileArchive& archive, const FacePtr<DescriptorStream>& stream,
            const BaseString& target, uint64_t size, bool overwrite, const std::string& label) {
  InterruptGuard guard;
  Progress progress(label, size, [s = stream.get()] { return s->Done(); });
  archive.WriteFromStream(target, stream, size, overwrite);
}

}  // namespace

CopyResult AddFile(SafeArchive::FileArchive& archive, const std::string& archivePath,
                   const std::string& diskPath, const BaseString& target,
                   OverwritePolicy& policy) {
  Descriptor in;
  // O_NONBLOCK: opening a FIFO must not wait for a writer. What was opened is
  // then checked on the descriptor itself, so a file swapped for something
  // else after the caller looked at it is still caught.
  in.fd = ::open(diskPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in.fd < 0) SystemFailure(Msg::Id::ToolCannotOpen, diskPath, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) SystemFailure(Msg::Id::ToolCannotRead, diskPath, errno);
  if (S_ISDIR(st.st_mode))
    throw Error(ErrorCode::Internal,
                Msg::Text(Msg::Id::ToolAddTakesFiles, {Arg(diskPath)}));
  if (!S_ISREG(st.st_mode)) {
    throw Error(ErrorCode::Internal, Msg::Text(Msg::Id::ToolAddNotRegular, {Arg(diskPath)}));
  }
  RefuseArchiveItself(st, archivePath, diskPath);
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  bool skip;
  const std::string shown = ShowInner(target);
  const bool overwrite = Decide(policy, archive.Exists(target), shown, skip);
  if (skip) return CopyResult::Skipped;
  auto stream = MakeObject<DescriptorStream>(in.fd, diskPath);
  About(shown, [&] {
    Stream(archive, stream, target, static_cast<uint64_t>(st.st_size), overwrite,
           Say(Msg::Id::ToolAdding, {Arg(DiskNames::Printable(BaseName(diskPath), false))}));
  });
  KeepDiskState(archive, target, in.fd, BaseName(diskPath));
  return CopyResult::Copied;
}

void AddFromDescriptor(SafeArchive::FileArchive& archive, const std::string& archivePath, int fd,
                       const BaseString& target, OverwritePolicy& policy) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) RefuseArchiveItself(st, archivePath, Say(Msg::Id::ToolStandardInput));
  bool skip;
  const std::string shown = ShowInner(target);
  const bool overwrite = Decide(policy, archive.Exists(target), shown, skip);
  if (skip) return;
  auto stream = MakeObject<DescriptorStream>(fd, Say(Msg::Id::ToolStandardInput));
  About(shown, [&] {
    Stream(archive, stream, target, 0, overwrite, Say(Msg::Id::ToolWriting, {Arg(DiskNames::Printable(shown, false))}));
  });
  // Standard input redirected from a file: the entry keeps that file's mode
  // and times, as add does; from a pipe the entry is a new file.
  if (S_ISREG(st.st_mode)) {
    const std::u16string& inner = target.str();
    KeepDiskState(archive, target, fd, DiskNames::ToDisk(inner.substr(inner.rfind(u'\\') + 1)));
  }
}

CopyResult ExtractFile(SafeArchive::FileArchive& archive, const BaseString& inner,
                       const std::string& diskFolder, OverwritePolicy& policy,
                       bool keepPermissions) {
  const SafeArchive::EntryInfo info =
      About(ShowInner(inner), [&] { return archive.GetFileInfo(inner); });
  if (info.isDirectory)
    throw Error(ErrorCode::Internal,
                Msg::Text(Msg::Id::ToolExtractTakesFiles, {Arg(ShowInner(inner))}));
  const std::string name = DiskNames::ToDisk(info.name.str());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Error(ErrorCode::Internal,
                Msg::Text(Msg::Id::ToolBadArchivedName, {Arg(name)}));
  }
  std::string target = diskFolder;
  if (!target.empty() && target.back() != '/') target += '/';
  target += name;
  // The folder is the one the user named (links in its path included); below
  // it the file is made on the folder's descriptor, the way extracting a tree
  // makes it (io/DiskTarget.h): a link at the target is refused, never
  // followed, and the content takes the target's name only when complete.
  Io::Fs::Descriptor folder = Io::Fs::OpenFolder(diskFolder.empty() ? "." : diskFolder);
  if (!folder) SystemFailure(Msg::Id::ToolCannotOpenFolder, diskFolder, ENOENT);
  const Io::Fs::EntryKind kind = Io::Fs::KindAt(folder.Get(), name, target);
  // A link or a folder in the way is nothing to ask about, and a file that is
  // not to be overwritten is a conflict: the archive reports each in its own
  // words (it refuses before it writes anything).
  const auto conflict = [&] {
    About(target, [&] { archive.ExtractFile(inner, DiskNames::FromDisk(diskFolder), false); });
    return CopyResult::Copied;  // what was in the way went meanwhile
  };
  if (kind == Io::Fs::EntryKind::Link || kind == Io::Fs::EntryKind::Folder) return conflict();
  bool skip;
  const bool exists = kind != Io::Fs::EntryKind::Absent;
  const bool overwrite = Decide(policy, exists, target, skip);
  if (skip) return CopyResult::Skipped;
  if (exists && !overwrite) return conflict();
  FacePtr<SafeArchive::FileArchiveStream> stream =
      About(ShowInner(inner), [&] { return archive.OpenStream(inner); });
  About(target, [&] {
    // Ctrl-C ends the copy between two pieces: the temporary file goes, the
    // target (a file it was to replace included) stays as it was.
    InterruptGuard guard;
    Io::Fs::NewFileAt file(folder.Get(), name, target);
    std::atomic<uint64_t> done{0};
    Progress progress(Say(Msg::Id::ToolExtracting, {Arg(DiskNames::Printable(name, false))}), info.size,
                      [&done] { return done.load(); });
    for (;;) {
      ThrowIfStopRequested();
      Binary piece;
      const uint32_t n = stream->Read(kPiece, piece);
      if (n == 0) break;
      file.Write(piece.GetData(), std::min(n, piece.GetSize()));
      done.fetch_add(n);
    }
    ThrowIfStopRequested();
    const int32_t mode = SafeArchive::ModeToRestore(info.attributes, false, keepPermissions, Io::Fs::CurrentUmask());
    if (mode >= 0) file.SetMode(static_cast<uint32_t>(mode));
    file.SetModificationTime(static_cast<int64_t>(info.modificationTime));
    file.Commit(overwrite);
  });
  return CopyResult::Copied;
}

void CatFile(SafeArchive::FileArchive& archive, const BaseString& inner, int fd) {
  FacePtr<SafeArchive::FileArchiveStream> stream =
      About(ShowInner(inner), [&] { return archive.OpenStream(inner); });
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
        SystemFailure(Msg::Id::ToolCannotWriteOutput, {}, errno);
      }
      p += w;
      left -= static_cast<uint32_t>(w);
    }
  }
}

}  // namespace Tool
