// Disk files through the framework's path factory: dispositions, access,
// sharing locks (also against another process), positions beyond 4 GiB, links
// at created paths, and new files made on a folder descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "durev/Object.h"
#include "io/DiskTarget.h"
#include "io/PathFactory.h"
#include "tests/io/TestStreams.h"
#include "tests/support/TempDir.h"

using namespace IoTest;
using Io::Fs::CreateAlways;
using Io::Fs::CreateNew;
using Io::Fs::OpenExisting;

namespace {

// Each test gets its own temporary folder. tmp_ is declared before dir_, so the folder exists
// before SetUp reads its path.
class DiskFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    factory_ = Object::Create<Io::Fs::PathFactory>(u"CID_Io::Fs::PathFactory");
    ASSERT_TRUE(factory_);
  }

  std::string Name(const std::string& leaf) const { return dir_ + "/" + leaf; }
  FacePtr<Io::Fs::Path> PathOf(const std::string& leaf) const {
    return factory_->CreatePath(Wide(Name(leaf)));
  }
  // The arguments run access, sharing, disposition and flags. The tests use access 1 to read, 2 to
  // write and 3 for both. Sharing 3 lets others write while this handle is open; sharing 1 lets
  // others only read.
  FacePtr<Io::File> Open(const std::string& leaf, uint32_t access, uint32_t sharing,
                         uint32_t disposition, uint32_t flags = 0) const {
    return PathOf(leaf)->Open(access, sharing, disposition, flags);
  }
  void WriteFile(const std::string& leaf, std::string_view content) const {
    // The handle is dropped when the helper returns, which releases its sharing lock before the
    // test opens the file again.
    auto f = Open(leaf, 2, 1, CreateAlways);
    f->WriteAt(0, Bytes(content));
  }

  TestSupport::TempDir tmp_{"io-disk"};
  std::string dir_;
  FacePtr<Io::Fs::PathFactory> factory_;
};

}  // namespace

TEST_F(DiskFile, MissingFileOpensAsNothing) {
  // A missing file, or a missing parent folder even with a creating disposition, gives a null file
  // rather than an Error, and nothing is created.
  EXPECT_FALSE(Open("missing", 1, 3, OpenExisting));
  EXPECT_FALSE(Open("missing", 3, 1, OpenExisting));
  EXPECT_FALSE(Open("no-such-folder/x", 3, 1, CreateAlways));
  EXPECT_FALSE(Open("no-such-folder/x", 3, 1, CreateNew));
  EXPECT_EQ(::access(Name("missing").c_str(), F_OK), -1);
}

TEST_F(DiskFile, DispositionsCreateOpenAndTruncate) {
  auto created = Open("f", 3, 1, CreateNew);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GetSize(), 0u);
  created->WriteAt(0, Bytes("content"));
  // The handle is released so the next opens are not refused as in use.
  created.Reset();

  // CreateNew on an existing name raises an error carrying the system's message.
  ExpectError([&] { Open("f", 3, 1, CreateNew); }, ErrorCode::Internal,
              "fs-open(" + Name("f") + "): File exists", "fs");
  auto existing = Open("f", 1, 3, OpenExisting);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->ReadAt(0, 100).AsStringView(), "content");
  existing.Reset();

  auto truncated = Open("f", 2, 1, CreateAlways);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->GetSize(), 0u);
  EXPECT_TRUE(Open("g", 2, 1, CreateAlways));
}

TEST_F(DiskFile, DenialNamesThePathAndTheReason) {
  ASSERT_EQ(::mkdir(Name("dir").c_str(), 0700), 0);
  // Read-write access fails in the system open. Read-only access opens the folder and then fails
  // its own not-a-file check.
  ExpectError([&] { Open("dir", 3, 1, OpenExisting); }, ErrorCode::Internal,
              "fs-open(" + Name("dir") + "): Is a directory", "fs");
  ExpectError([&] { Open("dir", 1, 3, OpenExisting); }, ErrorCode::Internal,
              "fs-not-file(" + Name("dir") + ")", "fs");
  WriteFile("plain", "x");
  // The two numbers are the access and the disposition. Read with CreateAlways shows 1,2, access 0
  // with OpenExisting shows 0,1, and 7 is not a disposition.
  ExpectError([&] { Open("plain/below", 1, 3, CreateAlways); }, ErrorCode::Internal,
              "fs-bad-open(" + Name("plain/below") + ",1,2)", "fs");
  ExpectError([&] { Open("plain", 0, 3, OpenExisting); }, ErrorCode::Internal,
              "fs-bad-open(" + Name("plain") + ",0,1)", "fs");
  ExpectError([&] { Open("plain", 1, 3, 7); }, ErrorCode::Internal,
              "fs-bad-open(" + Name("plain") + ",1,7)", "fs");
  if (::geteuid() != 0) {  // root passes permission checks
    ASSERT_EQ(::chmod(Name("plain").c_str(), 0400), 0);
    ExpectError([&] { Open("plain", 3, 1, OpenExisting); }, ErrorCode::Internal,
                "fs-open(" + Name("plain") + "): Permission denied", "fs");
  }
}

TEST_F(DiskFile, ANulInsideTheNameIsRefused) {
  WriteFile("a", "x");
  // The name keeps the NUL and everything after it. Opening or deleting it must not act on the
  // file "a", which is the part before the NUL.
  std::u16string name = Wide(Name("a")).str() + u'\0' + u"b";
  auto path = factory_->CreatePath(BaseString(name));
  EXPECT_EQ(path->GetName().str(), name);
  EXPECT_THROW(path->Open(1, 3, OpenExisting, 0), Error);
  EXPECT_THROW(path->Delete(), Error);
  // The refused Delete left "a" in place.
  EXPECT_EQ(::access(Name("a").c_str(), F_OK), 0);
}

TEST_F(DiskFile, NonAsciiNamesMeetTheSystemAsUtf8) {
  const std::string leaf = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb-\xc3\xbc.bin";  // "файл-ü.bin"
  auto path = factory_->CreatePath(Wide(Name(leaf)));
  ASSERT_TRUE(path->Open(2, 1, CreateNew, 0));
  EXPECT_EQ(::access(Name(leaf).c_str(), F_OK), 0);
  // The name comes back through GetName unchanged after the system has seen its UTF-8 bytes.
  EXPECT_EQ(path->GetName(), Wide(Name(leaf)));
}

TEST_F(DiskFile, NewTargetFlagMakesAnOwnerOnlyFile) {
  // A mask of 022 gives the plain file a known mode of 0666 & ~022 = 0644. The flagged file gets
  // 0600, which the mask leaves as it is.
  const mode_t old = ::umask(022);
  Open("private", 2, 1, CreateNew, Io::Fs::FlagNewTarget);
  Open("public", 2, 1, CreateAlways, 0);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(Name("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Name("public").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DiskFile, AccessDecidesWhatTheFileAllows) {
  WriteFile("f", "abc");
  auto reader = Open("f", 1, 3, OpenExisting);
  EXPECT_EQ(reader->GetAccess(), 1u);
  EXPECT_EQ(reader->ReadAt(1, 5).AsStringView(), "bc");
  ExpectError([&] { reader->WriteAt(0, Bytes("x")); }, ErrorCode::Refused,
              "fs-read-only(" + Name("f") + ")", "fs");
  ExpectError([&] { reader->SetSize(0); }, ErrorCode::Refused, "fs-read-only(" + Name("f") + ")",
              "fs");
  // A refused write or resize is a Refused error. Asking a read-only file for a sink is an
  // Internal error from the memory layer.
  ExpectError([&] { reader->CreateSink(); }, ErrorCode::Internal, "sink-on-nonwfile", "memory");
  // Flushing a read-only file succeeds quietly.
  reader->Flush();
  reader.Reset();

  auto writer = Open("f", 2, 1, OpenExisting);
  EXPECT_EQ(writer->GetAccess(), 2u);
  ExpectError([&] { writer->ReadAt(0, 1); }, ErrorCode::Refused,
              "fs-write-only(" + Name("f") + ")", "fs");
  ExpectError([&] { writer->CreateSource(); }, ErrorCode::Internal, "source-on-nonrfile",
              "memory");
  writer.Reset();
  EXPECT_EQ(Open("f", 3, 1, OpenExisting)->GetAccess(), 3u);
}

TEST_F(DiskFile, ReadWriteSizeAndFlush) {
  auto f = Open("f", 3, 1, CreateNew);
  f->WriteAt(0, Bytes("hello world"));
  EXPECT_EQ(f->GetSize(), 11u);
  EXPECT_EQ(f->ReadAt(6, 100).AsStringView(), "world");
  // Lengths past the end are clipped. A position near the top of the 64-bit range, where position
  // plus length would wrap, gives an empty result.
  EXPECT_EQ(f->ReadAt(0, 0xFFFFFFFFu).AsStringView(), "hello world");
  EXPECT_TRUE(f->ReadAt(11, 10).IsEmpty());
  EXPECT_TRUE(f->ReadAt(~uint64_t(0), 10).IsEmpty());
  EXPECT_TRUE(f->ReadAt(0, 0).IsEmpty());
  // Writing past the end fills bytes 11 to 19 with zeros and puts '!' at 20, so the size becomes
  // 21.
  f->WriteAt(20, Bytes("!"));
  EXPECT_EQ(f->ReadAt(0, 100).AsStringView(), std::string("hello world\0\0\0\0\0\0\0\0\0!", 21));
  f->SetSize(5);
  EXPECT_EQ(f->ReadAt(0, 100).AsStringView(), "hello");
  // Growing with SetSize adds zero bytes.
  f->SetSize(7);
  EXPECT_EQ(f->ReadAt(0, 100).AsStringView(), std::string("hello\0\0", 7));
  // An empty write leaves the size at 7.
  f->WriteAt(0, Binary());
  f->Flush();
  EXPECT_EQ(f->GetSize(), 7u);
}

TEST_F(DiskFile, StreamsMovePiecesOfAtMostOneMiB) {
  // Pieces are 1 MiB no matter how the data was written, here a 1000-byte write and then the rest.
  // So 2.5 MiB reads as 1 MiB, 1 MiB and 0.5 MiB.
  const uint32_t size = (5u << 20) / 2;  // 2.5 MiB
  const Binary data = Pattern(size);
  {
    auto f = Open("big", 3, 1, CreateNew);
    auto sink = f->CreateSink();
    sink->Write(data.Sub(0, 1000));
    sink->Write(data.Sub(1000, size - 1000));
    sink->Flush();
  }
  auto f = Open("big", 1, 3, OpenExisting);
  auto source = f->CreateSource();
  std::vector<uint32_t> sizes;
  Binary back;
  while (!source->IsEnd()) {
    Binary piece = source->Read();
    sizes.push_back(piece.GetSize());
    back.Append(piece);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1u << 20, 1u << 20, 1u << 19}));
  EXPECT_EQ(back, data);
  // The end position size + 10 is clipped to the file's end, leaving three bytes.
  EXPECT_EQ(Drain(*f->CreateSource(size - 3, size + 10)), data.Sub(size - 3, 3).AsStringView());
}

TEST_F(DiskFile, ASourceNeverChangesAPieceItsCallerStillHolds) {
  // Three full 1 MiB pieces. The fourth Read returns empty and sets the end.
  const uint32_t size = 3u << 20;
  const Binary data = Pattern(size, 5);
  Open("f", 2, 1, CreateNew)->WriteAt(0, data);
  auto source = Open("f", 1, 3, OpenExisting)->CreateSource();
  const Binary first = source->Read();
  Binary second = source->Read();  // the first is still held: a new buffer
  EXPECT_EQ(first, data.Sub(0, 1u << 20));
  EXPECT_EQ(second, data.Sub(1u << 20, 1u << 20));
  second = Binary();  // let go: its buffer may carry the next piece
  const Binary third = source->Read();
  EXPECT_EQ(third, data.Sub(2u << 20, 1u << 20));
  // The first piece, still held, has not been overwritten by the later reads.
  EXPECT_EQ(first, data.Sub(0, 1u << 20));
  EXPECT_TRUE(source->Read().IsEmpty());
  EXPECT_TRUE(source->IsEnd());
}

TEST_F(DiskFile, PositionsBeyondFourGiBRoundTrip) {
  const uint64_t g4 = uint64_t(1) << 32;
  auto f = Open("sparse", 3, 1, CreateNew);
  // The ten bytes straddle 2^32: 2^32 - 3 to 2^32 + 6. The size becomes 2^32 + 7.
  f->WriteAt(g4 - 3, Bytes("0123456789"));
  EXPECT_EQ(f->GetSize(), g4 + 7);
  EXPECT_EQ(f->ReadAt(g4 - 3, 10).AsStringView(), "0123456789");
  EXPECT_EQ(f->ReadAt(g4 + 1, 4).AsStringView(), "4567");
  EXPECT_EQ(f->ReadAt(g4 + 5, 100).AsStringView(), "89");
  EXPECT_TRUE(f->ReadAt(g4 + 7, 100).IsEmpty());
  // The two bytes before the write were never written and read as zeros.
  EXPECT_EQ(f->ReadAt(g4 - 5, 4).AsStringView(), std::string("\0\0" "01", 4));
  // The byte at 2^32 - 1 is '2', the third byte written.
  EXPECT_EQ(Drain(*f->CreateSource(g4 - 1)), "23456789");

  // A sink far out at 3 * 2^32 extends the file, and SetSize then cuts it back to keep "0123".
  auto sink = f->CreateSink(3 * g4);
  sink->Write(Bytes("far"));
  sink->Flush();
  EXPECT_EQ(f->GetSize(), 3 * g4 + 3);
  EXPECT_EQ(f->ReadAt(3 * g4, 3).AsStringView(), "far");
  f->SetSize(g4 + 1);
  EXPECT_EQ(f->GetSize(), g4 + 1);
  EXPECT_EQ(f->ReadAt(g4 - 3, 100).AsStringView(), "0123");
}

TEST_F(DiskFile, SharingAllowsOneWriterAtATime) {
  WriteFile("f", "data");
  const std::string inUse = "fs-in-use(" + Name("f") + ")";
  {
    // The writer opens with sharing 1, which allows others only to read.
    auto writer = Open("f", 3, 1, OpenExisting);
    ASSERT_TRUE(writer);
    // Every other writer is refused, whatever its sharing, and nothing is truncated.
    ExpectError([&] { Open("f", 2, 3, OpenExisting); }, ErrorCode::Refused, inUse, "fs");
    ExpectError([&] { Open("f", 3, 1, CreateAlways); }, ErrorCode::Refused, inUse, "fs");
    // CreateAlways was refused before it could truncate, so the four bytes remain.
    EXPECT_EQ(writer->GetSize(), 4u);
    // A reader that lets others write may read; one that does not is refused.
    auto reader = Open("f", 1, 3, OpenExisting);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ReadAt(0, 4).AsStringView(), "data");
    ExpectError([&] { Open("f", 1, 1, OpenExisting); }, ErrorCode::Refused, inUse, "fs");
  }
  {
    // Two readers with sharing 1 can hold the file together, but a writer is refused even with
    // sharing 3.
    auto reader1 = Open("f", 1, 1, OpenExisting);
    auto reader2 = Open("f", 1, 1, OpenExisting);
    ASSERT_TRUE(reader1 && reader2);
    ExpectError([&] { Open("f", 3, 3, OpenExisting); }, ErrorCode::Refused, inUse, "fs");
  }
  EXPECT_TRUE(Open("f", 3, 3, OpenExisting));  // all released
}

TEST_F(DiskFile, AWriterInAnotherProcessKeepsTheFileInUse) {
  WriteFile("f", "data");
  // The child reports over toParent whether it holds the file, then waits for a byte on toChild.
  // The parent therefore checks while the child still holds the file.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 1;
    try {
      auto held = Open("f", 3, 1, OpenExisting);
      char c = held ? 'y' : 'n';
      // Status becomes 0 only if both handshake bytes pass.
      if (::write(toParent[1], &c, 1) == 1 && ::read(toChild[0], &c, 1) == 1) status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ExpectError([&] { Open("f", 3, 1, OpenExisting); }, ErrorCode::Refused,
              "fs-in-use(" + Name("f") + ")", "fs");
  EXPECT_TRUE(Open("f", 1, 3, OpenExisting));
  // This releases the child, which exits and closes its handle.
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Open("f", 3, 1, OpenExisting));  // the holder is gone
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST_F(DiskFile, AnotherProcessIsRefusedWhileWeWrite) {
  WriteFile("f", "data");
  // The writer is opened before the fork, so the child's open meets a lock held by another
  // process.
  auto writer = Open("f", 3, 1, OpenExisting);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 0: refused as in use; 1: opened; 2: anything else.
    int status = 2;
    try {
      status = Open("f", 2, 3, OpenExisting) ? 1 : 2;
    } catch (const Error& e) {
      if (e.GetCode() == ErrorCode::Refused) status = 0;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DiskFile, DeleteRemovesTheFileAndAcceptsOneAlreadyGone) {
  WriteFile("f", "x");
  auto path = PathOf("f");
  path->Delete();
  EXPECT_EQ(::access(Name("f").c_str(), F_OK), -1);
  // Deleting a name that is already gone succeeds without error.
  path->Delete();
  ASSERT_EQ(::mkdir(Name("dir").c_str(), 0700), 0);
  ExpectError([&] { PathOf("dir")->Delete(); }, ErrorCode::Internal,
              "fs-delete(" + Name("dir") + "): Is a directory", "fs");
}

// A creating open never follows a link at the path: the write would land in
// whatever file the link names, which keeps its own (perhaps readable) mode.
// Opening an existing file through a link is still fine.
TEST_F(DiskFile, CreatingOpensRefuseALinkAtThePath) {
  WriteFile("victim", "victim");
  ASSERT_EQ(::chmod(Name("victim").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(Name("victim").c_str(), Name("link").c_str()), 0);
  ASSERT_EQ(::symlink(Name("nowhere").c_str(), Name("dangling").c_str()), 0);
  // Both a link to an existing file and a dangling link are refused, with both creating
  // dispositions.
  for (const char* leaf : {"link", "dangling"}) {
    for (uint32_t disposition : {CreateAlways, CreateNew}) {
      ExpectError([&] { Open(leaf, 2, 1, disposition, Io::Fs::FlagNewTarget); },
                  ErrorCode::Internal, "fs-is-link(" + Name(leaf) + ")", "fs");
    }
  }
  // The dangling link's target was not created.
  EXPECT_EQ(::access(Name("nowhere").c_str(), F_OK), -1);
  auto through = Open("link", 1, 3, OpenExisting);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->ReadAt(0, 100).AsStringView(), "victim");
  struct stat st;
  ASSERT_EQ(::stat(Name("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Two handles tell whether they are one file, whatever name reached it.
TEST_F(DiskFile, IdentityTellsOneFileFromAnother) {
  WriteFile("a", "a");
  WriteFile("b", "b");
  ASSERT_EQ(::link(Name("a").c_str(), Name("hard").c_str()), 0);
  ASSERT_EQ(::symlink(Name("a").c_str(), Name("soft").c_str()), 0);
  const auto identity = [&](const std::string& leaf) {
    // Both numbers come from the handle, not the name. If the cast fails, the pair stays {0, 0}
    // and the expectation above has already failed.
    auto id = Open(leaf, 1, 3, OpenExisting).Cast<Io::Fs::DiskIdentity>();
    EXPECT_TRUE(id) << leaf;
    std::pair<uint64_t, uint64_t> value{0, 0};
    if (id) id->GetIdentity(value.first, value.second);
    return value;
  };
  EXPECT_EQ(identity("a"), identity("hard"));
  // The hard link and the symbolic link both reach the file "a", so both give its pair.
  EXPECT_EQ(identity("a"), identity("soft"));
  EXPECT_NE(identity("a"), identity("b"));
}

// --- new files below a folder descriptor ---------------------------------------

namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The names are sorted, so comparisons do not depend on the folder's listing order. An empty
  // list also shows that no entry for uncommitted content is visible.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The content has no name in the folder until it is complete; an object
// destroyed before Commit leaves the folder as it was.
TEST_F(DiskFile, NewFileAppearsOnlyWhenCommitted) {
  Io::Fs::Descriptor folder = Io::Fs::OpenFolder(dir_);
  ASSERT_TRUE(folder);
  {
    // The arguments are the folder descriptor, the leaf to create in it, and the full name used in
    // messages.
    Io::Fs::NewFileAt file(folder.Get(), "f", Name("f"));
    file.Write(Bytes("abandoned"));
    EXPECT_TRUE(Entries(dir_).empty());
  }
  EXPECT_TRUE(Entries(dir_).empty());
  {
    Io::Fs::NewFileAt file(folder.Get(), "f", Name("f"));
    file.Write(Bytes("complete"));
    // Written counts the bytes written so far: 8 for "complete".
    EXPECT_EQ(file.Written(), 8u);
    file.Commit(false);
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"f"});
  struct stat st;
  ASSERT_EQ(::stat(Name("f").c_str(), &st), 0);
  // A committed file is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Open("f", 1, 3, OpenExisting)->ReadAt(0, 100).AsStringView(), "complete");
}

// Without replace, any entry of the name wins (a link is not followed); with
// replace, a file is replaced as a whole, a link or a folder is refused.
TEST_F(DiskFile, NewFileCommitRespectsWhatStandsAtTheName) {
  Io::Fs::Descriptor folder = Io::Fs::OpenFolder(dir_);
  WriteFile("old", "old");
  WriteFile("victim", "victim");
  ASSERT_EQ(::symlink(Name("victim").c_str(), Name("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Name("dir").c_str(), 0700), 0);
  // Each call builds, writes and commits a fresh object, which is destroyed when the call returns.
  // A refused commit therefore leaves nothing behind.
  const auto commit = [&](const char* leaf, bool replace) {
    Io::Fs::NewFileAt file(folder.Get(), leaf, Name(leaf));
    file.Write(Bytes("new"));
    file.Commit(replace);
  };
  ExpectError([&] { commit("old", false); }, ErrorCode::Internal, "fs-create(" + Name("old") + ")",
              "fs");
  ExpectError([&] { commit("link", false); }, ErrorCode::Internal,
              "fs-create(" + Name("link") + ")", "fs");
  ExpectError([&] { commit("link", true); }, ErrorCode::Internal,
              "fs-is-link(" + Name("link") + ")", "fs");
  // Replacing a folder raises an error; the test fixes no text for it.
  EXPECT_THROW(commit("dir", true), Error);
  EXPECT_EQ(Open("old", 1, 3, OpenExisting)->ReadAt(0, 100).AsStringView(), "old");
  EXPECT_EQ(Open("victim", 1, 3, OpenExisting)->ReadAt(0, 100).AsStringView(), "victim");
  // Nothing was left behind by the refused ones.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dir", "link", "old", "victim"}));

  // With replace, the existing file's content is replaced, and the folder still holds the same
  // four names.
  commit("old", true);
  EXPECT_EQ(Open("old", 1, 3, OpenExisting)->ReadAt(0, 100).AsStringView(), "new");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dir", "link", "old", "victim"}));
}

// Folders below a descriptor open only as themselves: a link, a file or a
// missing name is told apart, and never followed.
TEST_F(DiskFile, ChildFoldersAreNeverReachedThroughALink) {
  Io::Fs::Descriptor folder = Io::Fs::OpenFolder(dir_);
  ASSERT_EQ(::mkdir(Name("real").c_str(), 0700), 0);
  // The link's target is relative, naming "real" beside it.
  ASSERT_EQ(::symlink("real", Name("link").c_str()), 0);
  WriteFile("file", "x");
  Io::Fs::Descriptor child;
  // The result is an errno value, 0 on success. The link, the file and the missing name give
  // ELOOP, ENOTDIR and ENOENT, and other stays empty.
  EXPECT_EQ(Io::Fs::OpenChildFolder(folder.Get(), "real", child), 0);
  EXPECT_TRUE(child);
  Io::Fs::Descriptor other;
  EXPECT_EQ(Io::Fs::OpenChildFolder(folder.Get(), "link", other), ELOOP);
  EXPECT_EQ(Io::Fs::OpenChildFolder(folder.Get(), "file", other), ENOTDIR);
  EXPECT_EQ(Io::Fs::OpenChildFolder(folder.Get(), "missing", other), ENOENT);
  EXPECT_FALSE(other);
  // KindAt reports the link itself, not the folder it names.
  EXPECT_EQ(Io::Fs::KindAt(folder.Get(), "link", Name("link")), Io::Fs::EntryKind::Link);
  EXPECT_EQ(Io::Fs::KindAt(folder.Get(), "real", Name("real")), Io::Fs::EntryKind::Folder);
  EXPECT_EQ(Io::Fs::KindAt(folder.Get(), "missing", Name("missing")), Io::Fs::EntryKind::Absent);
  EXPECT_FALSE(Io::Fs::OpenFolder(Name("missing")));
}

TEST(DiskUmask, IsReadWithoutBeingChanged) {
  // umask both sets the mask and returns the old one, so 027 is put in place first.
  const mode_t before = ::umask(027);
  EXPECT_EQ(Io::Fs::CurrentUmask(), 027u);
  EXPECT_EQ(Io::Fs::CurrentUmask(), 027u);  // reading left it as it was
  ::umask(before);
  // The mask was restored before this check, so the result must equal the value saved before the
  // test.
  EXPECT_EQ(Io::Fs::CurrentUmask(), static_cast<uint32_t>(before));
}
