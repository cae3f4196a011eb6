// Call messages against byte layouts written out by hand, and readers fed
// cut, hostile and unknown input.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "remote/Message.h"
#include "tests/support/ByteBuilder.h"

using namespace Object::Remote;

namespace {

// Language id put into every header built here; the readers return it unchanged in Header::langId.
constexpr uint32_t kEnglish = 1033;

// Copies the message into a vector so EXPECT_EQ can compare it with ByteBuilder::Bytes() element
// by element.
std::vector<uint8_t> ToBytes(const Binary& b) { return {b.GetData(), b.GetData() + b.GetSize()}; }

// Passes only when f throws an Error with exactly one layer, code Malformed, and no text or text
// code. If f returns normally, a failure is recorded. An exception of another type is not caught
// here and fails the test.
void ExpectMalformed(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // If the layer count is wrong, the formatted error is printed and the remaining checks are
    // skipped, because ASSERT returns from this function.
    ASSERT_EQ(e.GetLayerCount(), 1u) << Narrow(e.Format().str());
    EXPECT_EQ(e.GetCode(), ErrorCode::Malformed);
    EXPECT_TRUE(e.GetLayers()[0].text.empty());
    EXPECT_TRUE(e.GetTextCode(0).empty());
  }
}

// Builds a complete reply whose body is the created object's id, followed by an empty trailer.
Binary ReplyWithCreateResult(uint32_t protocol, uint32_t callId, uint64_t objectId) {
  WriteArchive out = BeginMessage(protocol, Header{callId, kEnglish, MessageKind::Reply});
  WriteCreateResult(out, objectId);
  WriteTrailer(out, {});
  return out.Finish();
}

}  // namespace

// A protocol 1 header has three words: format, language and kind. Protocol 2 adds the call id
// after the format word. A u64 is aligned to 8 counting from the end of the format word. So at
// protocol 1 it lands at 12 with no padding. At protocol 2 it needs 4 zero bytes to reach 20. The
// final zero word is the empty trailer's count.
TEST(Message, HeaderThenU64ThenEmptyTrailer) {
  struct Case {
    uint32_t protocol;
    ByteBuilder expected;
  };
  const uint64_t id = 0x1122334455667788ull;
  const Case cases[] = {
      // 12-byte header, the u64 at offset 12 with no padding.
      {1, ByteBuilder().U32(ArchiveFormat::LittleEndian).U32(kEnglish).U32(0).U64(id).U32(0)},
      // 16-byte header, 4 zero bytes, the u64 at offset 20.
      {2, ByteBuilder().U32(ArchiveFormat::LittleEndian).U32(7).U32(kEnglish).U32(0).Zeros(4).U64(id).U32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const Binary message = ReplyWithCreateResult(c.protocol, 7, id);
    EXPECT_EQ(ToBytes(message), c.expected.Bytes());

    ReadArchive in(message);
    const Header h = ReadHeader(in, c.protocol);
    // Protocol 1 carries no call id, so the 7 that was written reads back as 0.
    EXPECT_EQ(h, (Header{c.protocol >= 2 ? 7u : 0u, kEnglish, MessageKind::Reply}));
    EXPECT_EQ(ReadCreateResult(in), id);
    EXPECT_TRUE(ReadTrailer(in).empty());
    EXPECT_TRUE(in.AtEnd());
  }
}

// A string is a byte length, then code page 1200, then UTF-16 with a terminating zero unit. "abc"
// is 3 units plus the terminator, which is 8 bytes, so it takes 4 + 4 + 8 = 16 bytes. The empty
// string is only its zero length word. The kind word 2 is Create.
TEST(Message, EmptyStringCostsFourBytesAndAbcSixteen) {
  WriteArchive out = BeginMessage(1, Header{0, kEnglish, MessageKind::Create});
  Write(out, CreateRequest{u"", u"abc"});
  const ByteBuilder expected = ByteBuilder()
                                   .U32(ArchiveFormat::LittleEndian).U32(kEnglish).U32(2)
                                   .U32(0)                                  // ""
                                   .U32(8).U32(1200).Utf16z(u"abc");        // "abc"
  EXPECT_EQ(ToBytes(out.Finish()), expected.Bytes());
  // The message is 12 header bytes plus 4 for the empty string plus 16 for "abc", which is 32.
  // Finish is called again below, so the archive must still be readable after the earlier Finish.
  EXPECT_EQ(out.GetSize(), 12u + 4u + 16u);

  ReadArchive in(out.Finish());
  ReadHeader(in, 1);
  EXPECT_EQ(ReadCreateRequest(in), (CreateRequest{u"", u"abc"}));
  EXPECT_TRUE(in.AtEnd());
}

// A call request holds the object id, the interface string, the method number, the nested
// arguments and then the passed references. The argument bytes are prefixed by their length. The
// nested bytes then start on an 8-byte boundary, which is why 4 zero bytes follow the length.
TEST(Message, CallRequestLayout) {
  // A nested archive holds the arguments; its bytes are embedded, length-prefixed, inside the
  // request.
  WriteArchive args = WriteArchive::Nested();
  args.WriteU32(42);
  WriteArchive out = BeginMessage(1, Header{0, kEnglish, MessageKind::Call});
  Write(out, CallRequest{0x99, u"IID_A", 3, {{0x55, u"IID_B"}}}, args);
  // Positions relative to the end of the format word.
  const ByteBuilder expected = ByteBuilder()
                                   .U32(ArchiveFormat::LittleEndian).U32(kEnglish).U32(4)
                                   .U64(0x99)             // 8
                                   .String(u"IID_A")      // 16, 20 bytes
                                   .U32(3)                // 36
                                   .U32(4).Zeros(4)       // 40: length, padded to 48
                                   .U32(42)               // 48: the arguments
                                   .U32(1)                // 52: one reference
                                   .U64(0x55)             // 56
                                   .String(u"IID_B");     // 64
  EXPECT_EQ(ToBytes(out.Finish()), expected.Bytes());

  ReadArchive in(out.Finish());
  EXPECT_EQ(ReadHeader(in, 1).kind, MessageKind::Call);
  // Starts empty; ReadCallRequest fills it with the nested argument bytes, so they can be read
  // after the request itself.
  ReadArchive readArgs{Binary()};
  const CallRequest call = ReadCallRequest(in, readArgs);
  EXPECT_EQ(call, (CallRequest{0x99, u"IID_A", 3, {{0x55, u"IID_B"}}}));
  EXPECT_EQ(readArgs.ReadU32(), 42u);
  EXPECT_TRUE(readArgs.AtEnd());
  EXPECT_TRUE(in.AtEnd());
}

// The header ends at relative offset 12, so 4 zero bytes bring the u64 to 16. "IID_Io::Sink" is 12
// units plus a terminator, 26 bytes, so its string takes 34 bytes and ends at 58. Two more zero
// bytes align the release count to 60. The kind word 5 is Release.
TEST(Message, BigEndianTwinReadsTheSameRequest) {
  // A release request at protocol 2, numbers byte-swapped; the characters
  // stay UTF-16LE as their code page says.
  const ByteBuilder be = ByteBuilder(true)
                             .U32(ArchiveFormat::BigEndian).U32(9).U32(1031).U32(5)
                             .Zeros(4)                          // 12, padded to 16
                             .U64(0x0102030405060708ull)        // 16
                             .String(u"IID_Io::Sink")           // 24, 34 bytes
                             .Zeros(2)                          // 58, padded to 60
                             .U32(3);                           // 60
  WriteArchive le = BeginMessage(2, Header{9, 1031, MessageKind::Release});
  const ReleaseRequest request{{0x0102030405060708ull, u"IID_Io::Sink"}, 3};
  Write(le, request);
  // Equal sizes show that both byte orders use the same padding. The loop then requires both to
  // decode to the same header and request.
  ASSERT_EQ(be.Size(), le.GetSize());

  for (const Binary& message : {be.Build(), le.Finish()}) {
    ReadArchive in(message);
    EXPECT_EQ(ReadHeader(in, 2), (Header{9, 1031, MessageKind::Release}));
    EXPECT_EQ(ReadReleaseRequest(in), request);
    EXPECT_TRUE(in.AtEnd());
  }
}

// The cases show that protocol 1 accepts kinds 0 and 5 but rejects 6 and 7. Protocol 2 accepts 6
// and rejects 7 and the largest u32. Readers and writers must agree on the same set.
TEST(Message, KindsKnownPerProtocol) {
  struct Case {
    uint32_t protocol;
    uint32_t kind;
    bool known;
  };
  const Case cases[] = {
      {1, 0, true},  {1, 5, true},  {1, 6, false}, {1, 7, false},
      {2, 0, true},  {2, 6, true},  {2, 7, false}, {2, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " kind " << c.kind);
    EXPECT_EQ(IsKnownKind(c.kind, c.protocol), c.known);
    ByteBuilder b;
    b.U32(ArchiveFormat::LittleEndian);
    // Protocol 2 headers carry a call id word after the format word; its value here does not
    // matter.
    if (c.protocol >= 2) b.U32(1);
    b.U32(kEnglish).U32(c.kind);
    ReadArchive in(b.Build());
    if (c.known) {
      // The kind is compared as a raw number, so an enum that decoded to a different value would
      // show up.
      EXPECT_EQ(uint32_t(ReadHeader(in, c.protocol).kind), c.kind);
      EXPECT_NO_THROW(BeginMessage(c.protocol, Header{1, kEnglish, MessageKind(c.kind)}));
    } else {
      ExpectMalformed([&] { ReadHeader(in, c.protocol); });
      // A protocol 1 peer is never sent kind 6: the writer refuses it too.
      ExpectMalformed([&] { BeginMessage(c.protocol, Header{1, kEnglish, MessageKind(c.kind)}); });
    }
  }
}

// This overload takes no language, so the test only requires that the header carries a nonzero
// one.
TEST(Message, HeaderInTheSendersLanguage) {
  ReadArchive in(BeginMessage(2, 11, MessageKind::Acquire).Finish());
  const Header h = ReadHeader(in, 2);
  EXPECT_EQ(h.callId, 11u);
  EXPECT_EQ(h.kind, MessageKind::Acquire);
  EXPECT_NE(h.langId, 0u);
}

// Writes and reads every request and reply body at both protocols. One archive is reused: begin
// replaces it with a fresh message, and reader checks the header kind and returns an archive
// positioned at the body.
TEST(Message, EveryRequestAndReplyRoundTrips) {
  const ObjectRef ref{0xFEDCBA9876543210ull, u"IID_SafeArchive::Cache"};
  const Trailer trailer{{{1, u"IID_Io::Source"}, 2}, {{0xFFFFFFFFFFull, u"IID_Io::Sink"}, 1}};
  for (uint32_t protocol : {1u, 2u}) {
    SCOPED_TRACE(protocol);
    WriteArchive args = WriteArchive::Nested();
    args.WriteString(u"C:/a").WriteU64(5);
    WriteArchive results = WriteArchive::Nested();
    results.WriteU8(1);

    WriteArchive out;
    // Assigning a new BeginMessage result discards the previous message, so each block starts from
    // an empty archive.
    auto begin = [&](MessageKind kind) { out = BeginMessage(protocol, Header{3, kEnglish, kind}); };
    auto reader = [&](MessageKind kind) {
      ReadArchive in(out.Finish());
      EXPECT_EQ(ReadHeader(in, protocol).kind, kind);
      return in;
    };

    begin(MessageKind::Create);
    Write(out, CreateRequest{u"CID_SafeArchive::CacheImpl", u"IID_SafeArchive::Cache"});
    ReadArchive in = reader(MessageKind::Create);
    EXPECT_EQ(ReadCreateRequest(in), (CreateRequest{u"CID_SafeArchive::CacheImpl", u"IID_SafeArchive::Cache"}));
    EXPECT_TRUE(in.AtEnd());

    begin(MessageKind::Acquire);
    Write(out, AcquireRequest{ref});
    in = reader(MessageKind::Acquire);
    EXPECT_EQ(ReadAcquireRequest(in).ref, ref);
    EXPECT_TRUE(in.AtEnd());

    begin(MessageKind::Call);
    const CallRequest call{ref.id, ref.iid, 17, {ref, {2, u"IID_X"}}};
    Write(out, call, args);
    in = reader(MessageKind::Call);
    // Receives the nested argument bytes, which are read back in the order they were written:
    // string, then u64.
    ReadArchive readArgs{Binary()};
    EXPECT_EQ(ReadCallRequest(in, readArgs), call);
    EXPECT_EQ(readArgs.ReadString(), BaseString(u"C:/a"));
    EXPECT_EQ(readArgs.ReadU64(), 5u);
    EXPECT_TRUE(in.AtEnd());

    begin(MessageKind::Release);
    Write(out, ReleaseRequest{ref, 4});
    in = reader(MessageKind::Release);
    EXPECT_EQ(ReadReleaseRequest(in), (ReleaseRequest{ref, 4}));
    EXPECT_TRUE(in.AtEnd());

    // Set-weak requests are exercised only from protocol 2 onward, and both flag values must
    // survive.
    if (protocol >= 2) {
      for (bool strong : {true, false}) {
        begin(MessageKind::SetWeak);
        Write(out, SetWeakRequest{ref, strong});
        in = reader(MessageKind::SetWeak);
        EXPECT_EQ(ReadSetWeakRequest(in), (SetWeakRequest{ref, strong}));
        EXPECT_TRUE(in.AtEnd());
      }
    }

    // Replies: each body, then the trailer.
    begin(MessageKind::Reply);
    // A call result is the nested results archive plus the returned references; the trailer
    // follows it as a separate section.
    WriteCallResult(out, results, {ref});
    WriteTrailer(out, trailer);
    in = reader(MessageKind::Reply);
    ReadArchive readResults{Binary()};
    EXPECT_EQ(ReadCallResult(in, readResults), std::vector<ObjectRef>{ref});
    EXPECT_EQ(readResults.ReadU8(), 1);
    EXPECT_EQ(ReadTrailer(in), trailer);
    EXPECT_TRUE(in.AtEnd());

    // Exists results are checked for both values, each followed by an empty trailer.
    for (bool exists : {true, false}) {
      begin(MessageKind::Reply);
      WriteExistsResult(out, exists);
      WriteTrailer(out, {});
      in = reader(MessageKind::Reply);
      EXPECT_EQ(ReadExistsResult(in), exists);
      EXPECT_TRUE(ReadTrailer(in).empty());
      EXPECT_TRUE(in.AtEnd());
    }
  }
}

// Four layers cover different cases. There is an internal layer with a formatted text code and a
// layer with display text. There is also an internal layer carrying the module tag "remote", and a
// layer with empty text. All must come back field for field.
TEST(Message, ErrorReplyKeepsEveryLayer) {
  Error e = Error::Internal("rpnp2", ErrorCode::NoServer, "no-svr(%s)", "alpha");
  e.AddLayer(ErrorCode::ArchiveCorrupted, u"The archive is corrupted or is a different file type.");
  e.AddInternalErrorLayer("val-conv2(%d,%d)", ErrorCode::Internal, "remote", 2, 1);
  e.AddLayer(ErrorCode::Cancelled, u"");
  const Trailer trailer{{{12, u"IID_Gui::CommonDialogs"}, 1}};

  WriteArchive out = BeginMessage(2, Header{5, kEnglish, MessageKind::ErrorReply});
  WriteErrorBody(out, e);
  WriteTrailer(out, trailer);

  ReadArchive in(out.Finish());
  EXPECT_EQ(ReadHeader(in, 2), (Header{5, kEnglish, MessageKind::ErrorReply}));
  const Error back = ReadErrorBody(in);
  ASSERT_EQ(back.GetLayerCount(), 4u);
  EXPECT_EQ(back.GetLayers(), e.GetLayers());  // code, text, text code and tag of each
  // The text code is formatted when the error is built, so "no-svr(%s)" with "alpha" travels as
  // "no-svr(alpha)".
  EXPECT_EQ(back.GetTextCode(0), "no-svr(alpha)");
  EXPECT_EQ(back.GetLayers()[0].code, ErrorCode::NoServer);
  EXPECT_EQ(back.GetLayers()[2].moduleTag, "remote");
  EXPECT_EQ(back.GetDescription(1), e.GetDescription(1));
  EXPECT_EQ(ReadTrailer(in), trailer);
  EXPECT_TRUE(in.AtEnd());
}

// A 40000-byte argument plus 300 references must round-trip intact.
TEST(Message, LongerThanOnePipeBuffer) {
  // 8160 bytes was one read of the original carrier; a message of many times
  // that comes back whole.
  Binary big(40000);
  // Each byte is i * 7 truncated to 8 bits, so a shifted or repeated chunk would not compare
  // equal.
  for (uint32_t i = 0; i < big.GetSize(); ++i) big.GetWritableData()[i] = uint8_t(i * 7);
  std::vector<ObjectRef> refs;
  for (uint64_t i = 0; i < 300; ++i) refs.push_back({i, u"IID_Io::File"});
  WriteArchive args = WriteArchive::Nested();
  args.WriteBinary(big);
  WriteArchive out = BeginMessage(2, Header{1, kEnglish, MessageKind::Call});
  Write(out, CallRequest{8, u"IID_Io::Sink", 2, refs}, args);
  // Guards the premise that the message is more than four times 8160 bytes.
  ASSERT_GT(out.GetSize(), 8160u * 4);

  ReadArchive in(out.Finish());
  ReadHeader(in, 2);
  ReadArchive readArgs{Binary()};
  EXPECT_EQ(ReadCallRequest(in, readArgs).refs, refs);
  EXPECT_EQ(readArgs.ReadBinary(), big);
  EXPECT_TRUE(in.AtEnd());
}

// For each case a full message is written. Then every strict prefix, from 0 bytes up to one short
// of the whole, must fail with a bare Malformed error.
TEST(Message, EveryTruncationIsMalformed) {
  struct Case {
    const char* name;
    uint32_t protocol;
    std::function<void(WriteArchive&)> write;
    std::function<void(ReadArchive&)> read;
  };
  const ObjectRef ref{4, u"IID_Y"};
  const Case cases[] = {
      {"create", 1, [](WriteArchive& o) { Write(o, CreateRequest{u"CID_A", u"IID_A"}); },
       [](ReadArchive& i) { ReadCreateRequest(i); }},
      {"call", 2,
       [&](WriteArchive& o) {
         WriteArchive args = WriteArchive::Nested();
         args.WriteU64(1).WriteString(u"x");
         Write(o, CallRequest{1, u"IID_A", 2, {ref, ref}}, args);
       },
       [](ReadArchive& i) {
         ReadArchive args{Binary()};
         ReadCallRequest(i, args);
       }},
      {"set weak", 2, [&](WriteArchive& o) { Write(o, SetWeakRequest{ref, true}); },
       [](ReadArchive& i) { ReadSetWeakRequest(i); }},
      {"error reply", 2,
       [&](WriteArchive& o) {
         WriteErrorBody(o, Error::Internal("remote", ErrorCode::Internal, "bad val type %d", 3));
         WriteTrailer(o, {{ref, 2}});
       },
       [](ReadArchive& i) {
         ReadErrorBody(i);
         ReadTrailer(i);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses kind Call, because the body readers are called directly and the header kind
    // does not choose them.
    WriteArchive out = BeginMessage(c.protocol, Header{1, kEnglish, MessageKind::Call});
    c.write(out);
    const Binary full = out.Finish();
    auto readAll = [&](const Binary& message) {
      ReadArchive in(message);
      ReadHeader(in, c.protocol);
      c.read(in);
    };
    // The full message must parse first; otherwise the failures on the prefixes would prove
    // nothing.
    ASSERT_NO_THROW(readAll(full));
    for (uint32_t size = 0; size < full.GetSize(); ++size) {
      SCOPED_TRACE(size);
      // Size 0 cuts even the header, so ReadHeader itself must report Malformed.
      ExpectMalformed([&] { readAll(full.Sub(0, size)); });
    }
  }
}

// Each case is a well-formed protocol 1 header followed by a field with an absurd count or string.
// Reading it must fail as Malformed and must not throw any other way.
TEST(Message, HostileCountsAndStringsAreMalformed) {
  auto header = [] { return ByteBuilder().U32(ArchiveFormat::LittleEndian).U32(kEnglish).U32(0); };
  struct Case {
    const char* name;
    ByteBuilder message;
    std::function<void(ReadArchive&)> read;
  };
  const Case cases[] = {
      {"reference count", header().U32(0).Zeros(4).U32(0xFFFFFFFF),
       [](ReadArchive& i) {
         ReadArchive results{Binary()};
         ReadCallResult(i, results);
       }},
      {"trailer count", header().U32(0x10000000).U64(1).U32(0).U32(1), [](ReadArchive& i) { ReadTrailer(i); }},
      {"error layer count", header().U32(0xFFFFFFF0), [](ReadArchive& i) { ReadErrorBody(i); }},
      {"nested length", header().U32(0xFFFFFFF8).Zeros(4),
       [](ReadArchive& i) {
         ReadArchive results{Binary()};
         ReadCallResult(i, results);
       }},
      {"string length", header().U64(1).U32(0xFFFFFFFE).U32(1200), [](ReadArchive& i) { ReadRef(i); }},
      {"code page", header().U64(1).U32(2).U32(936).Raw({'a', 0}), [](ReadArchive& i) { ReadRef(i); }},
      {"odd UTF-16", header().U32(3).U32(1200).Raw({'a', 0, 0}).Zeros(1).U32(0),
       [](ReadArchive& i) { ReadCreateRequest(i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadArchive in(c.message.Build());
    // Consumes the 12-byte protocol 1 header, so each reader starts at the body.
    ReadHeader(in, 1);
    // The inputs differ in several ways. The reference count 0xFFFFFFFF has no references after
    // it. The trailer count 0x10000000 is followed by only one entry. The layer count has no
    // layers behind it. The nested length and the string length point far past the end. Code page
    // 936 is refused. An odd byte length of 3 cannot hold whole UTF-16 units.
    ExpectMalformed([&] { c.read(in); });
  }
}
