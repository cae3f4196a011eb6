// The archive cache over real archives, with a key holder in memory and the
// dialogs answered from a script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "durev/Event.h"
#include "durev/Object.h"
#include "durev/ObjectManager.h"
#include "gui/OperationDialogs.h"
#include "safearchive/FileArchiveCacheImpl.h"
#include "safearchive/UserDataHolder.h"
#include "tests/safearchive/ArchiveTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"

namespace {

using namespace SafeArchiveTest;
using SafeArchive::FileArchiveCacheImpl;
using TestSupport::Eventually;

// Takes the characters as bytes, without a terminator.
Binary Text(const std::string& s) { return Binary(s.data(), uint32_t(s.size())); }
// The inverse of Text: the bytes as characters.
std::string AsString(const Binary& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// The identity store stand-in: one record, or a user who is not verified.
class MemoryHolder final : public Object::Impl<MemoryHolder, Tolmarine::UserDataHolder> {
 public:
  // While refuse is set, nothing is stored and stores does not change. Otherwise each store is
  // counted, so a test can tell whether the cache wrote a new record.
  bool StoreUserData(const Binary& record) override {
    if (refuse) return false;
    ++stores;
    this->record = record;
    return true;
  }
  // An empty record is returned while refusing; the test of a user who is not verified expects no
  // archive in that case.
  Binary LoadUserData() override { return refuse ? Binary() : record; }
  Binary record;
  bool refuse = false;
  int stores = 0;
};

// Records each event as its topic, followed by a space and the action property when there is one,
// for example "cache/content-changed open". The mutex guards seen against concurrent OnEvent
// calls.
class Recorder final : public Object::Impl<Recorder, Event::Observer> {
 public:
  void OnEvent(const BaseString& topic, const PropertyMap& p) override {
    std::lock_guard lock(mutex);
    auto action = p.find(u"action");
    seen.push_back(topic.ToUtf8() + (action == p.end() ? "" : " " + action->second.GetString().ToUtf8()));
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

class Cache : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ exists before runtime_ is derived from it, and
  // before env_ points XDG_RUNTIME_DIR at it. The runtime folder gets mode 0700.
  Cache() : runtime_(dir_ / "run"), env_("XDG_RUNTIME_DIR", runtime_) {
    ::mkdir(runtime_.c_str(), 0700);
    // The cached keys are static, so they are cleared here to keep one test's keys out of the next
    // test.
    FileArchiveCacheImpl::ClearCachedKeys();
    holder_ = MakeObject<MemoryHolder>();
    dialogs_ = Object::CreateObject(u"CID_Gui::NonInteractiveOperationDialogs", nullptr);
    cache_ = MakeObject<FileArchiveCacheImpl>();
    cache_->SetHolder(AsBase(holder_));
    cache_->SetDialogs(dialogs_);
    cache_->SetWatchTiming({20, 10, 21});
  }
  // Locks whatever the cache still holds, so no archive or working copy outlives the test's
  // temporary folder.
  ~Cache() override { cache_->LockAll(0, true, false); }

  FacePtr<SafeArchive::FileArchive> Create(const std::string& name) {
    // Creates the archive through the cache with AES-256 and an empty password. In these tests,
    // the first creation stores one record in the holder.
    return cache_->OpenArchive(Wide(dir_ / name), true, u"", {SafeArchive::CipherAes, 256}, false);
  }
  Gui::ScriptedDialogs& Script() { return *dialogs_.Cast<Gui::ScriptedDialogs>(); }
  std::vector<std::string> Transcript() { return Script().GetTranscript(); }

  TempDir dir_;
  std::string runtime_;
  TestSupport::ScopedEnv env_;
  FacePtr<MemoryHolder> holder_;
  FacePtr<BaseFace> dialogs_;
  FacePtr<FileArchiveCacheImpl> cache_;
  // A non-null starting value: a test that expects OpenArchive to return null can tell a null
  // result from an assignment that never happened. Building it also fails early if the file
  // archive class is missing.
  FacePtr<SafeArchive::FileArchive> archive_sentinel_ = SafeArchiveTest::NewArchive();
};

TEST_F(Cache, OpensWithTheUsersOwnKeyAndKeepsOneArchivePerFile) {
  auto made = Create("a.sa");
  ASSERT_TRUE(made);
  EXPECT_EQ(holder_->stores, 1);
  made->CreateDirectory(u"docs", false);
  // After locking, the cache no longer lists the archive.
  cache_->LockArchive(Wide(dir_ / "a.sa"), 0, false);
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "a.sa")));

  // Another spelling of the same path reaches the same open archive.
  auto opened = cache_->OpenArchive(Wide(dir_ / "run/../a.sa"), false, u"", {}, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->IsDirectory(u"docs"));
  // The lookup by the plain path and by the spelling with ".." give the same object, and so does a
  // second open.
  EXPECT_EQ(cache_->FindArchive(Wide(dir_ / "a.sa")).get(), opened.get());
  EXPECT_EQ(cache_->OpenArchive(Wide(dir_ / "a.sa"), false, u"", {}, false).get(), opened.get());
}

TEST_F(Cache, CreatingAnotherArchiveKeepsTheUsersKeyPair) {
  Create("a.sa");
  // Kept to check that creating a second archive leaves the user's record unchanged.
  const Binary record = holder_->record;
  cache_->LockAll(0, false, false);  // also forgets the cached keys
  ASSERT_TRUE(Create("b.sa"));
  // Still one store: the existing key pair is reused, not generated again.
  EXPECT_EQ(holder_->stores, 1);
  EXPECT_TRUE(holder_->record == record);
  cache_->LockAll(0, false, false);
  EXPECT_TRUE(cache_->OpenArchive(Wide(dir_ / "a.sa"), false, u"", {}, false));
}

TEST_F(Cache, AUserWhoIsNotVerifiedGetsNoArchive) {
  Create("a.sa");
  cache_->LockAll(0, false, false);
  holder_->refuse = true;
  // The refused open must leave nothing open behind it.
  EXPECT_FALSE(cache_->OpenArchive(Wide(dir_ / "a.sa"), false, u"", {}, false));
  EXPECT_FALSE(cache_->HasOpenItems(false));
}

TEST_F(Cache, TheBackupPasswordIsAskedWhenTheKeyDoesNotOpenTheArchive) {
  // An archive of somebody else's with a backup password.
  CreateArchive(dir_ / "other.sa", u"pw")->Close();
  Create("mine.sa");  // gives this user a key pair

  // Answers and passwords are used in order: the first password is wrong and the second opens the
  // archive. The transcript records each dialog shown.
  Script().QueueAnswer(Gui::AuthAnswer::UsePassword);
  Script().QueuePassword(u"wrong");
  Script().QueueAnswer(Gui::AuthAnswer::UsePassword);
  Script().QueuePassword(u"pw");
  auto opened = cache_->OpenArchive(Wide(dir_ / "other.sa"), false, u"", {}, true);
  ASSERT_TRUE(opened);
  const auto t = Transcript();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "msgbox Unlocking | The backup password you entered is wrong. | 16");
  EXPECT_EQ(t[1], "authenticate? " + dir_ / "other.sa" + " password");

  // After locking, a Cancel answer makes the open fail with the Cancelled code and leaves the
  // archive closed.
  cache_->LockArchive(Wide(dir_ / "other.sa"), 0, false);
  Script().QueueAnswer(Gui::AuthAnswer::Cancel);
  try {
    cache_->OpenArchive(Wide(dir_ / "other.sa"), false, u"", {}, true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  }
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "other.sa")));
}

TEST_F(Cache, APersonalArchiveThatDoesNotOpenMayBeDeleted) {
  // The odd file name is what the cache takes as the personal archive here; it is created with a
  // password instead of this user's key.
  CreateArchive(dir_ / "my-zrqmsa.swp", u"pw")->Close();  // not made with this user's key
  Create("mine.sa");
  // The Yes answer accepts deleting the file. The open still ends as cancelled, and the file is
  // gone.
  Script().QueueAnswer(Gui::Button::Yes);
  try {
    cache_->OpenArchive(Wide(dir_ / "my-zrqmsa.swp"), false, u"", {}, true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  }
  EXPECT_FALSE(DiskFileExists(dir_ / "my-zrqmsa.swp"));
  const auto t = Transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].rfind("msgbox Unlocking | The backup password you have entered is wrong. Do you", 0),
            0u)
      << t[0];
}

// Dialogs whose authentication question waits until its thread is stopped.
class WaitingDialogs final
    : public Object::Impl<WaitingDialogs, Gui::CommonDialogs, Gui::AuthenticationDialog> {
 public:
  void ShowError(const Error&, uint64_t) override {}
  int32_t MessageBox(uint64_t, const BaseString&, const BaseString&, uint32_t) override {
    return Gui::Button::Ok;
  }
  int32_t GeneralMessageBox(uint64_t, const BaseString&, const BaseString&, uint32_t,
                            const std::vector<BaseString>&, uint32_t, uint32_t, const BaseString&,
                            bool&) override {
    return 0;
  }
  // Sets asking before sleeping, so the test knows the open has reached the question. The sleep
  // lasts far longer than the test waits, so only an interruption ends it in time.
  uint32_t Ask(uint64_t, const BaseString&, bool, BaseString&) override {
    asking = true;
    Mt::Sleep(60000);  // an interruption ends it with 0xE7210003
    return Gui::AuthAnswer::Cancel;
  }
  std::atomic<bool> asking{false};
};

TEST_F(Cache, LockAllCancelsAnOpenThatWaitsForTheUser) {
  CreateArchive(dir_ / "other.sa", u"pw")->Close();
  Create("mine.sa");
  auto waiting = MakeObject<WaitingDialogs>();
  cache_->SetDialogs(AsBase(waiting));
  // Starts non-null, so EXPECT_FALSE below shows that OpenArchive really returned null.
  FacePtr<SafeArchive::FileArchive> result = archive_sentinel_;
  bool stillInterrupted = true;
  std::thread opener([&] {
    result = cache_->OpenArchive(Wide(dir_ / "other.sa"), false, u"", {}, true);
    // The stop ended the open only: the thread waits again as before.
    stillInterrupted =
        Object::Create<Mt::CurrentThread>(u"CID_Mt::CurrentThreadImpl")->ClearInterruption();
  });
  // Waits until Ask is running, so LockAll meets an open that is in progress.
  ASSERT_TRUE(Eventually([&] { return waiting->asking.load(); }));
  cache_->LockAll(0, true, false);
  opener.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(stillInterrupted);
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "other.sa")));
}

TEST_F(Cache, AWorkingCopyIsMadeOnceWatchedAndWrittenBack) {
  auto archive = Create("a.sa");
  archive->CreateDirectory(u"docs", false);
  WriteDiskFile(dir_ / "note.txt", Text("plain text"));
  archive->StoreFile(Wide(dir_ / "note.txt"), u"docs", false);

  const BaseString copy = cache_->GetWorkingCopy(Wide(dir_ / "a.sa"), u"docs\\note.txt");
  // A second request returns the same path, so the copy is made only once.
  EXPECT_EQ(cache_->GetWorkingCopy(Wide(dir_ / "a.sa"), u"docs\\note.txt"), copy);
  const std::string path = copy.ToUtf8();
  // The copy lives in a folder under the runtime folder.
  EXPECT_EQ(path.rfind(runtime_ + "/uea00000/", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(::stat((runtime_ + "/uea00000").c_str(), &st), 0);
  // Only the owner may use that folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(AsString(ReadDiskFile(path)), "plain text");
  EXPECT_TRUE(cache_->HasOpenItems(true));

  WriteDiskFile(path, Text("edited"));
  ::mkdir((dir_ / "out").c_str(), 0700);
  // The write-back happens in the background, so the test keeps extracting until the edited text
  // appears.
  EXPECT_TRUE(Eventually([&] {
    archive->ExtractFile(u"docs\\note.txt", Wide(dir_ / "out"), true);
    return AsString(ReadDiskFile(dir_ / "out/note.txt")) == "edited";
  }));
}

TEST_F(Cache, LockingOverwritesTheCopyBeforeItIsDeleted) {
  auto archive = Create("a.sa");
  WriteDiskFile(dir_ / "note.txt", Text(std::string(10000, 's')));
  archive->StoreFile(Wide(dir_ / "note.txt"), u"", false);
  const std::string copy = cache_->GetWorkingCopy(Wide(dir_ / "a.sa"), u"note.txt").ToUtf8();
  // A second name of the same file shows what was written into it.
  const std::string link = runtime_ + "/witness";
  ASSERT_EQ(::link(copy.c_str(), link.c_str()), 0);

  cache_->LockArchive(Wide(dir_ / "a.sa"), 0, false);
  EXPECT_FALSE(DiskFileExists(copy));
  // The copies' folder is removed along with the copy.
  EXPECT_NE(::access((runtime_ + "/uea00000").c_str(), F_OK), 0);
  const std::string left = AsString(ReadDiskFile(link));
  // The hard link still sees a file of the same length, but with no run of 64 's' bytes: the
  // content was overwritten in place before the copy's name was removed.
  EXPECT_EQ(left.size(), 10000u);
  EXPECT_EQ(left.find(std::string(64, 's')), std::string::npos);
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "a.sa")));
  EXPECT_FALSE(cache_->HasOpenItems(false));
  // Locking what is not open does nothing.
  cache_->LockArchive(Wide(dir_ / "a.sa"), 0, false);
}

TEST_F(Cache, ACopyOpenInAnotherProcessBlocksTheLockUnlessForced) {
  auto archive = Create("a.sa");
  WriteDiskFile(dir_ / "note.txt", Text("x"));
  archive->StoreFile(Wide(dir_ / "note.txt"), u"", false);
  const std::string copy = cache_->GetWorkingCopy(Wide(dir_ / "a.sa"), u"note.txt").ToUtf8();
  int ready[2];
  // The pipe makes the parent wait until the child holds the copy open before it tries the lock.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(copy.c_str(), O_RDONLY);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
    ::pause();
    // _exit, not exit, so the child skips the exit handlers it inherited from the parent.
    _exit(fd >= 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  try {
    // Without force, the copy open in the other process makes the lock fail as cancelled, and the
    // archive and copy stay.
    cache_->LockArchive(Wide(dir_ / "a.sa"), 0, false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Cancelled);
  }
  EXPECT_TRUE(cache_->FindArchive(Wide(dir_ / "a.sa")));
  EXPECT_TRUE(DiskFileExists(copy));
  const auto t = Transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().rfind("msgbox Locking of archive | The copy of the file note.txt must be removed", 0), 0u)
      << t.back();

  // With force true, the archive is locked and the copy removed even though the other process
  // still has it open.
  cache_->LockArchive(Wide(dir_ / "a.sa"), 0, true);
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "a.sa")));
  EXPECT_FALSE(DiskFileExists(copy));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(Cache, LockAllCanKeepThePersonalArchive) {
  Create("a.sa");
  Create("zrqmsa.swp");
  EXPECT_TRUE(cache_->HasOpenItems(true));
  // The last argument keeps the personal archive open while the other archive is locked.
  cache_->LockAll(0, false, true);
  EXPECT_FALSE(cache_->FindArchive(Wide(dir_ / "a.sa")));
  EXPECT_TRUE(cache_->FindArchive(Wide(dir_ / "zrqmsa.swp")));
  // HasOpenItems(true) leaves out the kept personal archive, while HasOpenItems(false) counts it.
  EXPECT_FALSE(cache_->HasOpenItems(true));
  EXPECT_TRUE(cache_->HasOpenItems(false));
}

TEST_F(Cache, OpeningAndLockingAreAnnounced) {
  auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager");
  // The source is looked up by name, so the test subscribes to the same source the cache announces
  // on, for topics starting with "cache/".
  auto source = manager->CreateNamedObject(Value(u"SafeArchive::CacheEvents"), u"CID_Event::Source",
                                           Event::Source::IID)
                    .Cast<Event::Source>();
  auto recorder = MakeObject<Recorder>();
  source->Subscribe(recorder, u"cache/", false);
  Create("a.sa");
  cache_->LockArchive(Wide(dir_ / "a.sa"), 0, false);
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"cache/content-changed open",
                                                       "cache/clear-clipboard",
                                                       "cache/content-changed lock"}));
}

TEST(CacheFactory, OneCachePerProcess) {
  auto a = Object::Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
  auto b = Object::Create<SafeArchive::FileArchiveCache>(SafeArchive::kFileArchiveCacheClsid);
  ASSERT_TRUE(a);
  // Both creations return the same object.
  EXPECT_EQ(a.get(), b.get());
}

}  // namespace
