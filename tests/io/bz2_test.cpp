// bzip2 filters: round trips, the empty stream byte for byte, interchange with
// the system's bzip2 tool, plain mode, corrupt and truncated input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "durev/Object.h"
#include "io/Bz2.h"
#include "tests/io/TestStreams.h"
#include "tests/support/TempDir.h"

// Declared with C linkage so that the last test can call the library's failed-check hook by its
// plain name.
extern "C" void BZ2_bz__AssertH__fail(int errcode);

using namespace IoTest;

namespace {

// Builds a compressor that writes to next, through the creator registered under its class id.
// blockSize is passed straight to Create; RefusesABlockSizeOutsideOneToNine shows that only 1 to 9
// are accepted.
FacePtr<Io::Bz2::Compressor> NewCompressor(const FacePtr<Io::Sink>& next, uint32_t blockSize) {
  auto creator =
      Object::Create<Io::Bz2::Compressor::Creator>(u"CID_Io::Bz2::Compressor_Creator");
  EXPECT_TRUE(creator);
  return creator->Create(next, blockSize);
}

// Wraps the pieces in a ListSource, so the decompressor takes them one piece per read. allowPlain
// decides whether input without a bzip2 signature passes through unchanged or raises Malformed.
FacePtr<Io::Bz2::Decompressor> NewDecompressor(std::vector<Binary> pieces, bool allowPlain) {
  auto creator =
      Object::Create<Io::Bz2::Decompressor::Creator>(u"CID_Io::Bz2::Decompressor_Creator");
  EXPECT_TRUE(creator);
  return creator->Create(MakeObject<ListSource>(std::move(pieces)), allowPlain);
}

// Text-like data: words from a small vocabulary with random numbers, so it
// compresses but not trivially.
Binary TextLike(uint32_t size, uint32_t seed) {
  // rng() % 6 picks one of these six entries. A seed gives the same text every run, so a failing
  // case repeats.
  static const char* words[] = {"archive ", "stream ", "block ", "key ", "folder ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += words[rng() % 6];
    // About one step in four adds a number below 100000, so the text does not settle into a short
    // repeating cycle.
    if (rng() % 4 == 0) s += std::to_string(rng() % 100000) + ' ';
  }
  // The last word may overshoot the target, so the string is trimmed to exactly size bytes.
  s.resize(size);
  return Bytes(s);
}

Binary Random(uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Binary b(size);
  uint8_t* p = b.GetWritableData();
  // Only the low byte of each generator output is kept. Such bytes hardly compress, which tests
  // the compressor where it gains nothing.
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(rng());
  return b;
}

// Each piece becomes one Write, and a single Flush ends the stream. The default of 9 matches the
// bzip2 -9 run in MatchesTheSystemToolBothWays.
std::string Compress(const std::vector<Binary>& pieces, uint32_t blockSize = 9) {
  auto out = MakeObject<RecordingSink>();
  auto c = NewCompressor(out, blockSize);
  for (const Binary& p : pieces) c->Write(p);
  c->Flush();
  return out->Joined();
}

std::vector<Binary> Cut(std::string_view s, size_t piece) {
  std::vector<Binary> out;
  // The last piece holds whatever is left. For example, 10 bytes cut at 4 give pieces of 4, 4 and
  // 2, and an empty input gives no pieces at all.
  for (size_t at = 0; at < s.size(); at += piece) out.push_back(Bytes(s.substr(at, piece)));
  return out;
}

// Runs a decompressor over the pieces to its end.
std::string Decompress(std::vector<Binary> pieces) {
  // Plain mode is off, so input that is not bzip2 raises an error instead of passing through.
  auto d = NewDecompressor(std::move(pieces), false);
  EXPECT_TRUE(d->IsCompressed());
  return Drain(*d);
}

// Malformed input must be reported as one layer with code Malformed and no text or text code. An
// exception of any other type is not caught here and leaves through the caller.
void ExpectMalformed(const std::function<void()>& fn) {
  try {
    fn();
    ADD_FAILURE() << "no Error raised";
  } catch (const Error& e) {
    ASSERT_EQ(e.GetLayerCount(), 1u);
    EXPECT_EQ(e.GetCode(), ErrorCode::Malformed);
    EXPECT_TRUE(e.GetLayers()[0].text.empty());
    EXPECT_TRUE(e.GetLayers()[0].textCode.empty());
  }
}

// Runs a shell command in the folder; its exit status.
int RunIn(const TestSupport::TempDir& dir, const std::string& command) {
  // The command runs from inside the folder, so it can name files by their bare names. The result
  // is std::system's status, which callers compare with 0.
  return std::system(("cd '" + dir.Path() + "' && " + command).c_str());
}

}  // namespace

TEST(Bz2, CreatorsAreStaticFactoriesOfTheirOwnClassIds) {
  for (const char16_t* id :
       {u"CID_Io::Bz2::Compressor_Creator", u"CID_Io::Bz2::Decompressor_Creator"}) {
    auto f = Object::Create<Object::StaticFactory>(id);
    ASSERT_TRUE(f);
    EXPECT_TRUE(WideEquals(f->GetClassId(0), id));
  }
}

TEST(Bz2, EmptyInputMakesTheEmptyStream) {
  // Header "BZh" + block size digit, then the end-of-stream magic 0x177245385090
  // and a combined CRC of zero.
  const uint8_t expected[] = {'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
  // Here no Write happens at all. The next line writes one empty piece at block size 9, which must
  // give the same stream apart from the digit.
  EXPECT_EQ(Compress({}, 1), std::string(reinterpret_cast<const char*>(expected), 14));
  const std::string empty9 = Compress({Binary()}, 9);
  EXPECT_EQ(empty9.substr(0, 4), "BZh9");
  auto d = NewDecompressor({Bytes(empty9)}, false);
  EXPECT_TRUE(d->IsCompressed());
  // The end is known only after a Read comes back empty, so IsEnd is still false before the first
  // Read.
  EXPECT_FALSE(d->IsEnd());
  EXPECT_TRUE(d->Read().IsEmpty());
  EXPECT_TRUE(d->IsEnd());
}

TEST(Bz2, RoundTripsWhateverThePieces) {
  struct Case {
    const char* name;
    Binary data;
    uint32_t blockSize;
    size_t writePiece, readPiece;
  } cases[] = {
      {"one byte", Bytes("x"), 9, 1, 1},
      {"text, large pieces", TextLike(300000, 1), 9, 65536, 1 << 20},
      {"text, several blocks", TextLike(350000, 2), 1, 100000, 4096},
      {"random, byte by byte in", Random(150000, 3), 1, 150000, 1},
      {"zeros, tiny compressed pieces", Binary(1000000), 9, 1 << 20, 3},
  };
  // Write and read piece sizes vary independently, so neither side's piece boundaries may affect
  // the bytes. Byte 3 is the block-size digit, so block size 1 gives '1'.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compressed = Compress(Cut(c.data.AsStringView(), c.writePiece), c.blockSize);
    EXPECT_EQ(compressed[3], char('0' + c.blockSize));
    EXPECT_EQ(Decompress(Cut(compressed, c.readPiece)), c.data.AsStringView());
  }
}

// Each Write hands the next sink at most one piece, and the first Flush hands one more. Once the
// stream has ended, an empty Write is still accepted, but data raises bz-after-end.
TEST(Bz2, EachWritePassesOnOnePieceOrNothing) {
  auto out = MakeObject<RecordingSink>();
  auto c = NewCompressor(out, 1);
  EXPECT_TRUE(c->GetNext().SameObject(out));
  c->Write(Bytes("small"));
  EXPECT_TRUE(out->pieces.empty());  // held in libbz2's block
  c->Write(TextLike(250000, 4));     // fills more than one 100 000-byte block
  EXPECT_EQ(out->pieces.size(), 1u);
  c->Flush();
  EXPECT_EQ(out->pieces.size(), 2u);
  EXPECT_EQ(out->flushes, 1);
  c->Flush();  // the stream is complete: only the next sink is flushed
  EXPECT_EQ(out->pieces.size(), 2u);
  EXPECT_EQ(out->flushes, 2);
  c->Write(Binary());
  ExpectError([&] { c->Write(Bytes("late")); }, ErrorCode::Internal, "bz-after-end", "bz2");
}

TEST(Bz2, RefusesABlockSizeOutsideOneToNine) {
  auto out = MakeObject<RecordingSink>();
  for (uint32_t size : {0u, 10u, 0xFFFFFFFFu}) {
    // Each of 0, 10 and 0xFFFFFFFF fails inside the library's compressor setup, and the library's
    // return code appears in the error text.
    ExpectError([&] { NewCompressor(out, size); }, ErrorCode::Internal, "bzcinit(-2)", "bz2");
  }
}

TEST(Bz2, FailureOfTheNextSinkPassesThrough) {
  auto out = MakeObject<RecordingSink>();
  auto c = NewCompressor(out, 1);
  out->failWrites = true;
  // The recording sink throws once failWrites is set. Flush has to push the pending stream out, so
  // the sink's own error, with its "test" layer, reaches the caller unchanged and not wrapped as
  // bz2.
  ExpectError([&] { c->Flush(); }, ErrorCode::Internal, "sink-broken", "test");
}

// This needs a bzip2 tool on the path. The data spans two 900 000-byte blocks, so the output of
// both sides covers more than one block.
TEST(Bz2, MatchesTheSystemToolBothWays) {
  TestSupport::TempDir dir("io-bz2");
  const Binary data = TextLike(1200000, 5);  // two blocks at -9
  dir.Write("plain", data.AsStringView());

  // Ours, decompressed by bzip2 -d.
  dir.Write("ours.bz2", Compress(Cut(data.AsStringView(), 1 << 20)));
  ASSERT_EQ(RunIn(dir, "bzip2 -d -c ours.bz2 > ours.out"), 0);
  EXPECT_EQ(dir.Read("ours.out"), data.AsStringView());

  // bzip2 -9, decompressed by ours; same library, same settings: same bytes.
  ASSERT_EQ(RunIn(dir, "bzip2 -9 -c plain > theirs.bz2"), 0);
  const std::string theirs = dir.Read("theirs.bz2");
  EXPECT_EQ(Decompress(Cut(theirs, 65536)), data.AsStringView());
  EXPECT_EQ(Compress(Cut(data.AsStringView(), 1 << 20)), theirs);
}

TEST(Bz2, PlainModePassesDataThrough) {
  const Binary text = Bytes("just some ordinary text");
  // The first piece has only two bytes, fewer than the four-byte signature needs. The decompressor
  // must look across pieces before deciding, and then still deliver every byte.
  auto d = NewDecompressor({text.Sub(0, 2), text.Sub(2, 100)}, true);
  EXPECT_FALSE(d->IsCompressed());
  EXPECT_FALSE(d->IsEnd());
  EXPECT_EQ(Drain(*d), text.AsStringView());
  EXPECT_TRUE(d->IsEnd());
  // After the end, Read keeps returning empty rather than raising.
  EXPECT_TRUE(d->Read().IsEmpty());
}

TEST(Bz2, TheSignatureDecidesTheMode) {
  struct Case {
    const char* name;
    std::vector<Binary> pieces;
  } notCompressed[] = {
      {"nothing", {}},
      {"fewer than four bytes", {Bytes("BZh")}},
      {"digit zero", {Bytes("BZh0rest of it")}},
      {"digit past nine", {Bytes("BZh:rest")}},
      {"lower case", {Bytes("bzh9rest")}},
  };
  // A signature is "BZh" followed by a digit from 1 to 9, and each case breaks one part of it.
  // With plain mode the bytes pass through unchanged; without it, Create itself raises, because
  // the mode is decided there.
  for (const Case& c : notCompressed) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const Binary& b : c.pieces) all += b.AsStringView();
    auto d = NewDecompressor(c.pieces, true);
    EXPECT_FALSE(d->IsCompressed());
    EXPECT_EQ(Drain(*d), all);
    ExpectMalformed([&] { NewDecompressor(c.pieces, false); });
  }
  // The signature may arrive split over pieces.
  const std::string compressed = Compress({Bytes("split")});
  // One-byte pieces make the four signature bytes arrive over four reads.
  auto d = NewDecompressor(Cut(compressed, 1), false);
  EXPECT_TRUE(d->IsCompressed());
  EXPECT_EQ(Drain(*d), "split");
}

TEST(Bz2, NothingAfterTheFirstStreamIsDelivered) {
  const std::string first = Compress({Bytes("first")});
  const std::string second = Compress({Bytes("second")});
  // Decoding stops at the first stream's end marker. The second stream and the junk are never
  // decoded, and they raise no error.
  auto d = NewDecompressor({Bytes(first + second + "trailing junk")}, false);
  EXPECT_EQ(Drain(*d), "first");
  EXPECT_TRUE(d->Read().IsEmpty());
  EXPECT_TRUE(d->IsEnd());
}

TEST(Bz2, TruncatedInputRaisesMalformedAtEveryCut) {
  const std::string full = Compress({TextLike(1000, 6)}, 1);
  // Starting at 4 keeps the whole signature, so Create succeeds. Every longer prefix, even one
  // missing only the last byte, must then fail while draining instead of ending quietly.
  // Seven-byte pieces put each cut at a different offset within a piece.
  for (size_t cut = 4; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    ExpectMalformed([&] {
      auto d = NewDecompressor(Cut(full.substr(0, cut), 7), false);
      Drain(*d);
    });
  }
}

TEST(Bz2, FlippedBitsRaiseMalformedOrChangeNothing) {
  const Binary original = TextLike(300, 7);
  const std::string full = Compress({original}, 1);
  int raised = 0;
  // The first 32 bits are the four signature bytes; damaging them changes the mode decision rather
  // than the decoding, so they are skipped.
  for (size_t bit = 32; bit < full.size() * 8; ++bit) {
    std::string damaged = full;
    // bit / 8 picks the byte and bit % 8 the bit within it. For example, bit 37 flips bit 5 of
    // byte 4.
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    try {
      auto d = NewDecompressor({Bytes(damaged)}, false);
      const std::string out = Drain(*d);
      // A flip in bits the decoder never uses (padding, a coding table no
      // selector picks) may go unnoticed; wrong data never comes out.
      ASSERT_EQ(out, original.AsStringView()) << "bit " << bit;
    } catch (const Error& e) {
      ASSERT_EQ(e.GetCode(), ErrorCode::Malformed) << e.what();
      ++raised;
    }
  }
  // At least nine flips in ten must raise. For a 100-byte stream that is more than (800 - 32) * 9
  // / 10 = 691 of the 768 flips.
  EXPECT_GT(raised, static_cast<int>((full.size() * 8 - 32) * 9 / 10));
}

TEST(Bz2, AFailedDecompressorStaysFailed) {
  std::string damaged = Compress({TextLike(5000, 8)});
  // XOR with 0x55 flips four bits of a byte inside the compressed data, past the header.
  damaged[20] = static_cast<char>(damaged[20] ^ 0x55);
  auto d = NewDecompressor({Bytes(damaged)}, false);
  ExpectMalformed([&] { Drain(*d); });
  // A failure is never turned into an end: IsEnd stays false, and every later Read raises
  // Malformed again.
  EXPECT_FALSE(d->IsEnd());
  ExpectMalformed([&] { d->Read(); });
}

TEST(Bz2, LibraryInternalErrorsBecomeErrors) {
  // libbz2 calls this on a failed internal check; the framework library
  // defines it ahead of the library's own version, which would end the process.
  ExpectError([] { BZ2_bz__AssertH__fail(1007); }, ErrorCode::Internal, "bzinterr 1007", "bz2");
}
