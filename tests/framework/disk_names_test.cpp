#include <gtest/gtest.h>

#include "durev/DiskNames.h"

namespace {

using DiskNames::FromDisk;
using DiskNames::ToDisk;

struct Case {
  const char* what;
  std::string disk;
  std::u16string wide;
};

TEST(DiskNamesTest, MapsWhatAnArchiveCannotHoldIntoThePrivateUseRangeAndBack) {
  const std::vector<Case> cases = {
      {"plain ASCII", "report.txt", u"report.txt"},
      {"UTF-8", "\xd0\xb4\xd0\xbe\xd0\xba/\xe6\x97\xa5", u"\u0434\u043e\u043a/\u65e5"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"control characters stay", "a\nb\x1b[1m", u"a\nb\x1b[1m"},
      {"backslash", "a\\b", u"a\uF05Cb"},
      {"lone high bytes", "\x80\xff", u"\uF080\uF0FF"},
      {"Latin-1 text", "caf\xe9", u"caf\uF0E9"},
      {"cut-short sequence", "\xe6\x97", u"\uF0E6\uF097"},
      {"lead byte before ASCII", "\xc3\x61", u"\uF0C3a"},
      {"overlong slash", "\xc0\xaf", u"\uF0C0\uF0AF"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uF0ED\uF0A0\uF080"},
      // A name that already holds a code point of the mapping keeps it by
      // going byte by byte; other private-use code points stay as they are.
      {"mapped code point U+F0FF", "\xef\x83\xbf", u"\uF0EF\uF083\uF0BF"},
      {"mapped code point U+F05C", "\xef\x81\x9c", u"\uF0EF\uF081\uF09C"},
      {"unmapped private use", "\xef\x80\x81\xee\x80\x80", u"\uF001\uE000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromDisk(c.disk).str(), c.wide) << c.what;
    EXPECT_EQ(ToDisk(c.wide), c.disk) << c.what;
  }
}

TEST(DiskNamesTest, EveryByteStringComesBackExactly) {
  // Every one- and two-byte string, and three-byte strings around the mapped
  // range and the edges of UTF-8.
  std::vector<std::string> samples;
  for (int a = 0; a < 256; ++a) {
    samples.push_back(std::string(1, char(a)));
    for (int b = 0; b < 256; ++b) samples.push_back(std::string{char(a), char(b)});
  }
  for (int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4})
    for (int b = 0x7F; b <= 0xC0; ++b)
      for (int c = 0x7F; c <= 0xC0; ++c)
        samples.push_back(std::string{char(lead), char(b), char(c)});
  for (const std::string& s : samples) {
    const BaseString wide = FromDisk(s);
    ASSERT_EQ(ToDisk(wide), s);
    ASSERT_EQ(wide.str().find(u'\\'), std::u16string::npos);
  }
}

TEST(DiskNamesTest, ValidNamesWithoutMappedCodePointsAreUnchangedUtf8) {
  const std::string name = "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x80\x94 (1).txt";
  EXPECT_EQ(FromDisk(name), BaseString::FromUtf8(name));
  EXPECT_EQ(ToDisk(FromDisk(name).str()), BaseString::FromUtf8(name).ToUtf8());
  // An unpaired surrogate cannot come from a disk name; it reads as U+FFFD.
  EXPECT_EQ(ToDisk(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
