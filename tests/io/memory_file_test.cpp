// The memory file, the file streams over it, its factory and the memory sink.
#include <gtest/gtest.h>

#include <thread>

#include "durev/Object.h"
#include "io/FileStreams.h"
#include "io/MemorySink.h"
#include "tests/io/TestStreams.h"

using namespace IoTest;

namespace {

// Returns the pointer even when creation fails, because EXPECT_TRUE only records a failure and the
// test goes on.
FacePtr<Io::File> NewMemoryFile() {
  auto file = Object::Create<Io::File>(u"CID_Io::Memory::File");
  EXPECT_TRUE(file);
  return file;
}

// A file of a fixed, possibly huge size that records what it was asked.
class ProbeFile final : public Object::Impl<ProbeFile, Io::File> {
 public:
  // Only the size and access numbers are stored, so a file of 4 GiB or more costs no memory.
  ProbeFile(uint64_t size, uint32_t access) : size(size), access(access) {}
  uint32_t GetAccess() override { return access; }
  // The stream is built over Self(), so its reads land in this probe's ReadAt, where the counts it
  // asks for are recorded.
  FacePtr<Io::FileSource> CreateSource(uint64_t s, uint64_t e) override {
    return Io::MakeFileSource(Self(), s, e);
  }
  FacePtr<Io::FileSink> CreateSink(uint64_t s) override { return Io::MakeFileSink(Self(), s); }
  uint64_t GetSize() override { return size; }
  void SetSize(uint64_t n) override { size = n; }
  // Records every requested count first, even for reads at or past the end, then returns at most
  // 16 bytes: for count 5 at size-5 it returns min(5, 5, 16) = 5 bytes.
  Binary ReadAt(uint64_t position, uint32_t count) override {
    counts.push_back(count);
    if (position >= size) return {};
    return Pattern(static_cast<uint32_t>(std::min<uint64_t>({count, size - position, 16})));
  }
  void WriteAt(uint64_t, const Binary&) override {}
  void Flush() override {}
  uint64_t size;
  uint32_t access;
  std::vector<uint32_t> counts;
};

}  // namespace

// Besides its size, the new file must report access 3 and be reachable as both Io::File and
// Io::DataAccessor, with the cast giving back the same object.
TEST(MemoryFile, NewFileIsEmptyReadWriteAndAnswersBothInterfaces) {
  auto file = NewMemoryFile();
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(file->GetAccess(), 3u);
  EXPECT_TRUE(file->ReadAt(0, 100).IsEmpty());
  EXPECT_TRUE(Object::Create<Io::DataAccessor>(u"CID_Io::Memory::File"));
  EXPECT_TRUE(file.Cast<Io::DataAccessor>().SameObject(file));
  // Each creation is a new file.
  auto other = NewMemoryFile();
  // A write to the second file must leave the first at size 0.
  other->WriteAt(0, Bytes("x"));
  EXPECT_EQ(file->GetSize(), 0u);
}

// A read of the whole content returns the very buffer that was written, and a count of 0xFFFFFFFF
// still counts as whole.
TEST(MemoryFile, WholeWriteAndWholeReadShareTheBuffer) {
  auto file = NewMemoryFile();
  const Binary piece = Bytes("0123456789");
  file->WriteAt(0, piece);
  const Binary whole = file->ReadAt(0, 10);
  EXPECT_TRUE(whole.SharesWith(piece));
  EXPECT_TRUE(file->ReadAt(0, 0xFFFFFFFFu).SharesWith(piece));

  // A partial read is a new piece that does not share the written buffer.
  const Binary tail = file->ReadAt(2, 100);
  EXPECT_EQ(tail.AsStringView(), "23456789");
  EXPECT_FALSE(tail.SharesWith(piece));
  EXPECT_EQ(file->ReadAt(3, 2).AsStringView(), "34");
  EXPECT_TRUE(file->ReadAt(10, 1).IsEmpty());
  EXPECT_TRUE(file->ReadAt(11, 1).IsEmpty());
  // Reads at or past the end are empty, including position ~0, where position plus count would
  // wrap around to 0.
  EXPECT_TRUE(file->ReadAt(~uint64_t(0), 1).IsEmpty());
}

// Whole reads share the buffer, so a later write must not change it in place: both the piece
// handed in and the piece read back keep "abcdef".
TEST(MemoryFile, LaterWritesNeverChangeAPieceHandedInOrOut) {
  auto file = NewMemoryFile();
  const Binary written = Bytes("abcdef");
  file->WriteAt(0, written);
  const Binary readBack = file->ReadAt(0, 6);
  file->WriteAt(2, Bytes("XY"));
  EXPECT_EQ(written.AsStringView(), "abcdef");
  EXPECT_EQ(readBack.AsStringView(), "abcdef");
  EXPECT_EQ(file->ReadAt(0, 6).AsStringView(), "abXYef");
}

TEST(MemoryFile, WritesPlaceBytesAndKeepTheTail) {
  struct Case {
    const char* name;
    uint64_t position;
    const char* data;
    std::string expected;
  } cases[] = {
      {"inside keeps the tail", 2, "XY", "abXYefgh"},
      {"at the end appends", 8, "XY", "abcdefghXY"},
      {"over the end grows", 7, "XYZ", "abcdefgXYZ"},
      {"past the end fills zeros", 10, "Z", std::string("abcdefgh\0\0Z", 11)},
      {"shorter at zero keeps the tail", 0, "XY", "XYcdefgh"},
      {"empty piece changes nothing", 3, "", "abcdefgh"},
  };
  // Each case starts from a fresh 8-byte file, e.g. "Z" at 10 leaves zeros at 8 and 9, for 11
  // bytes; "XYZ" at 7 ends at 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = NewMemoryFile();
    file->WriteAt(0, Bytes("abcdefgh"));
    file->WriteAt(c.position, Bytes(c.data));
    EXPECT_EQ(file->GetSize(), c.expected.size());
    EXPECT_EQ(file->ReadAt(0, 100).AsStringView(), c.expected);
  }
}

TEST(MemoryFile, SetSizeGrowsWithZerosAndTruncates) {
  auto file = NewMemoryFile();
  file->WriteAt(0, Bytes("abcdef"));
  // Shrinking to 3 keeps "abc", then growing to 5 appends two zero bytes.
  file->SetSize(3);
  EXPECT_EQ(file->ReadAt(0, 100).AsStringView(), "abc");
  file->SetSize(5);
  EXPECT_EQ(file->ReadAt(0, 100).AsStringView(), std::string("abc\0\0", 5));
  file->SetSize(0);
  EXPECT_EQ(file->GetSize(), 0u);
  // Flush on a memory file just has to return without an error.
  file->Flush();
}

// Content must stay below 2^32 bytes: a size of 2^32, or one byte written at 0xFFFFFFFF (ending at
// 2^32), both fail with the needed size in the message.
TEST(MemoryFile, RefusesContentBeyondFourGiB) {
  auto file = NewMemoryFile();
  ExpectError([&] { file->SetSize(uint64_t(1) << 32); }, ErrorCode::Internal,
              "mf-toobig(4294967296)", "memory");
  ExpectError([&] { file->WriteAt(0xFFFFFFFFu, Bytes("x")); }, ErrorCode::Internal,
              "mf-toobig(4294967296)", "memory");
  // The refused calls leave the file empty.
  EXPECT_EQ(file->GetSize(), 0u);
}

// The file is sized to 16384 bytes up front, so each thread only overwrites its own 4096-byte
// block and never grows the file; every read back must equal its block.
TEST(MemoryFile, ConcurrentWritersAndReadersSeeWholeOperations) {
  auto file = NewMemoryFile();
  file->SetSize(4 * 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Binary block = Pattern(4096, t);
      for (int i = 0; i < 200; ++i) {
        file->WriteAt(uint64_t(t) * 4096, block);
        const Binary back = file->ReadAt(uint64_t(t) * 4096, 4096);
        // ASSERT_EQ in the lambda stops only that thread's loop.
        ASSERT_EQ(back, block);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file->GetSize(), 4u * 4096);
}

TEST(FileStreams, SourceEndIsFixedAtCreation) {
  auto file = NewMemoryFile();
  file->WriteAt(0, Bytes("hello"));
  // The source's end is taken here at 5 bytes, so the later append is not seen.
  auto source = file->CreateSource();
  file->WriteAt(5, Bytes(" world"));
  EXPECT_FALSE(source->IsEnd());
  EXPECT_EQ(Drain(*source), "hello");
  EXPECT_TRUE(source->IsEnd());
  EXPECT_TRUE(source->Read().IsEmpty());
  EXPECT_TRUE(file->CreateSource(0, Io::EndOfFile));
  // The range [3, 8) of "hello world" is "lo wo".
  auto source2 = file->CreateSource(3, 8);
  EXPECT_EQ(Drain(*source2), "lo wo");
}

// Over a whole memory file, one Read delivers the written buffer itself and the source is then at
// its end.
TEST(FileStreams, SourceOverWholeMemoryFileDeliversTheContentUncopied) {
  auto file = NewMemoryFile();
  const Binary piece = Pattern(1000);
  file->WriteAt(0, piece);
  auto source = file->CreateSource();
  EXPECT_TRUE(source->Read().SharesWith(piece));
  EXPECT_TRUE(source->IsEnd());
  EXPECT_TRUE(source.Cast<Io::Source>());
  EXPECT_TRUE(source.Cast<Io::FileSource>());
}

// When the file shrinks below the source's position, Read gives nothing and the source reports its
// end.
TEST(FileStreams, SourceStopsWhenTheFileShrinksUnderIt) {
  auto file = NewMemoryFile();
  file->WriteAt(0, Bytes("abcdef"));
  auto source = file->CreateSource();
  file->SetSize(0);
  EXPECT_TRUE(source->Read().IsEmpty());
  EXPECT_TRUE(source->IsEnd());
}

TEST(FileStreams, SourceAsksForAllThatIsLeftEvenBeyondFourGiB) {
  // A window of exactly 4 GiB: taking the count as 32 bits would ask for 0 bytes.
  auto file = MakeObject<ProbeFile>(uint64_t(1) << 32, Io::AccessRead);
  // Over a 2^32-byte window the source asks for 0xFFFFFFFF, and the probe hands back 16 bytes.
  auto source = FacePtr<Io::File>(file)->CreateSource();
  EXPECT_EQ(source->Read().GetSize(), 16u);
  ASSERT_EQ(file->counts.size(), 1u);
  EXPECT_EQ(file->counts[0], 0xFFFFFFFFu);
  // Five bytes before the end, the source asks for exactly those 5.
  auto tail = FacePtr<Io::File>(file)->CreateSource((uint64_t(1) << 32) - 5);
  EXPECT_EQ(tail->Read().GetSize(), 5u);
  EXPECT_EQ(file->counts.back(), 5u);
}

TEST(FileStreams, SinkWritesFromItsStartAndFlushesTheFile) {
  auto file = NewMemoryFile();
  file->WriteAt(0, Bytes("0123456789"));
  auto sink = file->CreateSink(4);
  // Writes follow one another from position 4, and an empty write moves nothing, so "ab" and "cd"
  // replace bytes 4 to 7.
  sink->Write(Bytes("ab"));
  sink->Write(Bytes(""));
  sink->Write(Bytes("cd"));
  sink->Flush();
  EXPECT_EQ(file->ReadAt(0, 100).AsStringView(), "0123abcd89");
  EXPECT_TRUE(sink.Cast<Io::FileSink>());
}

// The file's access is checked when a stream is made, not on its first read or write.
TEST(FileStreams, AccessIsCheckedWhenAStreamIsCreated) {
  FacePtr<Io::File> writeOnly = MakeObject<ProbeFile>(10, Io::AccessWrite);
  ExpectError([&] { writeOnly->CreateSource(); }, ErrorCode::Internal, "source-on-nonrfile",
              "memory");
  EXPECT_TRUE(writeOnly->CreateSink());
  FacePtr<Io::File> readOnly = MakeObject<ProbeFile>(10, Io::AccessRead);
  ExpectError([&] { readOnly->CreateSink(); }, ErrorCode::Internal, "sink-on-nonwfile", "memory");
}

// The source still reads after the last outside pointer to its file is gone.
TEST(FileStreams, AStreamKeepsItsFileAlive) {
  FacePtr<Io::FileSource> source;
  {
    auto file = NewMemoryFile();
    file->WriteAt(0, Bytes("kept"));
    source = file->CreateSource();
  }
  EXPECT_EQ(Drain(*source), "kept");
}

TEST(MemorySink, GathersWhatIsWrittenInItsFile) {
  Io::Memory::MemorySink m = Io::Memory::CreateMemorySink();
  EXPECT_TRUE(m.Contents().IsEmpty());
  const Binary first = Bytes("one ");
  // The first write is kept without a copy, so Contents shares its buffer; later writes append.
  m.sink->Write(first);
  EXPECT_TRUE(m.Contents().SharesWith(first));
  m.sink->Write(Bytes("two"));
  m.sink->Flush();
  EXPECT_EQ(m.Contents().AsStringView(), "one two");
  EXPECT_EQ(m.file->GetAccess(), 3u);
  EXPECT_EQ(first.AsStringView(), "one ");
}
