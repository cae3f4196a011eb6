// Data and chain streams: framing, piece sizes, the open-state bookkeeping,
// streams released early, damaged streams and files beyond 4 GiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "encrarfs/ChainStreams.h"
#include "encrarfs/EncryptedArchiveFsImpl.h"
#include "tests/encrarfs/ArchiveChecker.h"
#include "tests/encrarfs/ArfsTestUtil.h"

namespace ArfsTest {
namespace {

using ::testing::IsEmpty;

// Tests compare the outermost error text word for word, so these strings must match the library's
// messages exactly.
const char kStillOpen[] = "File cannot be overwritten or deleted because it is still opened.";
const char kNotClosed[] = "File was not closed correctly. It cannot be read.";

// Each parameter builds a fresh archive with its own cipher; Reopen drops the current instance
// before opening the same file again, so only one instance works on the bytes at a time.
struct StreamsTest : ::testing::TestWithParam<EncryptionMethod> {
  void SetUp() override {
    file = NewFile();
    fs = Factory()->Create(file, u"pw", {}, GetParam());
  }
  void Reopen() {
    fs.Reset();
    fs = Factory()->OpenWithPassword(file, u"pw");
  }
  FacePtr<VectorFile> file;
  FacePtr<EncryptedArchiveFs> fs;
};

TEST_P(StreamsTest, PiecesOfAnySizeRoundTrip) {
  // Worked sizes: the data is 3158073 bytes, and the listed pieces add up to 2629648, so the final
  // write carries the remaining 528425 bytes.
  const Binary data = RandomData(3 * 0x100000 + 12345, 9);
  FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"f", false);
  uint32_t at = 0;
  for (uint32_t piece : {1u, 4095u, 4097u, 0u, 0x100007u, 8u, 0x180000u}) {
    // Clamping keeps at within the data, and the zero entry sends an empty write through the sink
    // on purpose.
    piece = std::min(piece, data.GetSize() - at);
    sink->Write(data.Sub(at, piece));
    at += piece;
  }
  sink->Write(data.Sub(at, data.GetSize() - at));
  sink->Flush();
  Reopen();
  EXPECT_EQ(fs->GetInfo(u"f").size, data.GetSize());
  // A chain source hands out at most one run (255 blocks) per read.
  FacePtr<Io::Source> source = fs->OpenFileRead(u"f");
  Binary back;
  while (!source->IsEnd()) {
    const Binary piece = source->Read();
    // The limit allows 16 bytes beyond 255 whole 4096-byte blocks.
    EXPECT_LE(piece.GetSize(), 255u * 4096 + 16);
    back.Append(piece);
  }
  EXPECT_EQ(back, data);
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
}

TEST_P(StreamsTest, WritingAfterFlushIsRefused) {
  FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"f", false);
  sink->Write(Text("abc"));
  sink->Flush();
  EXPECT_EQ(Outer(ErrorOf([&] { sink->Write(Text("more")); })), "encrarfs-sinkclosed");
  EXPECT_EQ(Outer(ErrorOf([&] { sink->Flush(); })), "encrarfs-sinkclosed");
  EXPECT_EQ(ReadFile(fs, u"f"), Text("abc"));
}

TEST_P(StreamsTest, ChainSinkRefusesWorkAfterItsEnd) {
  // This downcast only holds when the factory returns an EncryptedArchiveFsImpl; the test then
  // works on its store directly.
  auto* impl = static_cast<EncryptedArchiveFsImpl*>(fs.get());
  // The mutex and the UpdateGuard stay held for the whole test while the chain and its streams are
  // built by hand.
  std::lock_guard<std::recursive_mutex> lock(impl->Mutex());
  UpdateGuard update(impl->Store());
  const uint32_t block = impl->Store().NewChain(2);
  auto sink = MakeObject<BasicFileSinkImpl>(impl->Self(), block, true);
  sink->Write(Text("payload"));
  sink->Flush();
  // Once flushed, the chain sink answers Write and Flush with two different codes, and both are
  // checked.
  EXPECT_EQ(Outer(ErrorOf([&] { sink->Write(Text("x")); })), "encrarfs-filenotready");
  EXPECT_EQ(Outer(ErrorOf([&] { sink->Flush(); })), "encrarfs-filenotopened");
  // The same block opens a source, so the flushed payload is read straight off the chain.
  auto source = MakeObject<BasicFileSourceImpl>(impl->Self(), block, true);
  EXPECT_EQ(ReadSource(source), Text("payload"));
}

// A failed or cancelled store releases its sink without Flush: what it wrote
// is given back, a replaced file keeps its old content, a new file goes away.
TEST_P(StreamsTest, SinkReleasedWithoutFlushGivesItsWorkBack) {
  WriteFile(fs, u"f", Text("old content"));
  const std::vector<uint8_t> before = file->Bytes();
  {
    // The replacement and the new file are open at once, and both sinks are released at the
    // closing brace without Flush.
    FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"f", true);
    sink->Write(RandomData(5000, 1));
    FacePtr<Io::Sink> fresh = fs->OpenFileWrite(u"g", false);
    fresh->Write(RandomData(300000, 2));
    // A new file shows while it is written.
    EXPECT_EQ(fs->GetType(u"g"), EntryFile);
  }
  // Once released, the unflushed new file is gone and the replaced file keeps its old size of 11
  // bytes.
  EXPECT_EQ(fs->GetType(u"g"), EntryAbsent);
  EXPECT_EQ(fs->GetInfo(u"f").size, 11u);
  EXPECT_EQ(ReadFile(fs, u"f"), Text("old content"));
  EXPECT_EQ(U32(file->Bytes(), 52), 0u);
  EXPECT_EQ(U32(file->Bytes(), 44), U32(before, 44)) << "every block came back";
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
  Reopen();
  EXPECT_EQ(fs->GetType(u"g"), EntryAbsent);
  EXPECT_EQ(ReadFile(fs, u"f"), Text("old content"));
  // Writing it again works as ever.
  WriteFile(fs, u"f", Text("new"), true);
  EXPECT_EQ(ReadFile(fs, u"f"), Text("new"));
  EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
}

TEST_P(StreamsTest, ReadersAndWritersExcludeEachOther) {
  WriteFile(fs, u"f", Text("content"));
  {
    FacePtr<Io::Sink> writer = fs->OpenFileWrite(u"g", false);
    // A file still being written cannot be opened for reading.
    EXPECT_EQ(Outer(ErrorOf([&] { fs->OpenFileRead(u"g"); })), kStillOpen);
    writer->Write(Text("g"));
    writer->Flush();
    EXPECT_EQ(ReadFile(fs, u"g"), Text("g"));
  }
  {
    FacePtr<Io::Source> first = fs->OpenFileRead(u"f");
    // Two readers may share one file, but either of them alone blocks writing and deleting it.
    FacePtr<Io::Source> second = fs->OpenFileRead(u"f");
    EXPECT_EQ(Outer(ErrorOf([&] { fs->OpenFileWrite(u"f", true); })), kStillOpen);
    EXPECT_EQ(ReadSource(first), Text("content"));
    EXPECT_EQ(Outer(ErrorOf([&] { fs->DeleteFile(u"f"); })), kStillOpen);
    second->Read();  // not read to its end, then released
  }
  // Deletion works once both sources are released, including the one not read to its end.
  fs->DeleteFile(u"f");
  EXPECT_EQ(fs->GetType(u"f"), EntryAbsent);
}

// Streams know their entries by path, so Move leaves an open entry, and a
// folder with one below it, where it is until the stream ends.
TEST_P(StreamsTest, MoveRefusesOpenEntriesUntilTheirStreamsEnd) {
  struct Mover {
    const char* name;
    std::function<void(const FacePtr<EncryptedArchiveFs>&)> move;
  };
  const std::vector<Mover> movers{
      {"rename the file", [](auto& fs) { fs->Move(u"d\\f", u"g", MoveRename); }},
      {"move the file into another folder", [](auto& fs) { fs->Move(u"d\\f", u"e", MoveIntoFolder); }},
      {"move its folder", [](auto& fs) { fs->Move(u"d", u"e\\d2", MoveToPath); }},
  };
  const Binary old = RandomData(9000, 4);
  const Binary fresh = RandomData(7000, 5);
  for (const Mover& mover : movers) {
    for (const bool writer : {false, true}) {
      SCOPED_TRACE(std::string(mover.name) + (writer ? " while it is written" : " while it is read"));
      // SetUp runs again for each case, so every mover starts on a new archive holding folders d
      // and e.
      SetUp();
      fs->CreateDirectory(u"d", false);
      fs->CreateDirectory(u"e", false);
      WriteFile(fs, u"d\\f", old);
      FacePtr<Io::Source> reader;
      FacePtr<Io::Sink> sink;
      if (writer) {
        sink = fs->OpenFileWrite(u"d\\f", true);
        sink->Write(fresh);
      } else {
        reader = fs->OpenFileRead(u"d\\f");
      }
      // The move fails with the still-open text whichever of the file or its folder is moved.
      EXPECT_EQ(Outer(ErrorOf([&] { mover.move(fs); })), kStillOpen);
      EXPECT_EQ(fs->GetType(u"d\\f"), EntryFile);
      // Nothing took the entry's place, so its stream ends on it.
      if (writer) {
        sink->Flush();
        EXPECT_EQ(fs->GetInfo(u"d\\f").size, fresh.GetSize());
        EXPECT_EQ(ReadFile(fs, u"d\\f"), fresh);
      } else {
        EXPECT_EQ(ReadSource(reader), old);
      }
      // Ended, the entry moves and is not open any more.
      mover.move(fs);
      // The entry's place depends on the mover: renaming gives d\g, moving into a folder gives
      // e\f, and moving the folder gives e\d2\f.
      const BaseString moved = fs->GetType(u"e\\f") == EntryFile    ? u"e\\f"
                               : fs->GetType(u"d\\g") == EntryFile ? u"d\\g"
                                                                    : u"e\\d2\\f";
      EXPECT_EQ(ReadFile(fs, moved), writer ? fresh : old);
      // Deleting the moved file leaves an empty archive for the consistency check.
      fs->DeleteFile(moved);
      EXPECT_THAT(CheckArchive(file->Bytes(), fs), IsEmpty());
    }
  }
}

TEST_P(StreamsTest, ReadingToTheEndSavesTheAccessTime) {
  WriteFile(fs, u"f", Text("content"));
  fs->SetTime(u"f", TimeAccess, 5);
  EXPECT_EQ(ReadFile(fs, u"f"), Text("content"));
  Reopen();
  // After reopening, the access time is later than the 5 set before the read, so the full read
  // stored it.
  EXPECT_GT(fs->GetInfo(u"f").accessTime, 5u);
}

// Test names come out as Plain, Aes256 or Aes128.
INSTANTIATE_TEST_SUITE_P(Ciphers, StreamsTest, ::testing::Values(kPlain, kAes256, kAes128),
                         [](const auto& info) {
                           return info.param.cipher == CipherNone ? std::string("Plain")
                                                                  : "Aes" + std::to_string(info.param.keyLength);
                         });

// ---- Damaged streams in an AES-256 archive ----

class DamagedStreamTest : public ::testing::Test {
 protected:
  // The archive holds one 10000-byte file, and its bytes are saved once; each test changes bytes_
  // and then lets ReadDamaged write them back and open the result.
  void SetUp() override {
    file_ = NewFile();
    auto fs = Factory()->Create(file_, u"pw", {}, kAes256);
    WriteFile(fs, u"f", RandomData(10000, 4));
    fs.Reset();
    bytes_ = file_->Bytes();
    // Free list {3, 252}: the file takes 254, then 252..253 for the rest.
    at_ = DataAt(254);
    // The 64-bit prefix at at_ holds the stream length; 10016 is 10000 bytes rounded up to 626
    // whole 16-byte blocks, the last of them padding, and the cipher text starts 40 bytes after
    // at_.
    ASSERT_EQ(U64(bytes_, at_), 8u + 32 + 10016);
  }
  Error ReadDamaged() {
    // SetBytes replaces the whole file, so every call opens the archive fresh.
    file_->SetBytes(bytes_);
    auto fs = Factory()->OpenWithPassword(file_, u"pw");
    return ErrorOf([&] { ReadFile(fs, u"f"); });
  }
  FacePtr<VectorFile> file_;
  std::vector<uint8_t> bytes_;
  uint64_t at_ = 0;
};

TEST_F(DamagedStreamTest, StreamShorterThanItsVector) {
  // A length of 18 (8 + 10) ends before the cipher text at offset 40, and the read must report a
  // corrupted archive with the not-closed text.
  for (int i = 0; i < 8; ++i) bytes_[at_ + i] = i == 0 ? 8 + 10 : 0;
  const Error e = ReadDamaged();
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(Outer(e), kNotClosed);
}

TEST_F(DamagedStreamTest, WrongCheckValue) {
  bytes_[at_ + 8 + 32] ^= 1;  // the first cipher block holds the check value
  const Error e = ReadDamaged();
  EXPECT_EQ(e.GetCode(), ErrorCode::ArchiveCorrupted);
  EXPECT_EQ(Outer(e), kNotClosed);
}

TEST_F(DamagedStreamTest, DamagedLastBlockEndsInTheCorruptionError) {
  // Worked offset: the stream is 10048 bytes long, so its last byte is index 10047; taking away
  // 4088 bytes for block 254 and 4096 for block 252 leaves 1863 within block 253.
  const uint64_t last = DataAt(253) + (10048 - 1 - 4088 - 4096);
  bytes_[last] ^= 0x80;  // breaks the padding of the last cipher block
  EXPECT_EQ(ReadDamaged().GetCode(), ErrorCode::ArchiveCorrupted);
}

TEST_F(DamagedStreamTest, PrefixBeyondTheChain) {
  bytes_[at_ + 2] = 1;  // + 65536: more than the two blocks hold
  EXPECT_EQ(ReadDamaged().GetCode(), ErrorCode::ArchiveCorrupted);
}

// ---- Beyond 4 GiB ----

TEST(LargeFileTest, FilesAbove4GiBKeepTheir64BitSizes) {
#if defined(__SANITIZE_ADDRESS__)
  // Moving 4 GiB through the streams takes minutes under the sanitizer; the
  // code paths are the ones the smaller files above already take there.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  // The file is backed by a SparseFile, and the archive uses no cipher.
  auto file = MakeObject<SparseFile>();
  auto fs = Factory()->Create(file, u"", {}, kPlain);
  // The size is 4 GiB plus 4097 bytes, so it needs more than 32 bits.
  const uint64_t size = (uint64_t(1) << 32) + 4097;
  const uint32_t piece = 16 << 20;
  const Binary zeros(piece);
  Binary first(piece);
  first.GetWritableData()[0] = 0xA5;
  // Because 2^32 is a multiple of 16 MiB, size % piece is 4097, and this last piece ends on the
  // 0x5A marker.
  Binary last(uint32_t(size % piece));
  last.GetWritableData()[last.GetSize() - 1] = 0x5A;
  {
    FacePtr<Io::Sink> sink = fs->OpenFileWrite(u"big", false);
    sink->Write(first);
    // The loop runs for at = 1..255 pieces, so 255 zero pieces follow the first one and 256 pieces
    // of 16 MiB cover the first 4 GiB.
    for (uint64_t at = piece; at + piece <= size; at += piece) sink->Write(zeros);
    sink->Write(last);
    sink->Flush();
  }
  fs.Reset();
  fs = Factory()->OpenWithPassword(file, u"");
  EXPECT_EQ(fs->GetInfo(u"big").size, size);
  FacePtr<Io::Source> source = fs->OpenFileRead(u"big");
  uint64_t total = 0;
  uint8_t firstByte = 0, lastByte = 0;
  uint64_t nonZero = 0;
  while (!source->IsEnd()) {
    const Binary p = source->Read();
    // Skipping empty reads keeps the first-byte capture and the last-byte index off empty pieces.
    if (p.IsEmpty()) continue;
    if (total == 0) firstByte = p.GetData()[0];
    lastByte = p.GetData()[p.GetSize() - 1];
    // Only one byte per 4096 of each piece is sampled, and each non-zero sample is counted.
    for (uint32_t i = 0; i < p.GetSize(); i += 4096) nonZero += p.GetData()[i] != 0;
    total += p.GetSize();
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(firstByte, 0xA5);
  EXPECT_EQ(lastByte, 0x5A);
  EXPECT_EQ(nonZero, 1u);
}

}  // namespace
}  // namespace ArfsTest
