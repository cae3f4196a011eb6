#include "transport/Call.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "durev/Object.h"
#include "transport/Errors.h"

namespace Win32::RpNp2 {

namespace {

FacePtr<::Win32::Mutex> OpenCallMutex(const BaseString& connectionName, uint32_t callId,
                                      bool takeOwnership, bool* owned) {
  auto creator = Object::Create<::Win32::Mutex::Creator>(u"CID_Win32::Mutex_Creator");
  return creator->Create(CallMutexName(connectionName, callId), false, takeOwnership, nullptr,
                         owned);
}

}  // namespace

BaseString ConnectionName(const BaseString& connectionBase, uint32_t connectionNumber) {
  char number[16];
  std::snprintf(number, sizeof number, ":%u", unsigned(connectionNumber));
  return connectionBase + Wide(number);
}

BaseString CallMutexPattern(const BaseString& connectionName) {
  return BaseString(u"Global\\rudiv-rpnp7-") + connectionName + BaseString(u"-%d");
}

BaseString CallMutexName(const BaseString& connectionName, uint32_t callId) {
  char id[16];
  std::snprintf(id, sizeof id, "-%d", static_cast<int32_t>(callId));
  return BaseString(u"Global\\rudiv-rpnp7-") + connectionName + Wide(id);
}

// One locked file per thread and connection, named apart from every call.
struct Transact::ThreadLock {
  std::string folder;  // the runtime folder it lies in
  std::string path;
  int fd = -1;
  bool released = false;

  ~ThreadLock() {
    if (fd < 0) return;
    ::unlink(path.c_str());
    ::flock(fd, LOCK_UN);  // explicitly: a forked child may share the descriptor
    ::close(fd);
  }
  // Lets every watcher of this thread's calls acquire the lock.
  void Release() {
    if (released) return;
    released = true;
    ::unlink(path.c_str());
    ::flock(fd, LOCK_UN);
  }
};

namespace {

constexpr size_t kMaxThreadLocks = 16;

// The calling thread's lock of the connection: the one it keeps, without a
// look at the disk (a call's link finds out when its file has gone), or a new
// one when it has none, let go of it, or asks for a `fresh` one. The runtime
// folder is checked when a lock is made. Kept per thread identifier (a forked
// child is another thread) and runtime folder variable.
std::shared_ptr<Transact::ThreadLock> ThreadLockOf(const BaseString& connectionName, bool fresh) {
  thread_local std::map<std::string, std::shared_ptr<Transact::ThreadLock>> locks;
  char thread[32];
  std::snprintf(thread, sizeof thread, "-thread%ld", long(::gettid()));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string key =
      Narrow(connectionName) + thread + '\n' + (runtime != nullptr ? runtime : "");
  auto it = locks.find(key);
  if (it != locks.end() && !it->second->released && !fresh) return it->second;
  if (it != locks.end()) {
    it->second->Release();
    locks.erase(it);
  }
  if (locks.size() >= kMaxThreadLocks) locks.erase(locks.begin());
  auto lock = std::make_shared<Transact::ThreadLock>();
  lock->folder = Mt::RuntimeFolder();
  lock->path = lock->folder + "/" +
               ::Win32::MutexFileName(BaseString(u"Global\\rudiv-rpnp7-") + connectionName +
                                      Wide(thread));
  ::unlink(lock->path.c_str());  // left by a thread of a process that died
  lock->fd = ::open(lock->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd < 0 || ::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  locks[key] = lock;
  return lock;
}

}  // namespace

Transact::Transact(const BaseString& connectionName, uint32_t callId) {
  const BaseString name = CallMutexName(connectionName, callId);
  // The thread's lock as it keeps it; when the link finds its file (or the
  // whole folder) removed behind our back, a fresh one.
  for (const bool fresh : {false, true}) {
    std::shared_ptr<ThreadLock> lock = ThreadLockOf(connectionName, fresh);
    if (!lock) break;
    const std::string path = lock->folder + "/" + ::Win32::MutexFileName(name);
    if (::link(lock->path.c_str(), path.c_str()) == 0) {
      path_ = path;
      lock_ = std::move(lock);
      return;
    }
    if (errno != ENOENT) break;
  }
  bool owned = false;
  mutex_ = OpenCallMutex(connectionName, callId, true, &owned);
  if (!owned) RaiseRpNp2("call-busy(%s)", Narrow(name).c_str());
  path_ = mutex_->GetPath();
}

Transact::~Transact() {
  ::unlink(path_.c_str());
  if (mutex_) mutex_->ReleaseMutex();
  if (lock_ && !completed_) lock_->Release();
}

CallWatch::CallWatch(const BaseString& connectionName, uint32_t callId)
    : mutex_(OpenCallMutex(connectionName, callId, false, nullptr)) {}

CallWatch::~CallWatch() {
  // Owning it means the caller is done with the name: a file is still there
  // only when the caller died, or when this watch made a fresh one.
  if (mutex_->IsOwned()) ::unlink(mutex_->GetPath().c_str());
}

bool CallWatch::CallerGone() { return mutex_->IsOwned() || mutex_->TryAcquire(); }

bool CallWatch::WaitCallerGone(uint32_t timeoutMs) {
  return mutex_->IsOwned() || mutex_->Wait(timeoutMs);
}

}  // namespace Win32::RpNp2
