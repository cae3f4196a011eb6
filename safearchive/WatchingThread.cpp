/*
 * Keeps an archive in step with one working copy: Prepare records the copy's stat state as the
 * baseline and watches its folder with inotify, and Run wakes on each event. Under the host's
 * lock, Run waits for the copy to be free, stores it when its state differs from the baseline,
 * then drains the queued events. WriteBack advances the baseline only after a successful store.
 */
#include "safearchive/WatchingThread.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "durev/Error.h"
#include "durev/Object.h"
#include "safearchive/OpenFiles.h"

namespace SafeArchive {

namespace {

[[noreturn]] void RaiseCache(const char* textCode) {
  throw Error::Internal("cache", ErrorCode::Internal, "%s", textCode);
}

}  // namespace

CopyState ReadCopyState(const std::string& path) {
  CopyState s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = uint64_t(st.st_size);
  // Nanoseconds: 12 s and 500 ns give 12000000500, so two saves within one second still differ.
  s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

WatchingThread::WatchingThread(FacePtr<BaseFace> hostObject, Host& host, BaseString archivePath,
                               BaseString innerFolder, std::string workingFolder,
                               std::string fileName, Timing timing)
    : hostObject_(std::move(hostObject)),
      host_(host),
      archivePath_(std::move(archivePath)),
      innerFolder_(std::move(innerFolder)),
      workingFolder_(std::move(workingFolder)),
      copyPath_(workingFolder_ + "/" + fileName),
      timing_(timing) {}

WatchingThread::~WatchingThread() {
  if (inotify_ >= 0) ::close(inotify_);
}

void WatchingThread::Prepare() {
  recorded_ = ReadCopyState(copyPath_);
  if (!recorded_.exists) RaiseCache("archivens-filearchivecache-attrs");
  // Made once; IN_NONBLOCK lets DrainEvents stop on an empty queue.
  if (inotify_ < 0) inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The folder is watched, not the file, because a rename over the copy replaces the inode that a
  // file watch follows.
  if (inotify_ < 0 ||
      ::inotify_add_watch(inotify_, workingFolder_.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                              IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    RaiseCache("archivens-filearchivecache-createwatcher");
  }
}

void WatchingThread::Started(const FacePtr<Mt::Thread>&) {}

void WatchingThread::Run() {
  if (inotify_ < 0) Prepare();
  auto events = Object::Create<Mt::Win32::EventFactory>(u"CID_Mt::Win32::EventFactory");
  FacePtr<Mt::Blocker> changed = events->Wrap(inotify_, POLLIN, false);
  try {
    for (;;) {
      changed->Wait();
      // Held through WaitUntilFree's sleeps: with the default timing, that is up to about 3000 +
      // 20 × 300 = 9000 ms per pass.
      std::lock_guard lock(host_.LockingLock());
      bool free = false;
      WaitUntilFree(free);
      const CopyState now = ReadCopyState(copyPath_);
      if (free && now.exists && now != recorded_) WriteBack(now);
      // Drops the events of this save that queued meanwhile, so one save leads to one pass.
      DrainEvents();
    }
  } catch (const Error&) {
    // Stopped (or the wait failed): end quietly; the cache wipes the copy.
  }
  hostObject_.Reset();
}

void WatchingThread::WaitUntilFree(bool& free) {
  // An interruption only cuts a sleep short here: a write-back under way
  // completes before the thread ends.
  auto sleep = [](uint32_t ms) {
    try {
      Mt::Sleep(ms);
    } catch (const Error&) {
    }
  };
  sleep(timing_.firstWaitMs);
  // attempts counts checks: 21 by default, the first right after firstWaitMs; with 0, free stays
  // false.
  for (uint32_t attempt = 0; attempt < timing_.attempts; ++attempt) {
    if (attempt > 0) sleep(timing_.retryMs);
    if (ReadCopyState(copyPath_).exists && !IsOpenElsewhere(copyPath_, OpenFor::Writing)) {
      free = true;
      return;
    }
  }
}

void WatchingThread::WriteBack(const CopyState& now) {
  try {
    FacePtr<FileArchive> archive = host_.FindArchive(archivePath_);
    if (!archive) return;  // locked meanwhile: nothing to write into
    archive->StoreFile(BaseString::FromUtf8(copyPath_), innerFolder_, true);
    // Only a successful store moves the baseline, so the copy still counts as changed after a
    // failure.
    recorded_ = now;
  } catch (const Error& e) {
    // The copy stays as it is and counts as changed: the next event retries.
    host_.ShowWriteBackError(e);
  }
}

void WatchingThread::DrainEvents() {
  char buffer[4096];
  while (::read(inotify_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace SafeArchive
