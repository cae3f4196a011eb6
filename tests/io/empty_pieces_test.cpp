// Empty pieces before a source's end: the file over a source, the buffering
// source and the bzip2 decompressor read past a long run of them, and a source
// that keeps returning nothing without ever ending raises "source-stalled"
// instead of holding them in a loop.
#include <gtest/gtest.h>

#include <functional>

#include "durev/Object.h"
#include "io/Buffering.h"
#include "io/Bz2.h"
#include "io/MemorySink.h"
#include "tests/io/TestStreams.h"

using namespace IoTest;

namespace {

// Delivers `gap` empty pieces before each of its pieces, then ends; a stalling
// one never ends and returns empty pieces from then on. So that a reader that
// spins fails instead of hanging, it gives up after many times the bound.
class GappySource final : public Object::Impl<GappySource, Io::Source> {
 public:
  GappySource(uint32_t gap, std::vector<Binary> pieces, bool stall)
      : gap_(gap), pieces_(pieces.begin(), pieces.end()), stall_(stall), left_(gap) {}
  bool IsEnd() override { return !stall_ && pieces_.empty(); }
  Binary Read() override {
    if (pieces_.empty()) {
      if (stall_ && ++stalled_ > 4 * Io::kMaxEmptyPieces) {
        throw Error::Internal("test", ErrorCode::Internal, "reader-spins");
      }
      return {};
    }
    if (left_ > 0) {
      --left_;
      return {};
    }
    left_ = gap_;
    Binary piece = pieces_.front();
    pieces_.pop_front();
    return piece;
  }

 private:
  const uint32_t gap_;
  std::deque<Binary> pieces_;
  const bool stall_;
  uint32_t left_;
  uint32_t stalled_ = 0;
};

Binary Compressed(const Binary& plain) {
  Io::Memory::MemorySink memory = Io::Memory::CreateMemorySink();
  auto creator = Object::Create<Io::Bz2::Compressor::Creator>(u"CID_Io::Bz2::Compressor_Creator");
  auto compressor = creator->Create(memory.sink, 1);
  compressor->Write(plain);
  compressor->Flush();
  return memory.Contents();
}

using Consumer = std::function<std::string(const FacePtr<Io::Source>&)>;

std::string ThroughFile(const FacePtr<Io::Source>& source) {
  auto factory = Object::Create<Io::Memory::FileFactory>(u"CID_Io::Memory::FileFactory");
  FacePtr<Io::File> file = factory->CreateFileOnSource(source);
  const uint64_t size = file->GetSize();
  std::string out;
  while (out.size() < size) out += file->ReadAt(out.size(), 0xFFFFFFFFu).AsStringView();
  return out;
}

std::string ThroughBuffering(const FacePtr<Io::Source>& source) {
  auto creator =
      Object::Create<Io::BufferingSource::Creator>(u"CID_Io::BufferingSource_Creator");
  FacePtr<Io::BufferingSource> buffering = creator->Create(source);
  buffering->SetChunkSizes(8, 8);
  return Drain(*buffering);
}

std::string ThroughBz2(const FacePtr<Io::Source>& source) {
  auto creator =
      Object::Create<Io::Bz2::Decompressor::Creator>(u"CID_Io::Bz2::Decompressor_Creator");
  return Drain(*creator->Create(source, false));
}

const std::string kText = "every piece of this text arrives after a run of empty pieces";

std::vector<Binary> Split(const Binary& whole, uint32_t pieces) {
  std::vector<Binary> out;
  const uint32_t step = (whole.GetSize() + pieces - 1) / pieces;
  for (uint32_t at = 0; at < whole.GetSize(); at += step) {
    out.push_back(whole.Sub(at, std::min(step, whole.GetSize() - at)));
  }
  return out;
}

}  // namespace

TEST(EmptyPieces, ARunShorterThanTheBoundIsReadPast) {
  const Binary compressed = Compressed(Bytes(kText));
  const struct {
    const char* name;
    Consumer consume;
    std::vector<Binary> pieces;
  } cases[] = {
      {"file over a source", ThroughFile, Split(Bytes(kText), 3)},
      {"buffering source", ThroughBuffering, Split(Bytes(kText), 3)},
      {"bzip2 decompressor", ThroughBz2, Split(compressed, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MakeObject<GappySource>(Io::kMaxEmptyPieces - 1, c.pieces, false);
    try {
      EXPECT_EQ(c.consume(source), kText);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(EmptyPieces, ASourceThatNeverEndsNorGivesDataRaisesStalled) {
  const Binary compressed = Compressed(Bytes(kText));
  const struct {
    const char* name;
    Consumer consume;
    std::vector<Binary> pieces;  // what comes before the stall
    const char* tag;
  } cases[] = {
      {"file over a source", ThroughFile, {Bytes("abc")}, "memory"},
      {"buffering source", ThroughBuffering, {Bytes("abc")}, "memory"},
      {"bzip2 signature", ThroughBz2, {Bytes("BZ")}, "bz2"},
      {"bzip2 stream", ThroughBz2, {compressed.Sub(0, compressed.GetSize() / 2)}, "bz2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = MakeObject<GappySource>(0, c.pieces, true);
    ExpectError([&] { c.consume(source); }, ErrorCode::Malformed, "source-stalled", c.tag);
  }
}

TEST(EmptyPieces, TheFileOverAStalledSourceKeepsWhatItRead) {
  auto factory = Object::Create<Io::Memory::FileFactory>(u"CID_Io::Memory::FileFactory");
  FacePtr<Io::File> file =
      factory->CreateFileOnSource(MakeObject<GappySource>(0, std::vector{Bytes("abc")}, true));
  EXPECT_EQ(file->ReadAt(0, 10).AsStringView(), "abc");
  ExpectError([&] { file->ReadAt(3, 10); }, ErrorCode::Malformed, "source-stalled", "memory");
  EXPECT_EQ(file->ReadAt(1, 10).AsStringView(), "bc");  // the lock was let go
}
