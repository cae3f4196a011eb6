// Archive streams: reading in pieces of the caller's size, the end, skipping,
// starting again, and the hold a stream has on its archive.
#include <gtest/gtest.h>

#include "durev/Error.h"
#include "tests/safearchive/ArchiveTestSupport.h"

namespace SafeArchiveTest {
namespace {

constexpr uint32_t kSize = 3 * 1048576 + 1234;

class FileArchiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = CreateArchive(dir / "a.sa");
    WriteDiskFile(dir / "f", content);
    archive->StoreFile(Wide(dir / "f"), u"", false);
    stream = archive->OpenStream(u"f");
  }
  void TearDown() override {
    stream = nullptr;
    archive->Close();
  }
  // Reads to the end in pieces of `piece` bytes.
  Binary ReadAll(uint32_t piece) {
    Binary all, data;
    while (uint32_t n = stream->Read(piece, data)) {
      EXPECT_EQ(data.GetSize(), n);
      all.Append(data);
    }
    return all;
  }

  TempDir dir;
  const Binary content = PatternBytes(kSize, 11);
  FacePtr<SafeArchive::FileArchive> archive;
  FacePtr<SafeArchive::FileArchiveStream> stream;
};

TEST_F(FileArchiveStreamTest, ReadsInPiecesOfAnySize) {
  for (uint32_t piece : {1u, 1000u, 4096u, 1048576u, 5000000u}) {
    stream->Rewind();
    if (piece == 1u) {
      // Byte by byte over the first blocks only; the rest in one go.
      Binary data;
      for (uint32_t i = 0; i < 9000; ++i) {
        ASSERT_EQ(stream->Read(1, data), 1u);
        ASSERT_EQ(data.GetData()[0], content.GetData()[i]) << i;
      }
      ASSERT_EQ(stream->Read(kSize, data), kSize - 9000);
      continue;
    }
    EXPECT_EQ(ReadAll(piece), content) << piece;
  }
}

TEST_F(FileArchiveStreamTest, ReadBeyondTheEndGivesTheWholeFileThenNothing) {
  Binary data;
  EXPECT_FALSE(stream->IsEnd());
  EXPECT_EQ(stream->Read(0xFFFFFFFF, data), kSize);
  EXPECT_EQ(data, content);
  EXPECT_TRUE(stream->IsEnd());
  EXPECT_EQ(stream->Read(100, data), 0u);
  EXPECT_TRUE(data.IsEmpty());
  EXPECT_TRUE(stream->IsEnd());
}

TEST_F(FileArchiveStreamTest, IsEndStaysFalseWhileBytesAreBuffered) {
  Binary data;
  ASSERT_EQ(stream->Read(kSize - 1, data), kSize - 1);
  EXPECT_FALSE(stream->IsEnd());
  ASSERT_EQ(stream->Read(10, data), 1u);
  EXPECT_EQ(data.GetData()[0], content.GetData()[kSize - 1]);
  EXPECT_TRUE(stream->IsEnd());
}

TEST_F(FileArchiveStreamTest, SkipDropsBytesInsideAndAcrossPieces) {
  Binary data;
  ASSERT_EQ(stream->Read(10, data), 10u);  // leaves a buffered remainder
  stream->Skip(5);                          // inside the buffer
  ASSERT_EQ(stream->Read(3, data), 3u);
  EXPECT_EQ(data, content.Sub(15, 3));
  stream->Skip(2 * 1048576);  // across the buffer and whole pieces
  ASSERT_EQ(stream->Read(7, data), 7u);
  EXPECT_EQ(data, content.Sub(18 + 2 * 1048576, 7));
  EXPECT_EQ(stream->GetPosition(), 25u + 2 * 1048576);
  stream->Skip(-4);  // a negative count does nothing
  EXPECT_EQ(stream->GetPosition(), 25u + 2 * 1048576);
}

TEST_F(FileArchiveStreamTest, SkipByTheLengthReachesTheEnd) {
  stream->Skip(kSize);
  Binary data;
  EXPECT_EQ(stream->Read(1, data), 0u);
  EXPECT_TRUE(stream->IsEnd());
  stream->Rewind();
  stream->Skip(int64_t(kSize) * 4);  // past the end ends early
  EXPECT_EQ(stream->GetPosition(), kSize);
  EXPECT_TRUE(stream->IsEnd());
}

TEST_F(FileArchiveStreamTest, RewindStartsAgainAtTheFirstByte) {
  Binary data;
  ASSERT_EQ(stream->Read(1500000, data), 1500000u);
  stream->Rewind();
  EXPECT_EQ(stream->GetPosition(), 0u);
  ASSERT_EQ(stream->Read(100, data), 100u);
  EXPECT_EQ(data, content.Sub(0, 100));
  EXPECT_EQ(stream->GetPosition(), 100u);
}

TEST_F(FileArchiveStreamTest, StreamKeepsItsArchiveObjectAlive) {
  FacePtr<SafeArchive::FileArchiveStream> kept = stream;
  stream = nullptr;
  archive = nullptr;  // the stream holds the last reference now
  Binary data;
  EXPECT_EQ(kept->Read(kSize, data), kSize);
  EXPECT_EQ(data, content);
  kept = nullptr;
  archive = NewArchive();
  archive->Open(Wide(dir / "a.sa"), {}, u"secret", false, {});  // closed cleanly
}

TEST_F(FileArchiveStreamTest, StreamsOverMissingPathsOrFoldersFail) {
  archive->CreateDirectory(u"d", false);
  EXPECT_THROW(archive->OpenStream(u"missing"), Error);
  EXPECT_THROW(archive->OpenStream(u"d"), Error);
  // Failed streams did not count as open.
  stream = nullptr;
  archive->Close();
  archive->Open(Wide(dir / "a.sa"), {}, u"secret", false, {});
}

}  // namespace
}  // namespace SafeArchiveTest
