// Whole-file copies between disk and archive, and between archives: the round
// trips, the errors users see, and the clean-up of half-written targets after
// a failure in the middle of a copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "durev/Error.h"
#include "tests/safearchive/ArchiveTestSupport.h"

namespace SafeArchiveTest {
namespace {

using SafeArchive::FileArchive;

constexpr uint32_t MiB = 1 << 20;

class FileArchiveCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = CreateArchive(dir / "a.sa");
    std::filesystem::create_directory(out);
  }
  void TearDown() override { archive->Close(); }

  TempDir dir;
  std::string out = dir / "out";
  FacePtr<FileArchive> archive;
};

TEST_F(FileArchiveCopyTest, StoreAndExtractRoundTrip) {
  archive->CreateDirectory(u"in", false);
  // Sizes around the block and piece boundaries, and an empty file.
  for (uint32_t size : {0u, 1u, 4095u, 4096u, MiB + 17, 3 * MiB}) {
    const std::string name = "f" + std::to_string(size);
    const Binary content = PatternBytes(size, size + 1);
    WriteDiskFile(dir / name, content);
    archive->StoreFile(Wide(dir / name), u"in", false);
    EXPECT_EQ(archive->GetFileInfo(Wide("in\\" + name)).size, size);
    archive->ExtractFile(Wide("in\\" + name), Wide(out), false);
    EXPECT_EQ(ReadDiskFile(out + "/" + name), content) << size;
  }
  // The root folder is the empty path; a folder given with its separator at
  // the end is the same folder.
  WriteDiskFile(dir / "top", PatternBytes(10, 9));
  archive->StoreFile(Wide(dir / "top"), u"", false);
  EXPECT_TRUE(archive->Exists(u"top"));
  archive->StoreFile(Wide(dir / "top"), u"in\\", false);
  EXPECT_TRUE(archive->Exists(u"in\\top"));
}

TEST_F(FileArchiveCopyTest, OverwriteFlagDecidesWhenTheTargetExists) {
  WriteDiskFile(dir / "f", PatternBytes(100, 1));
  archive->StoreFile(Wide(dir / "f"), u"", false);
  WriteDiskFile(dir / "f", PatternBytes(200, 2));
  try {
    archive->StoreFile(Wide(dir / "f"), u"", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(OuterText(e), "File on disk or in archive exist already.");
  }
  EXPECT_EQ(archive->GetFileInfo(u"f").size, 100u);
  archive->StoreFile(Wide(dir / "f"), u"", true);
  EXPECT_EQ(archive->GetFileInfo(u"f").size, 200u);

  const Binary mine = PatternBytes(50, 3);
  WriteDiskFile(out + "/f", mine);
  try {
    archive->ExtractFile(u"f", Wide(out), false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e), "Target file cannot be opened for write.");
  }
  EXPECT_EQ(ReadDiskFile(out + "/f"), mine);  // left alone
  archive->ExtractFile(u"f", Wide(out), true);
  EXPECT_EQ(ReadDiskFile(out + "/f"), PatternBytes(200, 2));
}

TEST_F(FileArchiveCopyTest, MissingSourcesAreReportedWithoutLeavingAnything) {
  try {
    archive->StoreFile(Wide(dir / "missing"), u"", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
    EXPECT_EQ(OuterText(e), "Access denied to source file.");
  }
  EXPECT_FALSE(archive->Exists(u"missing"));
  EXPECT_THROW(archive->ExtractFile(u"missing", Wide(out), false), Error);
  EXPECT_FALSE(DiskFileExists(out + "/missing"));
}

TEST_F(FileArchiveCopyTest, ReadFailureHalfWayThroughStoreLeavesNoEntry) {
  WriteDiskFile(dir / "big", PatternBytes(4 * MiB, 7));
  {
    DiskFault fault(DiskFault::Read, dir / "big", 2 * MiB);
    EXPECT_THROW(archive->StoreFile(Wide(dir / "big"), u"", false), Error);
    EXPECT_GT(fault.Failures(), 0);
  }
  EXPECT_FALSE(archive->Exists(u"big"));
  // The archive is intact: the same store now succeeds.
  archive->StoreFile(Wide(dir / "big"), u"", false);
  archive->ExtractFile(u"big", Wide(out), false);
  EXPECT_EQ(ReadDiskFile(out + "/big"), PatternBytes(4 * MiB, 7));
}

// Replacing a file never costs the old one: a replacement that fails half way
// leaves the old content in place.
TEST_F(FileArchiveCopyTest, OverwritingStoreThatFailsKeepsTheOldContent) {
  WriteDiskFile(dir / "f", PatternBytes(3 * MiB, 1));
  archive->StoreFile(Wide(dir / "f"), u"", false);
  WriteDiskFile(dir / "f", PatternBytes(3 * MiB, 2));
  {
    DiskFault fault(DiskFault::Read, dir / "f", MiB);
    EXPECT_THROW(archive->StoreFile(Wide(dir / "f"), u"", true), Error);
  }
  EXPECT_EQ(archive->GetFileInfo(u"f").size, 3 * MiB);
  archive->ExtractFile(u"f", Wide(out), false);
  EXPECT_EQ(ReadDiskFile(out + "/f"), PatternBytes(3 * MiB, 1));
}

TEST_F(FileArchiveCopyTest, WriteFailureHalfWayThroughExtractLeavesNoFile) {
  WriteDiskFile(dir / "big", PatternBytes(4 * MiB, 8));
  archive->StoreFile(Wide(dir / "big"), u"", false);
  {
    // The content goes to a temporary file in the folder first.
    DiskFault fault(DiskFault::Write, out + "/", 2 * MiB);
    EXPECT_THROW(archive->ExtractFile(u"big", Wide(out), false), Error);
    EXPECT_GT(fault.Failures(), 0);
  }
  EXPECT_FALSE(DiskFileExists(out + "/big"));
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_TRUE(archive->Exists(u"big"));
}

// Overwriting replaces the old file only with a complete new one: a failure
// while writing (a full disk) or while reading the archive (a damaged block)
// leaves the old file as it was, and no temporary file.
TEST_F(FileArchiveCopyTest, FailedOverwriteKeepsTheOldFile) {
  WriteDiskFile(dir / "big", PatternBytes(4 * MiB, 8));
  archive->StoreFile(Wide(dir / "big"), u"", false);
  const Binary old = PatternBytes(1000, 9);
  const struct {
    const char* name;
    DiskFault::Kind kind;
    std::string path;
  } cases[] = {
      {"disk write", DiskFault::Write, out + "/"},
      {"archive read", DiskFault::Read, dir / "a.sa"},
  };
  for (const auto& c : cases) {
    WriteDiskFile(out + "/big", old);
    ASSERT_EQ(::chmod((out + "/big").c_str(), 0640), 0);
    {
      DiskFault fault(c.kind, c.path, 2 * MiB);
      EXPECT_THROW(archive->ExtractFile(u"big", Wide(out), true), Error) << c.name;
      EXPECT_GT(fault.Failures(), 0) << c.name;
    }
    EXPECT_EQ(ReadDiskFile(out + "/big"), old) << c.name;
    EXPECT_EQ(std::filesystem::directory_iterator(out)->path().filename(), "big") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 1) << c.name;
  }
  // Once it succeeds, the new file is the owner's alone, whatever the old mode.
  archive->ExtractFile(u"big", Wide(out), true);
  EXPECT_EQ(ReadDiskFile(out + "/big"), PatternBytes(4 * MiB, 8));
  struct stat st;
  ASSERT_EQ(::stat((out + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A symbolic link at the target is refused whether or not overwriting is
// allowed: the file it points to keeps its content and its mode.
TEST_F(FileArchiveCopyTest, ExtractRefusesALinkAtTheTarget) {
  WriteDiskFile(dir / "f", PatternBytes(100, 1));
  archive->StoreFile(Wide(dir / "f"), u"", false);
  WriteDiskFile(dir / "victim", PatternBytes(10, 2));
  ASSERT_EQ(::chmod((dir / "victim").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (out + "/f").c_str()), 0);
  for (bool overwrite : {false, true}) {
    try {
      archive->ExtractFile(u"f", Wide(out), overwrite);
      ADD_FAILURE() << "extracted through the link, overwrite " << overwrite;
    } catch (const Error& e) {
      EXPECT_EQ(OuterText(e), "Target file cannot be opened for write.");
      EXPECT_TRUE(HasText(e, Wide(out + "/f is a symbolic link and is not followed.")));
      EXPECT_TRUE(HasTextCode(e, "link-not-followed(" + out + "/f)"));
    }
    EXPECT_EQ(ReadDiskFile(dir / "victim"), PatternBytes(10, 2));
    struct stat st;
    ASSERT_EQ(::lstat((out + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// Storing the open archive's own file into it would read a file that grows as
// fast as it is read: refused before any entry is made, under any name the
// file is reached by.
TEST_F(FileArchiveCopyTest, StoreRefusesTheArchiveItself) {
  ASSERT_EQ(::link((dir / "a.sa").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "a.sa").c_str(), (dir / "soft").c_str()), 0);
  for (const char* name : {"a.sa", "hard", "soft"}) {
    try {
      archive->StoreFile(Wide(dir / name), u"", false);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
      EXPECT_EQ(OuterText(e),
                dir / name + " is the archive file itself and cannot be stored in it.");
    }
    EXPECT_FALSE(archive->Exists(Wide(name)));
  }
  // Another archive's file is just a file.
  auto other = CreateArchive(dir / "b.sa", u"other");
  other->Close();
  archive->StoreFile(Wide(dir / "b.sa"), u"", false);
  EXPECT_TRUE(archive->Exists(u"b.sa"));
}

// Devices, pipes and sockets are not read: nothing would end the copy.
TEST_F(FileArchiveCopyTest, StoreRefusesSpecialFiles) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero")}) {
    try {
      archive->StoreFile(Wide(path), u"", false);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(OuterText(e), path + " is not a regular file or folder and is not read.");
      EXPECT_TRUE(HasTextCode(e, "fs-not-file(" + path + ")"));
    }
  }
  EXPECT_TRUE(archive->ListDirectory(u"").empty());
}

// Archived names come from whoever made the archive: extraction must not
// write outside the folder it was given.
TEST_F(FileArchiveCopyTest, ExtractRefusesNamesThatLeaveTheFolder) {
  for (const char16_t* name : {u"a/b", u"..", u"."}) {
    try {
      archive->WriteFromStream(name, MemoryStream(PatternBytes(10, 1), 10), 10, false);
    } catch (const Error&) {
      continue;  // the archive does not even take the name
    }
    try {
      archive->ExtractFile(name, Wide(out), false);
      ADD_FAILURE() << "extracted " << Narrow(name);
    } catch (const Error& e) {
      EXPECT_EQ(OuterText(e), "Target file cannot be opened for write.");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_FALSE(DiskFileExists(dir / "b"));
}

TEST_F(FileArchiveCopyTest, WriteFromStreamRunsToTheSourcesEnd) {
  const Binary content = PatternBytes(2 * MiB + 5, 4);
  // The announced length is not a bound; pieces of any size are taken.
  archive->WriteFromStream(u"s", MemoryStream(content, 300000), 1, false);
  archive->ExtractFile(u"s", Wide(out), false);
  EXPECT_EQ(ReadDiskFile(out + "/s"), content);
}

TEST_F(FileArchiveCopyTest, WriteFromStreamCopiesBetweenArchives) {
  WriteDiskFile(dir / "f", PatternBytes(MiB + 3, 5));
  archive->StoreFile(Wide(dir / "f"), u"", false);
  auto other = CreateArchive(dir / "b.sa", u"other");
  other->WriteFromStream(u"copy", archive->OpenStream(u"f"), MiB + 3, false);
  other->ExtractFile(u"copy", Wide(out), false);
  other->Close();
  EXPECT_EQ(ReadDiskFile(out + "/copy"), PatternBytes(MiB + 3, 5));
}

TEST_F(FileArchiveCopyTest, FailingSourceStreamLeavesTheArchiveAsItWasAndItsErrorPasses) {
  WriteDiskFile(dir / "f", PatternBytes(10, 1));
  archive->StoreFile(Wide(dir / "f"), u"", false);
  for (bool overwrite : {false, true}) {
    const BaseString name = overwrite ? u"f" : u"new";
    try {
      archive->WriteFromStream(name, MemoryStream(PatternBytes(3 * MiB, 2), MiB, 2 * MiB + 1),
                               3 * MiB, overwrite);
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(HasTextCode(e, "injected-read-failure"));
    }
  }
  // The new file went away; the one it was to replace is unchanged.
  EXPECT_FALSE(archive->Exists(u"new"));
  archive->ExtractFile(u"f", Wide(out), false);
  EXPECT_EQ(ReadDiskFile(out + "/f"), PatternBytes(10, 1));
}

}  // namespace
}  // namespace SafeArchiveTest
