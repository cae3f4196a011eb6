// Several readers of one archive while a writer writes other files and a
// third thread changes folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

// Three readers compare whole files while a writer adds six 1.5 MB files in 64 KiB pieces. At the
// same time a third thread creates folders with parents, checks their type, lists the root and
// deletes every third one.
TEST(ConcurrencyTest, ReadersWriterAndFolderChangesRunTogether) {
  auto file = NewFile();
  auto fs = Factory()->Create(file, u"pw", {}, kAes256);
  const Binary a = RandomData(2 << 20, 1);
  const Binary b = RandomData(700000, 2);
  WriteFile(fs, u"a", a);
  WriteFile(fs, u"b", b);

  std::atomic<int> failures{0};
  std::atomic<bool> writerDone{false};
  // Mismatches are counted in an atomic rather than asserted, and the sum is checked once all
  // threads have joined.
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      try {
        // Each reader reads at least four times even if the writer finishes first. It alternates
        // files by (i + r) % 2, so the readers start on different files.
        for (int i = 0; !writerDone || i < 4; ++i) check(ReadFile(fs, (i + r) % 2 ? u"a" : u"b") == ((i + r) % 2 ? a : b));
      } catch (const Error& e) {
        ADD_FAILURE() << Narrow(e.Format().str());
        ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    try {
      fs->CreateDirectory(u"w", false);
      for (int i = 0; i < 6; ++i)
        WriteFile(fs, Wide("w\\f" + std::to_string(i)), RandomData(1500000, 10 + i), false, 65536);
    } catch (const Error& e) {
      ADD_FAILURE() << Narrow(e.Format().str());
      ++failures;
    }
    // Set after a failure too, so the readers and the folder thread still stop.
    writerDone = true;
  });
  threads.emplace_back([&] {
    try {
      for (int i = 0; !writerDone; ++i) {
        fs->CreateDirectory(Wide("dirs\\d" + std::to_string(i)), true);
        check(fs->GetType(Wide("dirs\\d" + std::to_string(i))) == EntryFolder);
        fs->ListDirectory(u"");
        if (i % 3 == 0) fs->DeleteDirectory(Wide("dirs\\d" + std::to_string(i)), false);
      }
    } catch (const Error& e) {
      ADD_FAILURE() << Narrow(e.Format().str());
      ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  // Two sources of one file, read in turns.
  FacePtr<Io::Source> first = fs->OpenFileRead(u"a");
  FacePtr<Io::Source> second = fs->OpenFileRead(u"a");
  Binary one, two;
  // Reads from the two sources are interleaved to show that each keeps its own position in the one
  // file.
  while (!first->IsEnd() || !second->IsEnd()) {
    if (!first->IsEnd()) one.Append(first->Read());
    if (!second->IsEnd()) two.Append(second->Read());
  }
  EXPECT_EQ(one, a);
  EXPECT_EQ(two, a);

  // The structure is checked once everything has finished. Reopening with the password then shows
  // that the writer's files can be read back.
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), ::testing::IsEmpty());
  fs.Reset();
  fs = Factory()->OpenWithPassword(file, u"pw");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(ReadFile(fs, Wide("w\\f" + std::to_string(i))), RandomData(1500000, 10 + i));
}

}  // namespace
}  // namespace ArfsTest
