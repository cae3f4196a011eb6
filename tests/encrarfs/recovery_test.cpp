// Crashes and failing disks.
//
// Method: the test file records every write an operation makes, with its
// bytes. A crash after any number of those writes is then rebuilt by
// replaying that prefix onto the bytes from before the operation, and the
// result is opened as the next run of the program would open it. Every such
// archive must open, hold every file stored before the operation unchanged,
// show the operation either not done or done (a file being written reads back
// whole, old or new, or is absent when it was new), and pass the checker:
// each block in exactly one chain or the free list. A second test kills a
// real writer process at random moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "encrarfs/Container.h"
#include "io/PathFactory.h"
#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

using ::testing::IsEmpty;

const char kNotClosed[] = "File was not closed correctly. It cannot be read.";

// A file is in one of the states an interrupted operation may leave.
void ExpectOneOf(const FacePtr<EncryptedArchiveFs>& fs, const BaseString& path,
                 const std::vector<Binary>& contents, bool mayBeAbsent, bool mayBeUnfinished) {
  SCOPED_TRACE(Narrow(path.str()));
  if (fs->GetType(path) == EntryAbsent) {
    EXPECT_TRUE(mayBeAbsent);
    return;
  }
  try {
    const Binary data = ReadFile(fs, path);
    bool matches = false;
    for (const Binary& c : contents) matches = matches || data == c;
    EXPECT_TRUE(matches) << "unexpected content of " << data.GetSize() << " bytes";
  } catch (const Error& e) {
    EXPECT_TRUE(mayBeUnfinished && Outer(e) == kNotClosed) << Narrow(e.Format().str());
  }
}

struct CrashCase {
  const char* name;
  std::function<void(const FacePtr<EncryptedArchiveFs>&)> prepare;
  std::function<void(const FacePtr<EncryptedArchiveFs>&)> operation;
  std::function<void(const FacePtr<EncryptedArchiveFs>&)> check;
};

const Binary kSmall = Text("small file");
const Binary kOld = RandomData(4088 + 4096 * 2 + 10, 11);
const Binary kBig = RandomData(3 << 19, 3);
const Binary kStable = RandomData(100000, 1);

std::vector<CrashCase> CrashCases() {
  auto noPrepare = [](const FacePtr<EncryptedArchiveFs>&) {};
  auto prepareVictim = [](const FacePtr<EncryptedArchiveFs>& fs) { WriteFile(fs, u"victim", kOld); };
  return {
      {"StoreSmallFile", noPrepare,
       [](auto& fs) { WriteFile(fs, u"keep\\new", kSmall); },
       [](auto& fs) { ExpectOneOf(fs, u"keep\\new", {kSmall}, true, false); }},
      {"StoreFileThatGrowsTheArchive", noPrepare,
       [](auto& fs) { WriteFile(fs, u"big", kBig); },
       [](auto& fs) { ExpectOneOf(fs, u"big", {kBig}, true, false); }},
      {"OverwriteWithShorterContent", prepareVictim,
       [](auto& fs) { WriteFile(fs, u"victim", kSmall, true); },
       [](auto& fs) { ExpectOneOf(fs, u"victim", {kOld, kSmall}, false, false); }},
      {"OverwriteWithContentThatGrowsTheArchive", prepareVictim,
       [](auto& fs) { WriteFile(fs, u"victim", kBig, true); },
       [](auto& fs) { ExpectOneOf(fs, u"victim", {kOld, kBig}, false, false); }},
      {"DeleteFile", prepareVictim, [](auto& fs) { fs->DeleteFile(u"victim"); },
       [](auto& fs) { ExpectOneOf(fs, u"victim", {kOld}, true, false); }},
      {"CreateFoldersWithParents", noPrepare,
       [](auto& fs) { fs->CreateDirectory(u"x\\y\\z", true); },
       [](auto& fs) {
         if (fs->GetType(u"x\\y\\z") != EntryAbsent) {
           EXPECT_EQ(fs->GetType(u"x\\y"), EntryFolder);
         }
       }},
      {"DeleteTree",
       [](auto& fs) {
         fs->CreateDirectory(u"t\\sub", true);
         WriteFile(fs, u"t\\a", kOld);
         WriteFile(fs, u"t\\sub\\b", kSmall);
       },
       [](auto& fs) { fs->DeleteDirectory(u"t", true); },
       [](auto& fs) {
         ExpectOneOf(fs, u"t\\a", {kOld}, true, false);
         ExpectOneOf(fs, u"t\\sub\\b", {kSmall}, true, false);
       }},
      {"MoveFolderToAnotherParent",
       [](auto& fs) {
         fs->CreateDirectory(u"m\\sub", true);
         fs->CreateDirectory(u"n", false);
         WriteFile(fs, u"m\\sub\\f", kOld);
       },
       [](auto& fs) { fs->Move(u"m\\sub", u"n", MoveIntoFolder); },
       [](auto& fs) {
         // Exactly one of the two places holds it.
         const bool old = fs->GetType(u"m\\sub") == EntryFolder;
         const bool moved = fs->GetType(u"n\\sub") == EntryFolder;
         EXPECT_NE(old, moved);
         EXPECT_EQ(ReadFile(fs, old ? u"m\\sub\\f" : u"n\\sub\\f"), kOld);
       }},
      {"AddToAFolderOfSeveralBlocks",
       [](auto& fs) {
         fs->CreateDirectory(u"wide", false);
         for (int i = 0; i < 70; ++i) WriteFile(fs, Wide("wide\\entry-number-" + std::to_string(i)), kSmall);
       },
       [](auto& fs) { WriteFile(fs, u"wide\\one-more", kSmall); },
       [](auto& fs) {
         EXPECT_GE(fs->ListDirectory(u"wide").size(), 70u);
         for (int i = 0; i < 70; i += 7)
           EXPECT_EQ(ReadFile(fs, Wide("wide\\entry-number-" + std::to_string(i))), kSmall);
       }},
  };
}

// The stable content every crash must leave alone.
void PrepareStable(const FacePtr<EncryptedArchiveFs>& fs) {
  fs->CreateDirectory(u"keep\\deep", true);
  WriteFile(fs, u"keep\\a", kSmall);
  WriteFile(fs, u"keep\\b", kStable);
  WriteFile(fs, u"keep\\deep\\c", kOld);
}

void CheckStable(const FacePtr<EncryptedArchiveFs>& fs) {
  EXPECT_EQ(ReadFile(fs, u"keep\\a"), kSmall);
  EXPECT_EQ(ReadFile(fs, u"keep\\b"), kStable);
  EXPECT_EQ(ReadFile(fs, u"keep\\deep\\c"), kOld);
}

class CrashTest : public ::testing::TestWithParam<EncryptionMethod> {};

TEST_P(CrashTest, ACrashAfterAnyWriteLeavesASoundArchive) {
  for (const CrashCase& c : CrashCases()) {
    SCOPED_TRACE(c.name);
    auto file = NewFile();
    auto fs = Factory()->Create(file, u"pw", {}, GetParam());
    PrepareStable(fs);
    c.prepare(fs);
    const std::vector<uint8_t> before = file->Bytes();
    file->StartJournal();
    c.operation(fs);
    const auto journal = file->StopJournal();
    fs.Reset();
    ASSERT_FALSE(journal.empty());
    for (size_t k = 0; k <= journal.size(); ++k) {
      SCOPED_TRACE("crash after write " + std::to_string(k) + " of " + std::to_string(journal.size()));
      auto crashed = MakeObject<VectorFile>(VectorFile::Replay(before, journal, k),
                                            Io::AccessRead | Io::AccessWrite);
      FacePtr<EncryptedArchiveFs> again;
      try {
        again = Factory()->OpenWithPassword(crashed, u"pw");
      } catch (const Error& e) {
        FAIL() << Narrow(e.Format().str());
      }
      CheckStable(again);
      c.check(again);
      const auto problems = CheckArchive(crashed->Bytes(), again);
      EXPECT_THAT(problems, IsEmpty());
      if (!problems.empty() || ::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CrashTest, ::testing::Values(kPlain, kAes256),
                         [](const auto& info) { return info.param.cipher == CipherNone ? "Plain" : "Aes256"; });

// A power cut: the disk holds everything written before the last flush, and
// of the writes after it any subset, not only a prefix (the disk and its
// cache may reorder them). Every crash case again, at every point, with
// several random subsets.
class PowerCutTest : public ::testing::TestWithParam<EncryptionMethod> {
 protected:
  // Opens each power-cut image of the journal and runs check on it.
  void ForEachCut(const std::vector<uint8_t>& before, const std::vector<VectorFile::Change>& journal,
                  const std::function<void(size_t, const FacePtr<EncryptedArchiveFs>&)>& check) {
    std::mt19937 rng(20261213);
    for (size_t k = 0; k <= journal.size(); ++k) {
      for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("power cut after change " + std::to_string(k) + " of " +
                     std::to_string(journal.size()) + ", subset " + std::to_string(trial));
        auto crashed = MakeObject<VectorFile>(
            VectorFile::ReplayPowerCut(before, journal, k, [&] { return (rng() & 1) != 0; }),
            Io::AccessRead | Io::AccessWrite);
        FacePtr<EncryptedArchiveFs> again;
        try {
          again = Factory()->OpenWithPassword(crashed, u"pw");
        } catch (const Error& e) {
          FAIL() << Narrow(e.Format().str());
        }
        CheckStable(again);
        check(k, again);
        const auto problems = CheckArchive(crashed->Bytes(), again);
        EXPECT_THAT(problems, IsEmpty());
        if (!problems.empty() || ::testing::Test::HasFailure()) return;
      }
    }
  }
};

TEST_P(PowerCutTest, AnySubsetOfUnflushedWritesLeavesASoundArchive) {
  for (const CrashCase& c : CrashCases()) {
    SCOPED_TRACE(c.name);
    auto file = NewFile();
    auto fs = Factory()->Create(file, u"pw", {}, GetParam());
    PrepareStable(fs);
    c.prepare(fs);
    const std::vector<uint8_t> before = file->Bytes();
    file->StartJournal();
    c.operation(fs);
    const auto journal = file->StopJournal();
    fs.Reset();
    ForEachCut(before, journal, [&](size_t, const FacePtr<EncryptedArchiveFs>& again) { c.check(again); });
    if (HasFailure()) return;
  }
}

// Changes inside a group are durable from the commit that follows them: a
// power cut keeps every file the last commit held, and leaves each later
// change done or not done, never half done.
TEST_P(PowerCutTest, AGroupKeepsEveryFileOfItsLastCommit) {
  auto name = [](int i) { return Wide("g\\file" + std::to_string(i)); };
  auto content = [](int i) { return RandomData(3000 + 5000 * size_t(i), 40 + i); };
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, GetParam());
  PrepareStable(fs);
  WriteFile(fs, u"victim", kOld);
  const std::vector<uint8_t> before = file->Bytes();
  file->StartJournal();
  fs->BeginGroup();
  fs->CreateDirectory(u"g", false);
  for (int i = 0; i < 4; ++i) WriteFile(fs, name(i), content(i));
  WriteFile(fs, u"victim", kSmall, true);
  fs->Commit();
  const size_t committed = file->JournalSize();
  for (int i = 4; i < 8; ++i) WriteFile(fs, name(i), content(i));
  fs->DeleteFile(name(0));
  fs->EndGroup();
  const size_t ended = file->JournalSize();
  const auto journal = file->StopJournal();
  fs.Reset();
  ForEachCut(before, journal, [&](size_t k, const FacePtr<EncryptedArchiveFs>& again) {
    if (k >= ended) {
      EXPECT_EQ(again->GetType(name(0)), EntryAbsent);
      for (int i = 1; i < 8; ++i) EXPECT_EQ(ReadFile(again, name(i)), content(i)) << i;
      EXPECT_EQ(ReadFile(again, u"victim"), kSmall);
      return;
    }
    if (k >= committed) {
      ExpectOneOf(again, name(0), {content(0)}, true, false);
      for (int i = 1; i < 4; ++i) EXPECT_EQ(ReadFile(again, name(i)), content(i)) << i;
      EXPECT_EQ(ReadFile(again, u"victim"), kSmall);
    } else {
      for (int i = 0; i < 4; ++i) ExpectOneOf(again, name(i), {content(i)}, true, false);
      ExpectOneOf(again, u"victim", {kOld, kSmall}, false, false);
    }
    for (int i = 4; i < 8; ++i) ExpectOneOf(again, name(i), {content(i)}, true, false);
  });
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PowerCutTest, ::testing::Values(kPlain, kAes256),
                         [](const auto& info) { return info.param.cipher == CipherNone ? "Plain" : "Aes256"; });

TEST(RecoveryTest, MarkerLeftSetIsRepairedAndCleared) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, kAes256);
  PrepareStable(fs);
  fs.Reset();
  std::vector<uint8_t> b = file->Bytes();
  const std::vector<uint8_t> clean = b;
  // A crash leaves the marker set and stale counts behind.
  for (size_t at : {36u, 44u, 48u}) b[at] ^= 0x5A;
  for (size_t i = 52; i < 56; ++i) b[i] = 0xFF;
  file->SetBytes(b);
  // Probing without a key leaves the repair to the next real open.
  EXPECT_EQ(Factory()->Inspect(file).method, kAes256);
  EXPECT_EQ(U32(file->Bytes(), 52), 0xFFFFFFFFu);
  fs = Factory()->OpenWithPassword(file, u"pw");
  const std::vector<uint8_t> repaired = file->Bytes();
  EXPECT_EQ(U32(repaired, 52), 0u);
  EXPECT_EQ(U32(repaired, 44), U32(clean, 44));
  EXPECT_EQ(U32(repaired, 48), U32(clean, 48));
  CheckStable(fs);
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
}

TEST(RecoveryTest, ProbingAPlainArchiveRepairsIt) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  PrepareStable(fs);
  fs.Reset();
  std::vector<uint8_t> b = file->Bytes();
  for (size_t i = 52; i < 56; ++i) b[i] = 0xFF;
  b[44] ^= 1;
  file->SetBytes(b);
  EXPECT_EQ(Factory()->Inspect(file).method, kPlain);
  EXPECT_EQ(U32(file->Bytes(), 52), 0u);
  fs = Factory()->OpenWithPassword(file, u"");
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
}

// A disk that fails after n more writes, during a store that needs new
// blocks and segments.
TEST(RecoveryTest, FullDiskFailsTheOperationKeepsTheMarkerAndIsRepaired) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, kAes256);
  PrepareStable(fs);
  fs.Reset();
  const std::vector<uint8_t> before = file->Bytes();
  const Binary data = RandomData(3 << 20, 8);
  bool sawFailure = false;
  for (int64_t n = 0; n < 80; n += 3) {
    SCOPED_TRACE(n);
    file->SetBytes(before);
    fs = Factory()->OpenWithPassword(file, u"pw");
    file->FailWritesAfter(n);
    try {
      WriteFile(fs, u"keep\\deep\\new", data);
      file->StopFailing();
      continue;  // the disk held out
    } catch (const Error& e) {
      sawFailure = true;
      EXPECT_TRUE(e.HasCode(ErrorCode::ArchiveIo)) << Narrow(e.Format().str());
      // Once the disk failed, the archive takes no further change.
      const Error again = ErrorOf([&] { fs->CreateDirectory(u"later", false); });
      EXPECT_TRUE(again.HasCode(ErrorCode::ArchiveIo) || again.HasCode(ErrorCode::ArchiveCorrupted));
    }
    // The marker write is the first write; after it the marker stays set.
    if (n > 0) {
      EXPECT_EQ(U32(file->Bytes(), 52), 0xFFFFFFFFu);
    }
    fs.Reset();
    file->StopFailing();
    fs = Factory()->OpenWithPassword(file, u"pw");
    EXPECT_EQ(U32(file->Bytes(), 52), 0u);
    CheckStable(fs);
    ExpectOneOf(fs, u"keep\\deep\\new", {data}, true, false);
    EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
    fs.Reset();
  }
  EXPECT_TRUE(sawFailure);
}

// The archive grows into space the disk allocated first, so a full disk is
// met before anything changed: the store fails, a replaced file keeps its old
// content and the archive stays usable.
TEST(DiskTest, AFullDiskFailsTheStoreBeforeAnyChange) {
  for (const EncryptionMethod& method : {kPlain, kAes256}) {
    auto file = NewFile();
    auto fs = Factory()->Create(file, u"pw", {}, method);
    PrepareStable(fs);
    const uint64_t size = file->GetSize();
    file->capacity = size;
    for (const BaseString& target : {BaseString(u"keep\\b"), BaseString(u"keep\\new")}) {
      SCOPED_TRACE(Narrow(target.str()));
      const Error e = ErrorOf([&] { WriteFile(fs, target, RandomData(3 << 20, 5), true); });
      EXPECT_TRUE(e.HasCode(ErrorCode::ArchiveIo)) << Narrow(e.Format().str());
      EXPECT_EQ(file->GetSize(), size);
      EXPECT_EQ(U32(file->Bytes(), 52), 0u);
    }
    CheckStable(fs);
    EXPECT_EQ(fs->GetType(u"keep\\new"), EntryAbsent);
    // What fits still goes in.
    fs->CreateDirectory(u"later", false);
    WriteFile(fs, u"later\\small", kSmall);
    EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
    fs.Reset();
    fs = Factory()->OpenWithPassword(file, u"pw");
    CheckStable(fs);
    EXPECT_EQ(ReadFile(fs, u"later\\small"), kSmall);
  }
}

// Reading does not depend on writing: an archive whose repair cannot be
// written (a file without write access, a disk that takes no write) is
// repaired in memory, reads, and refuses every change.
TEST(DiskTest, ARepairThatCannotBeWrittenIsMadeInMemoryAndTheArchiveReads) {
  auto source = NewFile();
  auto fs = Factory()->Create(source, u"pw", {}, kAes256);
  PrepareStable(fs);
  fs->CreateDirectory(u"n", false);
  // A move cut short between its two listing saves: the entry is in both folders.
  const std::vector<uint8_t> beforeMove = source->Bytes();
  source->StartJournal();
  fs->Move(u"keep\\deep", u"n", MoveIntoFolder);
  const auto journal = source->StopJournal();
  fs.Reset();
  std::vector<uint8_t> dirty;
  for (size_t k = 1; k < journal.size() && dirty.empty(); ++k) {
    auto probe = MakeObject<VectorFile>(VectorFile::Replay(beforeMove, journal, k), Io::AccessRead);
    auto seen = Factory()->OpenWithPassword(probe, u"pw");
    if (seen->GetType(u"n\\deep") == EntryFolder) dirty = probe->Bytes();
  }
  ASSERT_FALSE(dirty.empty());
  ASSERT_EQ(U32(dirty, 52), 0xFFFFFFFFu);

  for (const bool readOnlyFile : {true, false}) {
    SCOPED_TRACE(readOnlyFile ? "file without write access" : "disk that takes no write");
    auto file = MakeObject<VectorFile>(dirty, readOnlyFile ? Io::AccessRead
                                                           : Io::AccessRead | Io::AccessWrite);
    if (!readOnlyFile) file->FailWritesAfter(0);
    FacePtr<EncryptedArchiveFs> opened;
    try {
      opened = Factory()->OpenWithPassword(file, u"pw");
    } catch (const Error& e) {
      FAIL() << Narrow(e.Format().str());
    }
    EXPECT_EQ(opened->GetReadOnlyReason(), RepairNotWritten);
    EXPECT_EQ(ReadFile(opened, u"keep\\a"), kSmall);
    EXPECT_EQ(ReadFile(opened, u"keep\\b"), kStable);
    // The folder that was in two places shows in one.
    const bool old = opened->GetType(u"keep\\deep") == EntryFolder;
    EXPECT_NE(old, opened->GetType(u"n\\deep") == EntryFolder);
    EXPECT_EQ(ReadFile(opened, old ? u"keep\\deep\\c" : u"n\\deep\\c"), kOld);
    const Error e = ErrorOf([&] { opened->CreateDirectory(u"x", false); });
    EXPECT_TRUE(e.HasCode(ErrorCode::ArchiveIo)) << Narrow(e.Format().str());
    EXPECT_TRUE(HasTextCode(e, "encrarfs-repair-unwritten"));
    EXPECT_EQ(file->Bytes(), dirty) << "nothing was written";
    // Where it can be written, the next open repairs it for good.
    opened.Reset();
    file->StopFailing();
    auto writable = MakeObject<VectorFile>(file->Bytes(), Io::AccessRead | Io::AccessWrite);
    opened = Factory()->OpenWithPassword(writable, u"pw");
    EXPECT_EQ(opened->GetReadOnlyReason(), Writable);
    EXPECT_EQ(U32(writable->Bytes(), 52), 0u);
    EXPECT_THAT(CheckArchive(writable->Bytes(), opened), IsEmpty());
  }
}

TEST(DiskTest, AFileWithoutWriteAccessOpensForReadingOnly) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, kAes256);
  PrepareStable(fs);
  fs.Reset();
  auto readOnly = MakeObject<VectorFile>(file->Bytes(), Io::AccessRead);
  fs = Factory()->OpenWithPassword(readOnly, u"pw");
  EXPECT_EQ(fs->GetReadOnlyReason(), FileNotWritable);
  CheckStable(fs);
  const Error e = ErrorOf([&] { fs->DeleteFile(u"keep\\a"); });
  EXPECT_EQ(Outer(e), "File or directory is read only.");
  EXPECT_TRUE(HasTextCode(e, "encrarfs-readonly"));
  EXPECT_EQ(readOnly->Bytes(), file->Bytes());
}

TEST(DiskTest, ShortReadsAreRepeatedAndAFileThatEndsEarlyIsAnIoError) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, kAes256);
  PrepareStable(fs);
  fs.Reset();
  file->maxRead = 1000;
  fs = Factory()->OpenWithPassword(file, u"pw");
  CheckStable(fs);
  fs.Reset();
  // The file loses its tail under an open container.
  Container store(file);
  store.LoadHeader();
  std::vector<uint8_t> b = file->Bytes();
  b.resize(0x1000 + 0x80000);
  file->SetBytes(b);
  const Error e = ErrorOf([&] { store.ReadBlocks(200, 1); });
  EXPECT_TRUE(e.HasCode(ErrorCode::ArchiveIo)) << Narrow(e.Format().str());
  EXPECT_TRUE(HasTextCode(e, "encrarfs-fileRead"));
}

// ---- A writer process killed at random moments ----

FacePtr<Io::File> OpenDiskFile(const std::string& path, bool create) {
  auto factory = Object::Create<Io::Fs::PathFactory>(u"CID_Io::Fs::PathFactory");
  if (!factory) return {};
  return factory->CreatePath(Wide(path))
      ->Open(Io::AccessRead | Io::AccessWrite, Io::Fs::ShareRead,
             create ? Io::Fs::CreateAlways : Io::Fs::OpenExisting, 0);
}

Binary Content(uint32_t id, uint32_t version) {
  const uint32_t size = (id * 7919 + version * 104729) % 150000;
  return RandomData(size, id * 1000 + version);
}

BaseString PathOf(uint32_t id) { return Wide("f" + std::to_string(id % 6) + "\\file" + std::to_string(id)); }

// The child: stores, overwrites, deletes and moves files for ever, telling the
// parent on `out` before it starts each change ("B op id version") and after
// it completed ("E"). With grouped set the changes run in one group, which
// the child commits every few changes ("C" once a commit returned); the
// group's own checkpoints may commit more often.
[[noreturn]] void Writer(const std::string& path, int out, uint32_t seed,
                         std::map<uint32_t, uint32_t> files, uint32_t nextId, bool grouped) {
  auto say = [&](const std::string& line) {
    if (write(out, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  };
  try {
    auto fs = Factory()->OpenWithPassword(OpenDiskFile(path, false), u"pw");
    std::mt19937 rng(seed);
    if (grouped) fs->BeginGroup();
    for (int step = 0; step < 10000; ++step) {
      const uint32_t choice = rng() % 100;
      if (choice < 65 || files.size() < 3) {
        const uint32_t id = nextId++;
        say("B store " + std::to_string(id) + " 0\n");
        WriteFile(fs, PathOf(id), Content(id, 0));
        files[id] = 0;
      } else {
        auto it = files.begin();
        std::advance(it, rng() % files.size());
        const uint32_t id = it->first;
        if (choice < 85) {
          const uint32_t version = it->second + 1;
          say("B overwrite " + std::to_string(id) + " " + std::to_string(version) + "\n");
          WriteFile(fs, PathOf(id), Content(id, version), true);
          it->second = version;
        } else {
          say("B delete " + std::to_string(id) + " 0\n");
          fs->DeleteFile(PathOf(id));
          files.erase(it);
        }
      }
      say("E\n");
      if (grouped && step % 8 == 7) {
        fs->Commit();
        say("C\n");
      }
    }
  } catch (const Error& e) {
    say("X " + Narrow(e.Format().str()) + "\n");
  }
  _exit(0);
}

TEST(KilledWriterTest, EveryCompletedOrCommittedStoreSurvivesAKill) {
  const std::string path = ::testing::TempDir() + "/killed-writer-" + std::to_string(getpid()) + ".arc";
  {
    auto disk = OpenDiskFile(path, true);
    ASSERT_TRUE(disk) << "the path factory is not available";
    auto fs = Factory()->Create(disk, u"pw", {}, kAes256);
    for (int i = 0; i < 6; ++i) fs->CreateDirectory(Wide("f" + std::to_string(i)), false);
  }
  const auto budget = std::chrono::seconds(10);
  std::map<uint32_t, uint32_t> files;  // completed: id -> version
  uint32_t nextId = 0;
  std::mt19937 rng(20240611);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, repairs = 0;
  while (std::chrono::steady_clock::now() - start < budget || rounds < 10) {
    ++rounds;
    const uint32_t seed = rng();
    const bool grouped = rounds % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(rounds) + " seed " + std::to_string(seed) +
                 (grouped ? " in a group" : ""));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      Writer(path, pipeFds[1], seed, files, nextId, grouped);
    }
    close(pipeFds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 120));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(pipeFds[0]);

    // Replay what the child reported: completed changes (in a group: committed
    // ones) update the model; a change in flight, and in a group every change
    // since the last commit, may have left its file in any state it passes
    // through. A version of -1 stands for "absent".
    std::string op;
    uint32_t id = 0, version = 0;
    bool inFlight = false;
    std::map<uint32_t, int64_t> current;                 // the child's view, in a group
    std::map<uint32_t, std::set<int64_t>> uncertain;     // file -> states it may be in
    auto stateOf = [&](uint32_t fileId) -> int64_t {
      if (current.count(fileId)) return current[fileId];
      return files.count(fileId) ? int64_t(files[fileId]) : -1;
    };
    auto note = [&](uint32_t fileId, int64_t after) {
      uncertain[fileId].insert(stateOf(fileId));
      uncertain[fileId].insert(after);
    };
    size_t pos = 0;
    while (pos < said.size()) {
      const size_t end = said.find('\n', pos);
      if (end == std::string::npos) break;
      const std::string line = said.substr(pos, end - pos);
      pos = end + 1;
      ASSERT_NE(line[0], 'X') << line;
      if (line[0] == 'B') {
        char name[16];
        ASSERT_EQ(sscanf(line.c_str(), "B %15s %u %u", name, &id, &version), 3);
        op = name;
        inFlight = true;
        nextId = std::max(nextId, id + 1);
      } else if (line == "E") {
        const int64_t after = op == "delete" ? -1 : int64_t(version);
        if (grouped) {
          note(id, after);
          current[id] = after;
        } else if (after < 0) {
          files.erase(id);
        } else {
          files[id] = uint32_t(after);
        }
        inFlight = false;
      } else if (line == "C") {
        for (const auto& [fileId, state] : current) {
          if (state < 0) files.erase(fileId);
          else files[fileId] = uint32_t(state);
        }
        current.clear();
        uncertain.clear();
      }
    }
    if (inFlight) note(id, op == "delete" ? -1 : int64_t(version));

    auto disk = OpenDiskFile(path, false);
    const Binary marker = disk->ReadAt(52, 4);
    repairs += std::vector<uint8_t>(marker.GetData(), marker.GetData() + 4) != std::vector<uint8_t>(4, 0);
    FacePtr<EncryptedArchiveFs> fs;
    try {
      fs = Factory()->OpenWithPassword(disk, u"pw");
    } catch (const Error& e) {
      FAIL() << Narrow(e.Format().str());
    }
    for (const auto& [fileId, fileVersion] : files) {
      if (uncertain.count(fileId)) continue;
      EXPECT_EQ(ReadFile(fs, PathOf(fileId)), Content(fileId, fileVersion)) << "file " << fileId;
    }
    for (const auto& [fileId, states] : uncertain) {
      std::vector<Binary> contents;
      for (int64_t state : states)
        if (state >= 0) contents.push_back(Content(fileId, uint32_t(state)));
      ExpectOneOf(fs, PathOf(fileId), contents, states.count(-1) != 0, false);
      // Settle the file so that the model is exact again.
      if (fs->GetType(PathOf(fileId)) != EntryAbsent) fs->DeleteFile(PathOf(fileId));
      files.erase(fileId);
    }
    const Binary all = disk->ReadAt(0, uint32_t(disk->GetSize()));
    const auto problems = CheckArchive(std::vector<uint8_t>(all.GetData(), all.GetData() + all.GetSize()), fs);
    ASSERT_THAT(problems, IsEmpty());
    if (HasFailure()) break;
  }
  std::remove(path.c_str());
  std::printf("killed writer: %d rounds, %d left an update to repair\n", rounds, repairs);
  EXPECT_GT(repairs, 0) << "no kill hit an update";
}

}  // namespace
}  // namespace ArfsTest
