// The watcher of a working copy, over a real archive, with short waits: each
// way an editor saves is written back exactly once, and what is no save is
// not written back at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "durev/Object.h"
#include "safearchive/WatchingThread.h"
#include "tests/safearchive/ArchiveTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace SafeArchiveTest;
using SafeArchive::WatchingThread;
using TestSupport::Eventually;
using TestSupport::StaysFalse;

Binary Text(const std::string& s) { return Binary(s.data(), uint32_t(s.size())); }

std::string AsString(const Binary& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// A cache stand-in: the archive, and how often a write-back looked it up.
class Host final : public Object::Impl<Host, BaseFace>, public WatchingThread::Host {
 public:
  explicit Host(FacePtr<SafeArchive::FileArchive> archive) : archive_(std::move(archive)) {}
  std::recursive_mutex& LockingLock() override { return lock_; }
  // Every lookup is counted as one write-back. The tests read that count to tell a single
  // write-back from repeated ones.
  FacePtr<SafeArchive::FileArchive> FindArchive(const BaseString&) override {
    ++writeBacks;
    return archive_;
  }
  // Errors are counted and not shown, so a test can wait for the first failure report.
  void ShowWriteBackError(const Error&) override { ++errors; }
  std::atomic<int> writeBacks{0};
  std::atomic<int> errors{0};

 private:
  std::recursive_mutex lock_;
  FacePtr<SafeArchive::FileArchive> archive_;
};

class Watching : public ::testing::Test {
 protected:
  // The archive holds docs/seed.txt with the content "first", and the working copy is extracted
  // into work/. The watcher is started only after the copy exists.
  void SetUp() override {
    archive_ = CreateArchive(dir_ / "a.sa");
    archive_->CreateDirectory(u"docs", false);
    WriteDiskFile(dir_ / "seed.txt", Text("first"));
    archive_->StoreFile(Wide(dir_ / "seed.txt"), u"docs", false);
    ASSERT_EQ(::mkdir((dir_ / "work").c_str(), 0700), 0);
    archive_->ExtractFile(u"docs\\seed.txt", Wide(dir_ / "work"), false);
    host_ = MakeObject<Host>(archive_);
    auto watcher = MakeObject<WatchingThread>(AsBase(host_), *host_, u"a.sa", u"docs",
                                             dir_ / "work", "seed.txt",
                                             WatchingThread::Timing{20, 10, 21});
    // Prepare is called on this thread before the watcher is handed to Start.
    watcher->Prepare();
    thread_ = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->Start(watcher);
  }
  void TearDown() override {
    // Interrupt must end the watcher thread. Otherwise the fixture would tear down the archive and
    // folder while the thread still uses them.
    thread_->Interrupt();
    EXPECT_TRUE(Eventually([&] { return thread_->HasEnded(); }));
  }

  std::string Copy() const { return dir_ / "work/seed.txt"; }
  // The stored file is extracted with overwrite set, so every poll sees the archive's current
  // content. The out folder must already exist.
  std::string Stored() {
    archive_->ExtractFile(u"docs\\seed.txt", Wide(dir_ / "out"), true);
    return AsString(ReadDiskFile(dir_ / "out/seed.txt"));
  }
  // Waits until the archive holds content, then that no further write-back comes.
  void ExpectStoredOnce(const std::string& content) {
    ::mkdir((dir_ / "out").c_str(), 0700);
    // First this waits for a write-back that carries the expected content. Then, for 500 ms, it
    // checks that no second write-back follows.
    EXPECT_TRUE(Eventually([&] { return host_->writeBacks >= 1 && Stored() == content; }));
    EXPECT_TRUE(StaysFalse([&] { return host_->writeBacks > 1; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(host_->writeBacks, 1);
    EXPECT_EQ(host_->errors, 0);
  }

  TempDir dir_;
  FacePtr<SafeArchive::FileArchive> archive_;
  FacePtr<Host> host_;
  FacePtr<Mt::Thread> thread_;
};

TEST_F(Watching, RewritingInPlaceIsWrittenBackOnce) {
  // The copy is truncated and rewritten through the same file, so the file keeps its identity.
  const int fd = ::open(Copy().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "second save", 11), 11);
  ::close(fd);
  ExpectStoredOnce("second save");
}

TEST_F(Watching, ANewFileRenamedOverTheCopyIsWrittenBackOnce) {
  // The way vim saves by default: a new file beside it, then a rename.
  WriteDiskFile(dir_ / "work/.seed.txt.swp", Text("swap"));
  WriteDiskFile(dir_ / "work/seed.txt.new", Text("renamed save"));
  // The rename puts a different file in place of the copy that was being watched. The swap file
  // beside it must not count as a save.
  ASSERT_EQ(std::rename((dir_ / "work/seed.txt.new").c_str(), Copy().c_str()), 0);
  ::unlink((dir_ / "work/.seed.txt.swp").c_str());
  ExpectStoredOnce("renamed save");
}

TEST_F(Watching, ACopyHeldOpenWhileSavingIsWrittenBackOnceItsLastSaveIsDone) {
  // The child holds the copy open across the whole 600 ms pause. Only the final content may be
  // written back, and only once. _exit skips the test framework's exit handlers in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(Copy().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) _exit(1);
    if (::write(fd, "draft", 5) != 5) _exit(2);
    ::usleep(600 * 1000);  // longer than all the watcher's attempts
    if (::pwrite(fd, "final", 5, 0) != 5) _exit(3);
    ::close(fd);
    _exit(0);
  }
  int status = 0;
  // The parent waits until the child has finished, so the last write is on disk before the check
  // begins.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectStoredOnce("final");
}

TEST_F(Watching, WhatIsNoSaveIsNotWrittenBack) {
  // Neither an unrelated file in the folder nor deleting the copy may trigger a write-back. The
  // archive must still hold "first".
  WriteDiskFile(dir_ / "work/other.txt", Text("unrelated"));
  EXPECT_TRUE(StaysFalse([&] { return host_->writeBacks > 0; }, std::chrono::milliseconds(400)));
  ASSERT_EQ(::unlink(Copy().c_str()), 0);
  EXPECT_TRUE(StaysFalse([&] { return host_->writeBacks > 0; }, std::chrono::milliseconds(400)));
  ::mkdir((dir_ / "out").c_str(), 0700);
  EXPECT_EQ(Stored(), "first");
}

TEST_F(Watching, AFailedWriteBackIsReportedAndRetriedAtTheNextSave) {
  // The archive is closed before the save, so the write-back fails and is reported once through
  // ShowWriteBackError.
  archive_->Close();
  const int fd = ::open(Copy().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "+1", 2), 2);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return host_->errors == 1; }));
  archive_->Open(Wide(dir_ / "a.sa"), {}, u"secret", false, {});
  // After the archive is reopened, the next save is written back. The earlier failure did not stop
  // the watcher.
  WriteDiskFile(Copy(), Text("after reopening"));
  ::mkdir((dir_ / "out").c_str(), 0700);
  EXPECT_TRUE(Eventually([&] { return Stored() == "after reopening"; }));
}

TEST(WatchingStop, AStopEndsAWaitingWatcherAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
  WriteDiskFile(dir / "work/f", Text("x"));
  // No archive is given and Timing uses its defaults. The watcher is interrupted while it is still
  // waiting and must end within two seconds.
  auto host = MakeObject<Host>(FacePtr<SafeArchive::FileArchive>());
  auto watcher = MakeObject<WatchingThread>(AsBase(host), *host, u"a.sa", u"", dir / "work", "f",
                                           WatchingThread::Timing{});
  auto thread = Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->Start(watcher);
  thread->Interrupt();
  EXPECT_TRUE(Eventually([&] { return thread->HasEnded(); }, std::chrono::milliseconds(2000)));
}

}  // namespace
