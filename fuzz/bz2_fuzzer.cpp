// Fuzz target of the bzip2 decompressing source.
//
// Input: a flag byte, a piece-size byte, then the stream. The stream reaches
// the decompressor in pieces of the chosen size (all at once for 0), with an
// empty piece ahead of each when flag 0x02 is set; flag 0x01 allows plain
// input. The decompressor may refuse the stream only as malformed, never
// loops, and in plain mode returns the stream unchanged. With flag 0x04 the
// stream (when short) is also compressed and must decompress to itself.
#include "durev/Object.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzStreams.h"
#include "io/Bz2.h"

namespace {

using FuzzCheck::GatherSink;
using FuzzCheck::PieceSource;

constexpr uint8_t kAllowPlain = 0x01;
constexpr uint8_t kEmptyPieces = 0x02;
constexpr uint8_t kRoundTrip = 0x04;
// Enough to see every stage; a small stream may stand for far more.
constexpr uint64_t kMaxOutput = 8u << 20;
constexpr uint32_t kMaxRoundTrip = 64u << 10;

// Everything the decompressor returns, up to kMaxOutput.
Binary Decompress(const FacePtr<Io::Bz2::Decompressor>& source) {
  Binary out;
  // Each read before the end takes at least one input byte or gives output.
  uint64_t emptyReads = 0;
  while (!source->IsEnd() && out.GetSize() < kMaxOutput) {
    const Binary piece = source->Read();
    if (piece.IsEmpty() && ++emptyReads > (1u << 20)) FuzzCheck::Fault("the decompressor spins");
    out.Append(piece);
  }
  if (!source->IsEnd()) return out;
  if (!source->Read().IsEmpty()) FuzzCheck::Fault("data after the end");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Module::RegisterOwnFactories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto decompressors = Object::Create<Io::Bz2::Decompressor::Creator>(u"CID_Io::Bz2::Decompressor_Creator");
  static auto compressors = Object::Create<Io::Bz2::Compressor::Creator>(u"CID_Io::Bz2::Compressor_Creator");
  FuzzCheck::Input input(data, size);
  const uint8_t flags = input.Byte();
  const uint32_t piece = input.Byte();
  const Binary stream = input.Rest();

  FuzzCheck::Refusable("decompression", [&] {
    auto source = MakeObject<PieceSource>(stream, piece * piece, (flags & kEmptyPieces) != 0);
    auto decompressor = decompressors->Create(source, (flags & kAllowPlain) != 0);
    const Binary out = Decompress(decompressor);
    if (!decompressor->IsCompressed() && !(out == stream)) FuzzCheck::Fault("plain input came out changed");
  }, {ErrorCode::Malformed});

  if ((flags & kRoundTrip) && stream.GetSize() <= kMaxRoundTrip) {
    FuzzCheck::Refusable("a round trip", [&] {
      auto sink = MakeObject<GatherSink>();
      auto compressor = compressors->Create(sink, 1 + piece % 9);
      compressor->Write(stream);
      compressor->Flush();
      auto decompressor = decompressors->Create(MakeObject<PieceSource>(sink->all, piece, false), false);
      if (!(Decompress(decompressor) == stream)) FuzzCheck::Fault("a round trip changed the data");
    }, {});
  }
  return 0;
}
