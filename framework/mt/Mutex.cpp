// Named mutexes as flock'ed lock files in the per-user runtime folder. The
// kernel drops a flock when its last descriptor closes, so a holder process
// that dies releases the mutex: that abandoned mutex is simply acquired by the
// next waiter. Lock files are never removed: removing one while another process
// waits on it would let a third process lock a fresh file of the same name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "durev/Bytes.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "framework/mt/ThreadState.h"

namespace Mt {

std::string RuntimeFolderPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/rudiv";
  return "/tmp/rudiv-" + std::to_string(geteuid());
}

std::string RuntimeFolder() {
  const std::string dir = RuntimeFolderPath();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error::Internal("shared", ErrorCode::Internal, "mt-rtdir(%s)", dir.c_str());
  }
  // A folder someone else made (a shared /tmp) or left open must not be used.
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    throw Error::Internal("shared", ErrorCode::Internal, "mt-rtdir(%s)", dir.c_str());
  }
  return dir;
}

namespace {

// The file name of a mutex: its UTF-8 name with everything but letters, digits,
// '-', '_' and inner '.' written as %XX, then ".lock". Long names keep a prefix
// and a hash of the whole name.
std::string FileNameOf(const BaseString& name) {
  std::u16string_view n = name;
  for (std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
    if (n.substr(0, prefix.size()) == prefix) {
      n.remove_prefix(prefix.size());
      break;
    }
  }
  const std::string utf8 = Narrow(n);
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i != 0);
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      Bytes::AppendHex(out, &c, 1, Bytes::HexCase::Upper);
    }
  }
  if (out.empty()) out = "%00";
  if (out.size() > 200) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", GetSimpleStringHash(BaseString(n).c_str()));
    out = out.substr(0, 180) + "~" + hash;
  }
  return out + ".lock";
}

class MutexImpl final : public Object::Impl<MutexImpl, ::Win32::Mutex> {
 public:
  explicit MutexImpl(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      throw Error::Internal("shared", ErrorCode::Internal, "mt-mutex-open(%s,%d)", path_.c_str(),
                            errno);
    }
    struct stat st{};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd_);
      throw Error::Internal("shared", ErrorCode::Internal, "mt-mutex-open(%s,%d)", path_.c_str(),
                            EPERM);
    }
  }
  ~MutexImpl() override { close(fd_); }  // closing drops the lock

  bool Wait(uint32_t timeoutMs) override { return WaitForBlocker(*this, timeoutMs); }
  PollInfo GetPollInfo() noexcept override { return {}; }  // flock has nothing to poll
  bool TryAcquire() override {
    std::lock_guard lock(mutex_);
    if (owned_ > 0) {
      ++owned_;
      return true;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    owned_ = 1;
    return true;
  }
  bool ReleaseMutex() override {
    std::lock_guard lock(mutex_);
    if (owned_ == 0) return false;
    if (--owned_ == 0) flock(fd_, LOCK_UN);
    return true;
  }
  bool IsOwned() noexcept override {
    std::lock_guard lock(mutex_);
    return owned_ > 0;
  }
  std::string GetPath() override { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
  uint32_t owned_ = 0;
};

class MutexCreatorImpl final : public Object::Impl<MutexCreatorImpl, ::Win32::Mutex::Creator> {
 public:
  FacePtr<::Win32::Mutex> Create(const BaseString& name, bool, bool takeOwnership, const void*,
                               bool* createdAndOwned) override {
    if (createdAndOwned) *createdAndOwned = false;
    FacePtr<MutexImpl> m = MakeObject<MutexImpl>(RuntimeFolder() + "/" + FileNameOf(name));
    if (takeOwnership && m->TryAcquire() && createdAndOwned) *createdAndOwned = true;
    return m;
  }
};

Module::FactoryRegistration g_reg{
    {u"CID_Win32::Mutex_Creator", &Object::CreatorOf<MutexCreatorImpl>}};

}  // namespace
}  // namespace Mt

namespace Win32 {
std::string MutexFilePath(const BaseString& name) {
  return Mt::RuntimeFolder() + "/" + Mt::FileNameOf(name);
}

std::string MutexFileName(const BaseString& name) { return Mt::FileNameOf(name); }
}  // namespace Win32
