// The watcher of one working copy: notices that an application saved the
// copy, waits until the application lets go of it, and stores the new content
// into the archive in place of the old.
//
// What "saved" means here: the copy's identity and times (inode, size,
// modification and change time to the nanosecond) differ from those recorded
// when the copy was made or last written back. An editor that writes a new
// file and renames it over the copy changes the inode; one that rewrites in
// place changes the times. Creating other files in the folder wakes the
// watcher but writes nothing back; a deleted copy writes nothing back.
//
// The loop, after an inotify event on the working folder: take the cache's
// locking lock (a write-back never runs while the archive is being locked),
// wait firstWaitMs, then check every retryMs, at most `attempts` times in all,
// that no other process has the copy open for writing; store it when it
// changed; drain the events and wait again. A copy held open through all the
// attempts is retried at the next event (its closing is one).
//
// Stopping: an interruption of the thread (Mt::Thread::Interrupt) ends a wait
// for an event at once; in the sleeps between attempts it is ignored, so a
// write-back under way completes first.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "durev/Impl.h"
#include "durev/Mt.h"
#include "safearchive/FileArchive.h"

class Error;

namespace SafeArchive {

// The identity and times of a disk file, standing in for an archive attribute.
struct CopyState {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified = 0, changed = 0;  // ns
  friend bool operator==(const CopyState&, const CopyState&) = default;
};
CopyState ReadCopyState(const std::string& path);

class WatchingThread final : public Object::Impl<WatchingThread, Mt::Runnable> {
 public:
  // What the watcher needs of its cache.
  struct Host {
    virtual std::recursive_mutex& LockingLock() = 0;
    virtual FacePtr<FileArchive> FindArchive(const BaseString& archivePath) = 0;
    // A write-back failed: tell the user.
    virtual void ShowWriteBackError(const Error& e) = 0;

   protected:
    ~Host() = default;
  };
  struct Timing {
    uint32_t firstWaitMs = 3000;
    uint32_t retryMs = 300;
    uint32_t attempts = 21;
  };

  // hostObject keeps host alive while the thread runs. innerFolder is the
  // archive folder the file lives in; the copy is workingFolder/fileName.
  WatchingThread(FacePtr<BaseFace> hostObject, Host& host, BaseString archivePath,
                 BaseString innerFolder, std::string workingFolder, std::string fileName,
                 Timing timing);
  ~WatchingThread() override;

  void Started(const FacePtr<Mt::Thread>& thread) override;
  // Prepares first when the owner did not.
  void Run() override;

  // Records the copy's state as written back and starts watching its folder.
  // The owner calls it before it starts the thread and hands the copy out, so
  // that no save can come before the watch. Raises
  // "archivens-filearchivecache-attrs" (the copy cannot be read) or
  // "archivens-filearchivecache-createwatcher" (tag "cache").
  void Prepare();

 private:
  void WaitUntilFree(bool& free);
  void WriteBack(const CopyState& now);
  void DrainEvents();

  FacePtr<BaseFace> hostObject_;
  Host& host_;
  const BaseString archivePath_;
  const BaseString innerFolder_;
  const std::string workingFolder_;
  const std::string copyPath_;
  const Timing timing_;
  int inotify_ = -1;
  CopyState recorded_;
};

}  // namespace SafeArchive
