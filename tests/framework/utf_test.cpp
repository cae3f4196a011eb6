/*
 * Tests the UTF helpers: decoding one UTF-8 sequence at an offset, encoding code points as UTF-8
 * and UTF-16, and reading UTF-16 with unpaired surrogates mapped to U+FFFD. Decoding is
 * table-driven: each case gives the bytes, whether they are valid and, if valid, the expected code
 * point and length. Round trips at each length boundary tie the encoders to the decoders.
 */
#include <gtest/gtest.h>

#include <string>

#include "durev/Utf.h"

namespace {

// One decoding case; cp and len are checked only when valid is true.
struct DecodeCase {
  const char* what;
  std::string bytes;
  bool valid;
  char32_t cp;
  size_t len;
};

}  // namespace

TEST(Utf, DecodesOneSequenceAndRefusesEveryMalformedOne) {
  // The invalid rows cover a lone continuation, a lead byte beyond 4-byte forms, truncation, a
  // non-continuation byte, overlong forms, a surrogate, and values above U+10FFFF.
  const DecodeCase cases[] = {
      {"ascii", "A", true, U'A', 1},
      {"nul", std::string(1, '\0'), true, 0, 1},
      {"two bytes", "\xc3\xa9", true, 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", true, 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", true, 0x1F600, 4},
      {"highest", "\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"only the first sequence", "\xc3\xa9x", true, 0xE9, 2},
      {"stray continuation", "\x80", false, 0, 0},
      {"lead byte F8", "\xf8\x88\x80\x80\x80", false, 0, 0},
      {"truncated", "\xe2\x82", false, 0, 0},
      {"continuation missing", "\xe2\x41\xac", false, 0, 0},
      {"overlong two", "\xc0\x80", false, 0, 0},
      {"overlong three", "\xe0\x80\xaf", false, 0, 0},
      {"overlong four", "\xf0\x8f\xbf\xbf", false, 0, 0},
      {"surrogate", "\xed\xa0\x80", false, 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char32_t cp = 0;
    size_t len = 0;
    // Only the sequence at offset 0 is read, and bytes after it are ignored. An ASSERT failure
    // ends the whole test at the first wrong case.
    ASSERT_EQ(Utf::DecodeUtf8At(c.bytes, 0, cp, len), c.valid);
    if (c.valid) {
      EXPECT_EQ(cp, c.cp);
      EXPECT_EQ(len, c.len);
    }
  }
}

TEST(Utf, DecodesAtAnOffsetWithoutReadingPastTheEnd) {
  // An 'a', then a two-byte é at offset 1, then the first two bytes of a three-byte sequence at
  // offsets 3 and 4.
  const std::string text = "a\xc3\xa9\xe2\x82";
  char32_t cp = 0;
  size_t len = 0;
  ASSERT_TRUE(Utf::DecodeUtf8At(text, 1, cp, len));
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(len, 2u);
  // The last sequence is cut by the end of the view, not by what lies after.
  EXPECT_FALSE(Utf::DecodeUtf8At(std::string_view(text).substr(0, 4), 3, cp, len));
}

TEST(Utf, EncodesEachLengthAndRoundTrips) {
  // The values sit on each side of the 0x80, 0x800 and 0x10000 length boundaries, plus the highest
  // code point.
  for (char32_t cp : {U'\0', U'A', char32_t(0x7F), char32_t(0x80), char32_t(0x7FF),
                      char32_t(0x800), char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string utf8;
    Utf::AppendUtf8(utf8, cp);
    EXPECT_EQ(utf8.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    char32_t back = 0;
    size_t len = 0;
    ASSERT_TRUE(Utf::DecodeUtf8At(utf8, 0, back, len));
    EXPECT_EQ(back, cp);
    EXPECT_EQ(len, utf8.size());

    std::u16string utf16;
    Utf::AppendUtf16(utf16, cp);
    // Code points from 0x10000 up need a surrogate pair, and NextUtf16 must move i past both
    // units.
    EXPECT_EQ(utf16.size(), cp >= 0x10000 ? 2u : 1u);
    size_t i = 0;
    EXPECT_EQ(Utf::NextUtf16(utf16, i), cp);
    EXPECT_EQ(i, utf16.size());
  }
  std::string euro;
  Utf::AppendUtf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xe2\x82\xac");
  std::u16string smiley;
  Utf::AppendUtf16(smiley, 0x1F600);
  EXPECT_EQ(smiley, u"\U0001F600");
}

TEST(Utf, UnpairedSurrogatesReadAsReplacementCharacter) {
  // The units are a lone low surrogate, a high surrogate followed by 'x', the 'x' itself, and a
  // high surrogate at the end.
  const std::u16string s = {char16_t(0xDC00), char16_t(0xD800), u'x', char16_t(0xD83D)};
  size_t i = 0;
  EXPECT_EQ(Utf::NextUtf16(s, i), 0xFFFDu);  // a low surrogate first
  EXPECT_EQ(i, 1u);
  // The high surrogate is consumed alone, so the 'x' is left for the next call.
  EXPECT_EQ(Utf::NextUtf16(s, i), 0xFFFDu);  // a high one before a non-surrogate
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(Utf::NextUtf16(s, i), U'x');
  EXPECT_EQ(Utf::NextUtf16(s, i), 0xFFFDu);  // a high one at the end
  EXPECT_EQ(i, s.size());
}
