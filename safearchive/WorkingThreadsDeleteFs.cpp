// DeleteFs: removes listed disk items, last first, optionally wiping files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "durev/Object.h"
#include "encryption/Random.h"
#include "safearchive/RecursiveWorkerMessages.h"
#include "safearchive/WorkingThreadPaths.h"
#include "safearchive/WorkingThreads.h"

namespace SafeArchive {
namespace {

constexpr uint32_t kWipeBlock = 4096;

Binary RandomBlock() {
  FacePtr<Encryption::RandomFactory> factory =
      Object::Create<Encryption::RandomFactory>(Encryption::kRandomFactoryClassId);
  if (!factory) throw Error::Internal("cache", ErrorCode::Internal, "no-random-factory");
  Binary block = factory->CreateRandomSource(kWipeBlock)->Read();
  if (block.GetSize() != kWipeBlock) {
    throw Error::Internal("cache", ErrorCode::Internal, "random-short(%u)", block.GetSize());
  }
  return block;
}

// Closes the descriptor on every path out; a failing close on the normal path
// is reported by Close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw SystemError(errno);
  }

 private:
  int fd_;
};

}  // namespace

void WipeFile(const std::string& path, const Binary& block, const WriteCall& write) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw SystemError(errno);
  if ((st.st_mode & S_IWUSR) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    throw SystemError(errno);
  }
  // O_NOFOLLOW: a link put in the file's place meanwhile is not written through.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw SystemError(errno);
  if (fstat(fd.get(), &st) != 0) throw SystemError(errno);
  if (!S_ISREG(st.st_mode) || block.IsEmpty()) throw SystemError(EINVAL);

  uint64_t remaining = static_cast<uint64_t>(st.st_size);
  uint32_t offset = 0;  // where a short write left off inside the block
  while (remaining > 0) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(remaining, block.GetSize() - offset));
    const ssize_t n = write(fd.get(), block.GetData() + offset, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno);
    }
    if (n == 0) throw SystemError(EIO);
    remaining -= static_cast<uint64_t>(n);
    offset = static_cast<uint32_t>((offset + static_cast<size_t>(n)) % block.GetSize());
  }
  if (fsync(fd.get()) != 0) throw SystemError(errno);
  fd.Close();
}

DeleteFsWorkingThread::DeleteFsWorkingThread(BaseString diskBase, const ItemList& items, bool wipe)
    : WorkingThread(Gui::KindDeleteFs, static_cast<uint32_t>(items.size())),
      diskBase_(std::move(diskBase)),
      items_(items),
      wipe_(wipe) {}

void DeleteFsWorkingThread::Walk() {
  // Last item first: a folder's contents go before the folder. No error
  // policy here: the first error ends the run.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    CheckCancel();
    StartItem(it->name, it->size);
    DeleteItem(*it);
    FinishItem(Gui::ItemStatus::Finished);
  }
}

void DeleteFsWorkingThread::DeleteItem(const EntryInfo& item) {
  const std::string path = JoinDiskPath(diskBase_, item.name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw SystemErrorWith(errno, RecursiveError::SourceNotFound);
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(path.c_str()) != 0) throw SystemErrorWith(errno, RecursiveError::CannotRemove);
    return;
  }
  // A link goes by itself; what it points to is never wiped or removed.
  if (wipe_ && S_ISREG(st.st_mode)) {
    BusyScope busy(*this);
    if (block_.IsEmpty()) block_ = RandomBlock();
    WipeFile(path, block_,
             [](int fd, const void* data, size_t size) { return ::write(fd, data, size); });
  } else if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 &&
             chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    throw SystemError(errno);
  }
  if (unlink(path.c_str()) != 0) throw SystemError(errno);
}

}  // namespace SafeArchive
