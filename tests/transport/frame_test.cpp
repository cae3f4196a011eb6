// The fields of a frame and of the handshake against bytes written by hand.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "tests/support/ByteBuilder.h"
#include "tests/transport/ExpectError.h"
#include "transport/Frame.h"

using namespace Win32::RpNp2;

namespace {

// Copies the bytes into a vector so they compare, and print on failure, the same way as
// ByteBuilder::Bytes().
std::vector<uint8_t> ToBytes(const Binary& b) { return {b.GetData(), b.GetData() + b.GetSize()}; }


// Every archive here opens with the little-endian format word, followed by fields, each a tag
// word, a type word and the value. The chained builder is moved out so the caller gets it by
// value.
ByteBuilder Archive() { return std::move(ByteBuilder().U32(ArchiveFormat::LittleEndian)); }

}  // namespace

TEST(Frame, DisplayFirstThenMessage) {
  const Binary message = Binary::FromString("m");
  // The display field (tag 5) goes before the message field (tag 4) even though its tag is higher.
  // The expected bytes pad a value with zeros up to a multiple of four when another field follows,
  // so 18 bytes of string take two zeros, while the last value, 'm', gets none.
  const ByteBuilder expected = Archive()
                                   .U32(5).U32(2).String(u"desk")  // 18 bytes of string, ends at 26
                                   .Zeros(2)
                                   .U32(4).U32(3).U32(1).Raw({'m'});
  const Binary frame = EncodeFrame(message, BaseString(u"desk"));
  EXPECT_EQ(ToBytes(frame), expected.Bytes());
  const FrameContent content = DecodeFrame(frame);
  EXPECT_EQ(content.message, message);
  EXPECT_EQ(content.display, BaseString(u"desk"));

  // Without a display only the message field follows the format word, and decoding gives an empty
  // optional.
  const Binary plain = EncodeFrame(message);
  EXPECT_EQ(ToBytes(plain), Archive().U32(4).U32(3).U32(1).Raw({'m'}).Bytes());
  EXPECT_FALSE(DecodeFrame(plain).display);
}

TEST(Frame, HeadIsTheFrameUpToTheMessage) {
  const Binary message = Binary::FromString("message");
  for (const auto& display : {std::optional<BaseString>(), std::optional<BaseString>(u"desk")}) {
    SCOPED_TRACE(display ? "with display" : "without");
    // EncodeFrameHead takes only the message's size, and appending the message to it must rebuild
    // EncodeFrame's bytes exactly.
    Binary joined = EncodeFrameHead(message.GetSize(), display);
    const uint32_t headSize = joined.GetSize();
    joined.Append(message);
    EXPECT_EQ(joined, EncodeFrame(message, display));

    // A reader finds the message at the end from any head that holds its length.
    for (const uint32_t headRead : {headSize, headSize + 3, joined.GetSize()}) {
      // headRead covers the head alone, the head plus three message bytes, and the whole frame.
      // Without a display and with the 7-byte message, the head is 16 bytes (format, tag, type,
      // length), so messageOffset is 16 and the frame is 23. Decoding only up to fieldsEnd gives
      // the display and an empty message, so fieldsEnd stops before the message field.
      const auto at = FindMessageAtEnd(joined.Sub(0, headRead), joined.GetSize());
      ASSERT_TRUE(at) << headRead;
      EXPECT_EQ(at->messageOffset, headSize);
      const FrameContent fields = DecodeFrame(joined.Sub(0, at->fieldsEnd));
      EXPECT_EQ(fields.display, display);
      EXPECT_TRUE(fields.message.IsEmpty());
    }
  }
}

// Each head leaves the message's place unknown. In the first, 'ok' ends at byte 18 while the
// 28-byte frame still holds a tag 7 field. The others stop before the length or inside a string,
// give the message a string type, hold no field, or open with an unknown format word.
TEST(Frame, MessageNotAtTheEndIsLeftToTheWholeFrame) {
  const struct {
    const char* what;
    ByteBuilder head;
    // The whole frame's size, which the message would have to end at.
    uint32_t frameSize;
  } cases[] = {
      {"fields after the message",
       Archive().U32(4).U32(3).U32(2).Raw({'o', 'k'}).Zeros(2).U32(7).U32(0), 28},
      {"head ends before the length",
       Archive().U32(5).U32(2).String(u"desk").Zeros(2).U32(4).U32(3), 100},
      {"head ends inside a field", Archive().U32(5).U32(2).U32(18).U32(1200), 100},
      {"message as a string", Archive().U32(4).U32(2).String(u"m"), 14},
      {"no fields", Archive(), 4},
      {"unknown format", ByteBuilder().U32(0x12345678).U32(4).U32(3).U32(1), 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(FindMessageAtEnd(c.head.Build(), c.frameSize));
  }
}

// Tags 9, 8 and 7 are not frame fields and are passed over. The tag 7 field has type 0 and nothing
// after it.
TEST(Frame, OtherFieldsAreSkipped) {
  const ByteBuilder frame = Archive()
                                .U32(9).U32(1).U32(77)
                                .U32(4).U32(3).U32(2).Raw({'o', 'k'}).Zeros(2)
                                .U32(8).U32(2).String(u"x")
                                .U32(7).U32(0);
  const FrameContent content = DecodeFrame(frame.Build());
  EXPECT_EQ(content.message, Binary::FromString("ok"));
  EXPECT_FALSE(content.display);
  // A frame without fields (the handshake reply) carries no message.
  EXPECT_TRUE(DecodeFrame(Binary()).message.IsEmpty());
}

TEST(Frame, WrongTypesAndCutFrames) {
  struct Case {
    const char* name;
    ByteBuilder frame;
    uint32_t code;
    const char* textCode;
  };
  // The number in 'bad val type' is the type the field should have had: 3 for the message, a
  // binary, and 2 for the display, a string. Cut or unreadable frames give Malformed instead.
  const Case cases[] = {
      {"message as a string", Archive().U32(4).U32(2).String(u"m"), ErrorCode::Internal, "bad val type 3"},
      {"display as a number", Archive().U32(5).U32(1).U32(1), ErrorCode::Internal, "bad val type 2"},
      {"message cut short", Archive().U32(4).U32(3).U32(10).Raw({'a'}), ErrorCode::Malformed, ""},
      {"field without type", Archive().U32(4), ErrorCode::Malformed, ""},
      {"unknown format", ByteBuilder().U32(0x12345678), ErrorCode::Malformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError([&] { DecodeFrame(c.frame.Build()); }, c.code, c.textCode);
  }
}

TEST(Handshake, RequestLayoutAndRoundTrip) {
  const Handshake h{2, u"svc:4242:1", 3};
  // Field 1 holds the protocol and field 3 the connection number, both type 1. Field 2 holds the
  // base as a string, and its 30 bytes are followed by two zeros.
  const ByteBuilder expected = Archive()
                                   .U32(1).U32(1).U32(2)
                                   .U32(2).U32(2).String(u"svc:4242:1").Zeros(2)
                                   .U32(3).U32(1).U32(3);
  EXPECT_EQ(ToBytes(EncodeHandshake(h)), expected.Bytes());
  EXPECT_EQ(DecodeHandshake(EncodeHandshake(h)), h);
}

TEST(Handshake, BadRequestsAreRefused) {
  struct Case {
    const char* name;
    ByteBuilder frame;
    const char* textCode;
  };
  auto base = [] { return ByteBuilder().U32(2).U32(2).String(u"a:1:1"); };  // 20 bytes of string
  // Unlike DecodeFrame, an empty input is refused here. A field of the wrong type fails as soon as
  // it is read, so the last three cases give a type error even though other fields are missing.
  // The first five break the request's rules or lack a field.
  const Case cases[] = {
      {"protocol 0", Archive().U32(1).U32(1).U32(0).Raw(base().Bytes()).U32(3).U32(1).U32(1),
       "svr-hshk-bad-rq"},
      {"connection 0", Archive().U32(1).U32(1).U32(2).Raw(base().Bytes()).U32(3).U32(1).U32(0),
       "svr-hshk-bad-rq"},
      {"empty base", Archive().U32(1).U32(1).U32(2).U32(2).U32(2).U32(0).U32(3).U32(1).U32(1),
       "svr-hshk-bad-rq"},
      {"no base", Archive().U32(1).U32(1).U32(2).U32(3).U32(1).U32(1), "svr-hshk-bad-rq"},
      {"nothing", ByteBuilder(), "svr-hshk-bad-rq"},
      {"protocol as a string", Archive().U32(1).U32(2).String(u"2"), "bad val type 1"},
      {"base as a number", Archive().U32(2).U32(1).U32(5), "bad val type 2"},
      {"connection as binary", Archive().U32(3).U32(3).U32(0), "bad val type 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError([&] { DecodeHandshake(c.frame.Build()); }, ErrorCode::Internal, c.textCode);
  }
}
