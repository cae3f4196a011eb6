// The binary archive against byte layouts written out by hand.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Value.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out so that archives can be compared with EXPECT_EQ against hand-built vectors;
// ToBinary goes the other way, with a 32-bit size.
Bytes ToBytes(const Binary& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }
Binary ToBinary(const Bytes& b) { return Binary(b.data(), uint32_t(b.size())); }

// Little-endian and big-endian pieces for building expected archives.
void Le32(Bytes& b, uint32_t v) {
  // Low byte first: Le32(b, 0x01020304) appends 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be32(Bytes& b, uint32_t v) {
  // High byte first, for the big-endian archives: Be32(b, 0x01020304) appends 01 02 03 04.
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Le64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Utf16(Bytes& b, std::u16string_view s) {
  // Each UTF-16 code unit goes low byte first, the layout that code page 1200 reads; the two zero
  // bytes after the text are the terminator, which the string's length word counts.
  for (char16_t c : s) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
  b.push_back(0), b.push_back(0);
}

// Passes only if f throws an Error with exactly one layer of code Malformed and no text, the shape
// every decoding failure in these tests must have; if f returns normally, the test fails with "no
// error".
void ExpectMalformed(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    ASSERT_EQ(e.GetLayerCount(), 1u);
    EXPECT_EQ(e.GetCode(), ErrorCode::Malformed);
    EXPECT_TRUE(e.GetLayers()[0].text.empty());
    EXPECT_TRUE(e.GetTextCode(0).empty());
  }
}

}  // namespace

// Finish on a writer with no items gives zero bytes, not a lone format word. An empty reader is at
// its end, every read on it throws Malformed, and RetrieveFormat reports 0 instead of throwing.
TEST(Archive, EmptyArchiveIsAnEmptyBinaryAndReadsAsNoItems) {
  EXPECT_TRUE(WriteArchive().Finish().IsEmpty());
  EXPECT_TRUE(WriteArchive::Nested().Finish().IsEmpty());
  ReadArchive in{Binary()};
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(ReadArchive::RetrieveFormat(Binary()), 0u);
  ExpectMalformed([&] { in.ReadU32(); });
  ExpectMalformed([&] { in.ReadU8(); });
}

TEST(Archive, StringSizes) {
  WriteArchive empty;
  // An empty string is only its length word of 0: no code page and no terminator follow.
  empty.WriteString(u"");
  Bytes expected;
  Le32(expected, ArchiveFormat::LittleEndian);
  Le32(expected, 0);
  EXPECT_EQ(ToBytes(empty.Finish()), expected);  // 4 bytes for the string

  WriteArchive abc;
  abc.WriteString(u"abc");
  expected.clear();
  Le32(expected, ArchiveFormat::LittleEndian);
  // The length counts the text bytes with the terminator but not the code page word: 3 units times
  // 2, plus 2, gives 8. The archive is 4 + 4 + 4 + 8 = 20 bytes, and GetSize includes the format
  // word.
  Le32(expected, 8);
  Le32(expected, 1200);
  Utf16(expected, u"abc");
  EXPECT_EQ(ToBytes(abc.Finish()), expected);
  EXPECT_EQ(abc.GetSize(), 4u + 16u);
}

TEST(Archive, U64AfterHeaderIsAlignedFromTheEndOfTheFormatWord) {
  // Protocol 1 header: format word, language, kind (12 bytes): no padding.
  WriteArchive p1;
  // Alignment counts from the first byte after the format word: the two u32 values fill relative 0
  // to 8, so the u64 lands on relative 8 with no padding.
  p1.WriteU32(1033).WriteU32(4).WriteU64(0x1122334455667788ull);
  Bytes expected;
  Le32(expected, ArchiveFormat::LittleEndian);
  Le32(expected, 1033);
  Le32(expected, 4);
  Le64(expected, 0x1122334455667788ull);
  EXPECT_EQ(ToBytes(p1.Finish()), expected);

  // Protocol 2 header adds the call identifier (16 bytes): 4 zero bytes, then offset 20.
  WriteArchive p2;
  // Here three u32 values end at relative 12, so 4 zero bytes move the u64 to relative 16.
  p2.WriteU32(7).WriteU32(1033).WriteU32(4).WriteU64(0x1122334455667788ull);
  expected.clear();
  Le32(expected, ArchiveFormat::LittleEndian);
  Le32(expected, 7);
  Le32(expected, 1033);
  Le32(expected, 4);
  Le32(expected, 0);
  Le64(expected, 0x1122334455667788ull);
  EXPECT_EQ(ToBytes(p2.Finish()), expected);
}

TEST(Archive, MixedItemsLayoutAndRoundTrip) {
  // A u8 takes no alignment, a u32 aligns to 4 and a u64 to 8, all relative to the end of the
  // format word; the expected bytes below track the relative offset at each step.
  WriteArchive out;
  out.WriteU8(0xAB).WriteU32(0x01020304).WriteString(u"ab").WriteU8(1).WriteU64(5)
      .WriteBinary(Binary::FromString("xyz")).WriteObjectRef(0x42, u"IID_X");
  Bytes e;
  Le32(e, ArchiveFormat::LittleEndian);
  e.push_back(0xAB);
  // The u8 sits at relative 0, and the u32 needs relative 4, hence 3 zero bytes.
  e.insert(e.end(), 3, 0);
  Le32(e, 0x01020304);
  // Length 6 covers "ab" as two code units plus the terminator; code page 1200 follows at relative
  // 12, and the text runs from 16 to 22.
  Le32(e, 6);
  Le32(e, 1200);
  Utf16(e, u"ab");  // ends at relative 22
  e.push_back(1);   // relative 22
  e.insert(e.end(), 1, 0);  // u64 at relative 24
  Le64(e, 5);
  // A binary is a length word and its raw bytes, with no terminator and no code page.
  Le32(e, 3);
  e.insert(e.end(), {'x', 'y', 'z'});  // relative 39
  e.insert(e.end(), 1, 0);  // u64 at relative 40
  // An object reference is the u64 identifier followed by the interface name as an ordinary
  // string: length 12 for five units plus the terminator.
  Le64(e, 0x42);
  Le32(e, 12);
  Le32(e, 1200);
  Utf16(e, u"IID_X");
  EXPECT_EQ(ToBytes(out.Finish()), e);

  // Finish can be called again and returns the same bytes; reads must follow the write order for
  // the offsets to line up.
  ReadArchive in(out.Finish());
  EXPECT_EQ(in.GetFormat(), ArchiveFormat::LittleEndian);
  EXPECT_EQ(in.ReadU8(), 0xAB);
  EXPECT_EQ(in.ReadU32(), 0x01020304u);
  EXPECT_EQ(in.ReadString(), BaseString(u"ab"));
  EXPECT_EQ(in.ReadU8(), 1);
  EXPECT_EQ(in.ReadU64(), 5u);
  EXPECT_EQ(in.ReadBinary(), Binary::FromString("xyz"));
  uint64_t id = 0;
  BaseString iid;
  in.ReadObjectRef(id, iid);
  EXPECT_EQ(id, 0x42u);
  EXPECT_EQ(iid, BaseString(u"IID_X"));
  // The reader is at its end right after the object reference's text, so no trailing padding was
  // written.
  EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, BigEndianTwinReadsTheSameNumbers) {
  // Same items as the little-endian archive above, byte-swapped numbers;
  // the format word is accepted in either byte order.
  for (bool swappedWord : {false, true}) {
    Bytes be;
    // Only the format word may come in either byte order; every number after it is big-endian.
    if (swappedWord) Be32(be, ArchiveFormat::BigEndian);
    else Le32(be, ArchiveFormat::BigEndian);
    Be32(be, 1033);
    Be32(be, 4);
    Be64(be, 0x1122334455667788ull);
    Be32(be, 8);
    // The text stays little-endian UTF-16 under code page 1200 even here; only the length and code
    // page words are swapped.
    Be32(be, 1200);
    Utf16(be, u"abc");
    // The nested length sits at relative 32 and counts only the nested content. The 4 padding
    // bytes after it, which start the content at relative 40, are outside the 16.
    Be32(be, 16);  // nested length
    Be32(be, 0);   // padding to 8
    Be32(be, 0xCAFEBABE);
    // Inside the nested content, alignment restarts at its own first byte, so the u64 after the
    // u32 at 0 needs 4 bytes to reach 8.
    Be32(be, 0);   // padding of the nested u64
    Be64(be, 9);
    ReadArchive in(ToBinary(be));
    EXPECT_EQ(in.GetFormat(), ArchiveFormat::BigEndian);
    EXPECT_EQ(ReadArchive::RetrieveFormat(ToBinary(be)), ArchiveFormat::BigEndian);
    EXPECT_EQ(in.ReadU32(), 1033u);
    EXPECT_EQ(in.ReadU32(), 4u);
    EXPECT_EQ(in.ReadU64(), 0x1122334455667788ull);
    EXPECT_EQ(in.ReadString(), BaseString(u"abc"));
    // The nested block has no format word of its own, and the nested reader takes big-endian from
    // the outer one.
    ReadArchive nested = in.ReadNested();  // read with the outer format
    EXPECT_EQ(nested.GetFormat(), ArchiveFormat::BigEndian);
    EXPECT_EQ(nested.ReadU32(), 0xCAFEBABEu);
    EXPECT_EQ(nested.ReadU64(), 9u);
    EXPECT_TRUE(nested.AtEnd());
    EXPECT_TRUE(in.AtEnd());
  }
}

TEST(Archive, PackedFormatHasNoAlignment) {
  Bytes p;
  Le32(p, ArchiveFormat::Packed);
  // In the packed format no item is padded: the u64 follows the u8 directly, and numbers are still
  // little-endian.
  p.push_back(7);
  Le64(p, 0x0102030405060708ull);
  Le32(p, 4);
  Le32(p, 1200);
  Utf16(p, u"z");
  Le32(p, 5);  // nested, no padding to 8
  p.push_back(1);
  // The nested u32 also starts right after the nested u8, and 5 = 1 + 4.
  Le32(p, 2);
  ReadArchive in(ToBinary(p));
  EXPECT_EQ(in.ReadU8(), 7);
  EXPECT_EQ(in.ReadU64(), 0x0102030405060708ull);
  EXPECT_EQ(in.ReadString(), BaseString(u"z"));
  ReadArchive nested = in.ReadNested();
  EXPECT_EQ(nested.ReadU8(), 1);
  EXPECT_EQ(nested.ReadU32(), 2u);
  EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, NestedArchiveIsAlignedToEightAndCarriesNoFormatWord) {
  WriteArchive inner = WriteArchive::Nested();
  inner.WriteU8(9).WriteU32(10);  // u32 aligned within the nested archive
  WriteArchive out;
  // The inner writer comes from Nested, so its bytes appear after the length word with no format
  // word.
  out.WriteU8(1).WriteNested(inner).WriteU32(11);
  Bytes e;
  Le32(e, ArchiveFormat::LittleEndian);
  e.push_back(1);
  // After the u8, the length word needs relative 4, hence 3 zero bytes; it ends at relative 8,
  // which is already where nested content must begin.
  e.insert(e.end(), 3, 0);
  Le32(e, 8);  // L
  // already at relative 8
  e.push_back(9);
  e.insert(e.end(), 3, 0);
  Le32(e, 10);
  Le32(e, 11);
  EXPECT_EQ(ToBytes(out.Finish()), e);

  ReadArchive in(out.Finish());
  EXPECT_EQ(in.ReadU8(), 1);
  ReadArchive n = in.ReadNested();
  EXPECT_EQ(n.ReadU8(), 9);
  EXPECT_EQ(n.ReadU32(), 10u);
  EXPECT_TRUE(n.AtEnd());
  ExpectMalformed([&] { n.ReadU8(); });  // a nested reader stops at its own end
  // The outer reader continues at the item after the nested block.
  EXPECT_EQ(in.ReadU32(), 11u);

  // An empty nested archive is a length of 0.
  WriteArchive withEmpty;
  withEmpty.WriteNested(WriteArchive::Nested());
  ReadArchive r(withEmpty.Finish());
  EXPECT_TRUE(r.ReadNested().AtEnd());
}

TEST(Archive, TaggedFieldsCarryTypesOneToThree) {
  WriteArchive out;
  // Fields go out in call order, not sorted by tag. Each is a tag word, then a type word, then the
  // payload: 2 for a string, 3 for a binary, 1 for a u32, and 0 with no payload for an empty
  // Value.
  out.WriteTaggedField(5, Value(u"desk")).WriteTaggedField(4, Value(Binary::FromString("m")))
      .WriteTaggedField(1, Value(2u)).WriteTaggedField(9, Value());
  Bytes e;
  Le32(e, ArchiveFormat::LittleEndian);
  Le32(e, 5);
  Le32(e, 2);
  Le32(e, 10);
  Le32(e, 1200);
  Utf16(e, u"desk");
  // "desk" ends at relative 26, so 2 zero bytes align the next tag to 28.
  e.insert(e.end(), 2, 0);
  Le32(e, 4);
  Le32(e, 3);
  Le32(e, 1);
  e.push_back('m');
  // The one-byte binary sits at relative 40, so the next tag needs 3 zero bytes to reach 44.
  e.insert(e.end(), 3, 0);
  Le32(e, 1);
  Le32(e, 1);
  Le32(e, 2);
  Le32(e, 9);
  Le32(e, 0);
  EXPECT_EQ(ToBytes(out.Finish()), e);

  ReadArchive in(out.Finish());
  Value v;
  EXPECT_EQ(in.ReadTaggedField(v), 5u);
  EXPECT_EQ(v, Value(u"desk"));
  EXPECT_EQ(in.ReadTaggedField(v), 4u);
  EXPECT_EQ(v, Value(Binary::FromString("m")));
  EXPECT_EQ(in.ReadTaggedField(v), 1u);
  EXPECT_EQ(v, Value(2u));
  EXPECT_EQ(in.ReadTaggedField(v), 9u);
  // Reading a type 0 field leaves v empty, even though it held a u32 from the field before.
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, ErrorRoundTripKeepsEveryLayer) {
  // Internal takes a module tag, a code, and a printf-style text code with its arguments; the
  // layers added after it pile up with the outermost last.
  Error e = Error::Internal("rpnp2", ErrorCode::NoServer, "no-svr(%s)", "alpha");
  e.AddLayer(ErrorCode::ArchiveCorrupted, u"The archive is corrupted or is a different file type.");
  e.AddInternalErrorLayer("bad-send-len(%d,%d)", ErrorCode::Internal, "remote", 10, 4);
  e.AddLayer(ErrorCode::Cancelled, u"");
  WriteArchive out;
  // The u32 values on either side check that ReadError consumes exactly the bytes that WriteError
  // produced.
  out.WriteU32(1).WriteError(e).WriteU32(2);
  ReadArchive in(out.Finish());
  EXPECT_EQ(in.ReadU32(), 1u);
  Error back = in.ReadError();
  EXPECT_EQ(in.ReadU32(), 2u);
  ASSERT_EQ(back.GetLayerCount(), 4u);
  EXPECT_EQ(back.GetLayers(), e.GetLayers());
  EXPECT_EQ(back.GetTextCode(0), "no-svr(alpha)");
  EXPECT_EQ(back.GetLayers()[0].moduleTag, "rpnp2");
  // GetCode reports the last layer added, whose description here is empty.
  EXPECT_EQ(back.GetCode(), ErrorCode::Cancelled);

  WriteArchive none;
  none.WriteError(Error());
  // An Error with no layers is written in a form that ReadError turns back into zero layers.
  EXPECT_EQ(ReadArchive(none.Finish()).ReadError().GetLayerCount(), 0u);
}

TEST(Archive, OtherCodePagesAreConverted) {
  struct Case {
    uint32_t codePage;
    Bytes bytes;  // terminator included
    std::u16string expected;
  };
  // Each byte list holds the encoded text and its terminator, and the length word counts all of
  // it. Code page 65001 turns a four-byte sequence into a surrogate pair, 1201 reads code units
  // high byte first, and under 1252 the byte 0x81 comes back as U+0081.
  const Case cases[] = {
      {65001, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0}, u"a\u00e9\u20ac\U0001F600"},
      {1252, {0x80, 0x9F, 0xE9, 0x81, 'x', 0}, u"\u20ac\u0178\u00e9\u0081x"},
      {28591, {0x80, 0xE9, 0xFF, 0}, u"\u0080\u00e9\u00ff"},
      {20127, {'h', 'i', 0}, u"hi"},
      {1201, {0x00, 'h', 0x20, 0xAC, 0, 0}, u"h\u20ac"},
  };
  for (const Case& c : cases) {
    Bytes b;
    Le32(b, ArchiveFormat::LittleEndian);
    Le32(b, uint32_t(c.bytes.size()));
    Le32(b, c.codePage);
    b.insert(b.end(), c.bytes.begin(), c.bytes.end());
    while (b.size() % 4) b.push_back(0);  // the u32 after it is aligned
    Le32(b, 77);
    ReadArchive in(ToBinary(b));
    EXPECT_EQ(in.ReadString().str(), c.expected) << c.codePage;
    // Reading 77 afterward shows the reader skipped the padding after text of any length; for
    // example, the 11 UTF-8 bytes end at relative 19, so the padding reaches 20.
    EXPECT_EQ(in.ReadU32(), 77u) << c.codePage;
  }
}

TEST(Archive, UndecodableStringsAreMalformed) {
  const std::pair<uint32_t, Bytes> cases[] = {
      {65001, {0xC3, 0}},              // truncated sequence
      {65001, {0xC0, 0x80, 0}},        // overlong
      {65001, {0xED, 0xA0, 0x80, 0}},  // surrogate
      {20127, {0x80, 0}},              // not ASCII
      {1200, {'a', 0, 0}},             // odd UTF-16 length
      {936, {'a', 0}},                 // code page not supported
  };
  for (const auto& [codePage, bytes] : cases) {
    Bytes b;
    Le32(b, ArchiveFormat::LittleEndian);
    Le32(b, uint32_t(bytes.size()));
    Le32(b, codePage);
    b.insert(b.end(), bytes.begin(), bytes.end());
    ReadArchive in(ToBinary(b));
    // Each case fails in ReadString itself with a single Malformed layer, including a code page
    // the reader does not handle.
    ExpectMalformed([&] { in.ReadString(); });
  }
}

TEST(Archive, EveryTruncationIsMalformedNeverACrash) {
  Error err = Error::Internal("io", ErrorCode::Internal, "encrarfs-toobig");
  WriteArchive inner = WriteArchive::Nested();
  // Every item kind appears once, inside or outside a nested archive, so some cut falls inside
  // each one's length word, payload and padding.
  inner.WriteU64(3).WriteString(u"inner");
  WriteArchive out;
  out.WriteU8(1).WriteU64(2).WriteString(u"text").WriteBinary(Binary::FromString("bin"))
      .WriteNested(inner).WriteObjectRef(4, u"IID_Y").WriteTaggedField(1, Value(u"v"))
      .WriteError(err);
  const Binary full = out.Finish();
  auto readAll = [](const Binary& b) {
    ReadArchive in(b);
    in.ReadU8();
    in.ReadU64();
    in.ReadString();
    in.ReadBinary();
    ReadArchive n = in.ReadNested();
    n.ReadU64();
    n.ReadString();
    uint64_t id;
    BaseString iid;
    in.ReadObjectRef(id, iid);
    Value v;
    in.ReadTaggedField(v);
    in.ReadError();
  };
  ASSERT_NO_THROW(readAll(full));
  // The last item ends at the last byte, so every prefix loses part of some item. Prefixes shorter
  // than the format word must fail too, and every failure must be Malformed rather than a read
  // past the end.
  for (uint32_t size = 1; size < full.GetSize(); ++size) {
    SCOPED_TRACE(size);
    ExpectMalformed([&] { readAll(full.Sub(0, size)); });
  }
}

TEST(Archive, HostileLengthsAndFormats) {
  // Builds a little-endian archive whose body is the given u32 words, so that a length word can
  // claim far more bytes than exist.
  auto archive = [](std::initializer_list<uint32_t> words) {
    Bytes b;
    Le32(b, ArchiveFormat::LittleEndian);
    for (uint32_t w : words) Le32(b, w);
    return ToBinary(b);
  };
  ExpectMalformed([&] { ReadArchive(archive({0xFFFFFFFF, 1200})).ReadString(); });
  // Lengths near 2^32, where offset plus length no longer fits in 32 bits, must fail as Malformed
  // like any other length that is too long.
  ExpectMalformed([&] { ReadArchive(archive({0xFFFFFFFC})).ReadBinary(); });
  ExpectMalformed([&] { ReadArchive(archive({0xFFFFFFF8, 0})).ReadNested(); });
  ExpectMalformed([&] { ReadArchive(archive({0x10000000})).ReadError(); });
  ExpectMalformed([&] { ReadArchive in(archive({})); in.StartReading(0xFFFFFFFF); });
  // Too short for a format word, and unknown words.
  ExpectMalformed([] { ReadArchive r(Binary::FromString("\x10\x13")); });
  // RetrieveFormat also rejects fewer than four bytes, but unlike the constructor it returns an
  // unknown word as is, read little-endian.
  ExpectMalformed([] { ReadArchive::RetrieveFormat(Binary::FromString("abc")); });
  ExpectMalformed([] { ReadArchive r(Binary::FromString("abcd")); });
  EXPECT_EQ(ReadArchive::RetrieveFormat(Binary::FromString("abcd")), 0x64636261u);
  Bytes swappedLe;
  Be32(swappedLe, ArchiveFormat::LittleEndian);
  // The little-endian word with its bytes swapped is refused, although the big-endian word is
  // accepted in both orders.
  ExpectMalformed([&] { ReadArchive r(ToBinary(swappedLe)); });
}

TEST(Archive, FinishedArchiveIsNotChangedByLaterWrites) {
  WriteArchive out;
  out.WriteU32(1);
  // Finish returns a snapshot: its 8 bytes, the format word and one u32, stay as they are while
  // the writer keeps growing.
  const Binary first = out.Finish();
  out.WriteU32(2);
  EXPECT_EQ(first.GetSize(), 8u);
  EXPECT_EQ(out.Finish().GetSize(), 12u);
  ReadArchive in(first);
  EXPECT_EQ(in.ReadU32(), 1u);
  EXPECT_TRUE(in.AtEnd());
}

// Binaries of kBorrowAtLeast bytes or more are kept, not copied: the bytes
// are those of a copy all the same, with the alignment after them counted
// over them, inside a nested archive too.
TEST(Archive, ALargeBinaryIsKeptWhereItWasWrittenAndReadAsAPart) {
  const uint32_t size = WriteArchive::kBorrowAtLeast + 1;  // odd: the next u32 needs padding
  Binary big = Binary::ForOverwrite(size);
  for (uint32_t i = 0; i < size; ++i) big.GetWritableData()[i] = uint8_t(i * 7);
  WriteArchive nested = WriteArchive::Nested();
  nested.WriteU8(1).WriteBinary(big);
  WriteArchive out;
  // The outer u32 puts the nested length at relative 4 and its content at relative 8, without
  // padding; the big binary sits inside the nested content.
  out.WriteU32(5).WriteNested(nested).WriteU32(6).WriteBinary(Binary::FromString("small"));

  Bytes expected;
  Le32(expected, ArchiveFormat::LittleEndian);
  Le32(expected, 5);
  Le32(expected, 1 + 3 + 4 + size);  // the nested archive: u8, padding, u32, bytes
  expected.push_back(1);
  expected.insert(expected.end(), 3, 0);
  Le32(expected, size);
  expected.insert(expected.end(), big.GetData(), big.GetData() + size);
  expected.insert(expected.end(), 3, 0);  // 8 + 8 + size is 3 short of a multiple of 4
  Le32(expected, 6);
  Le32(expected, 5);
  for (char c : std::string("small")) expected.push_back(uint8_t(c));

  // GetSize before Finish already counts the large binary's bytes and all the padding.
  EXPECT_EQ(out.GetSize(), expected.size());
  EXPECT_EQ(ToBytes(out.Finish()), expected);
  // FinishPieces gives the bytes before the big binary, the binary itself with its storage shared,
  // and the rest; joined, they equal Finish.
  const std::vector<Binary> pieces = out.FinishPieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(pieces[1].SharesWith(big));
  EXPECT_EQ(ToBytes(Binary::Join(pieces)), expected);
  // Later writes change neither.
  out.WriteU32(7);
  EXPECT_EQ(ToBytes(Binary::Join(pieces)), expected);

  const Binary message = ToBinary(expected);
  // The reader hands back the big binary as a Part of the message, while the five-byte binary is a
  // copy.
  ReadArchive in(message);
  EXPECT_EQ(in.ReadU32(), 5u);
  ReadArchive inner = in.ReadNested();
  EXPECT_EQ(inner.ReadU8(), 1u);
  const Binary read = inner.ReadBinary();
  EXPECT_EQ(read, big);
  EXPECT_TRUE(read.SharesWith(message));
  EXPECT_EQ(in.ReadU32(), 6u);
  const Binary small = in.ReadBinary();
  EXPECT_EQ(small.AsStringView(), "small");
  EXPECT_FALSE(small.SharesWith(message));
}

TEST(Archive, ABinaryThatIsNotMostOfTheArchiveIsReadAsACopy) {
  // Binary(n) is n zero bytes; each of the three exactly reaches kBorrowAtLeast and is about a
  // third of the message.
  const Binary big(WriteArchive::kBorrowAtLeast);
  WriteArchive out;
  out.WriteBinary(big).WriteBinary(big).WriteBinary(big);
  const Binary message = out.Finish();
  ReadArchive in(message);
  for (int i = 0; i < 3; ++i) {
    const Binary read = in.ReadBinary();
    EXPECT_EQ(read, big);
    // Here no read shares the message, unlike the single large binary above, which made up nearly
    // all of it.
    EXPECT_FALSE(read.SharesWith(message));
  }
}
