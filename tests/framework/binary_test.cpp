/*
 * Checks Binary's copy-on-write sharing, its sizing, range and comparison helpers, Join and Part
 * views, and BaseString's UTF-8 conversion. Copies and parts hold the same storage until
 * GetWritableData or Append is called. That call gives the writer its own bytes and leaves every
 * other holder unchanged. SharesWith is how each test sees whether storage is held in common.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "durev/BaseString.h"
#include "durev/Binary.h"

TEST(Binary, CopiesShareUntilWritten) {
  Binary a = Binary::FromString("hello");
  Binary b = a;
  EXPECT_TRUE(a.SharesWith(b));
  // GetWritableData on a shared copy first takes a private copy, so only b changes.
  b.GetWritableData()[0] = 'j';
  EXPECT_FALSE(a.SharesWith(b));
  EXPECT_EQ(a.AsStringView(), "hello");
  EXPECT_EQ(b.AsStringView(), "jello");
}

TEST(Binary, GrowthIsZeroFilledAndTruncationKeepsPrefix) {
  Binary a = Binary::FromString("abc");
  a.SetSize(6);
  ASSERT_EQ(a.GetSize(), 6u);
  EXPECT_EQ(std::memcmp(a.GetData(), "abc\0\0\0", 6), 0);
  a.SetSize(2);
  // The cut-off c is not remembered: regrowth zero-fills.
  a.SetSize(4);  // bytes past a truncation come back as zeros
  EXPECT_EQ(std::memcmp(a.GetData(), "ab\0\0", 4), 0);
  Binary big(100);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(big.GetData()[i], 0);
}

TEST(Binary, CopyToRangeAndCompare) {
  Binary a = Binary::FromString("0123456789");
  char out[4] = {};
  // CopyTo takes an offset and a count, and reports false when offset plus count passes the size,
  // as 7 + 4 > 10 does here.
  EXPECT_TRUE(a.CopyTo(out, 6, 4));
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_FALSE(a.CopyTo(out, 7, 4));
  // RawCompare orders like memcmp over the common length, then puts the shorter first: "1" is
  // above "0", and the ten bytes sort after the one-byte prefix "0".
  EXPECT_LT(a.RawCompare("1", 1), 0);
  EXPECT_GT(a.RawCompare("0", 1), 0);  // longer after a common prefix
  EXPECT_EQ(a.RawCompare("0123456789", 10), 0);
  // Fill at offset 8 for 4 bytes runs past the size of 10 and grows it to 12.
  a.Fill('x', 8, 4);
  EXPECT_EQ(a.AsStringView(), "01234567xxxx");
  // Sub clips its count at the end and gives an empty result when the start is past it.
  EXPECT_EQ(a.Sub(10, 100).AsStringView(), "xx");
  EXPECT_TRUE(a.Sub(20, 1).IsEmpty());
}

TEST(Binary, AppendIsAmortisedAndClearEmpties) {
  Binary a;
  for (int i = 0; i < 1000; ++i) a.Append("ab", 2);
  EXPECT_EQ(a.GetSize(), 2000u);
  // Capacity stays under four times the 2000 bytes in use.
  EXPECT_LT(a.GetCapacity(), 8000u);
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
  // Clear releases the storage, so GetData is null rather than a pointer to zero bytes.
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(Binary, JoinPutsPiecesEndToEnd) {
  const std::vector<Binary> pieces = {Binary::FromString("ab"), Binary(), Binary::FromString("cde"),
                                      Binary::FromString("f")};
  const Binary whole = Binary::Join(pieces);
  EXPECT_EQ(whole.AsStringView(), "abcdef");
  // With more than one non-empty piece, the result is fresh storage shared with none of them;
  // empty pieces add nothing.
  for (const Binary& piece : pieces) EXPECT_FALSE(whole.SharesWith(piece));

  EXPECT_TRUE(Binary::Join({}).IsEmpty());
  EXPECT_TRUE(Binary::Join(std::vector<Binary>(3)).IsEmpty());
}

TEST(Binary, JoinOfOnePieceSharesIt) {
  const std::vector<Binary> one = {Binary::FromString("only")};
  const Binary whole = Binary::Join(one);
  // A single piece comes back as is, sharing its storage.
  EXPECT_TRUE(whole.SharesWith(one.front()));
  EXPECT_EQ(whole.AsStringView(), "only");
}

TEST(Binary, APartSharesItsStorageUntilWrittenAndOutlivesTheWhole) {
  Binary whole = Binary::FromString("0123456789");
  Binary part = whole.Part(2, 5);
  EXPECT_EQ(part.AsStringView(), "23456");
  EXPECT_TRUE(part.SharesWith(whole));
  EXPECT_TRUE(part.IsShared());
  // A part is a view: its data pointer is the whole's pointer plus the offset, and a part of a
  // part still points into the whole's storage.
  EXPECT_EQ(part.GetData(), whole.GetData() + 2);
  const Binary inner = part.Part(1, 2);
  EXPECT_EQ(inner.AsStringView(), "34");
  EXPECT_TRUE(inner.SharesWith(whole));

  // Clearing the whole drops only its own hold; the part keeps the bytes alive.
  whole.Clear();
  EXPECT_EQ(part.AsStringView(), "23456");
  // Writing copies the part; the part of it keeps the old bytes.
  part.GetWritableData()[0] = 'x';
  EXPECT_EQ(part.AsStringView(), "x3456");
  EXPECT_FALSE(part.SharesWith(inner));
  EXPECT_EQ(inner.AsStringView(), "34");
  Binary grown = inner;
  grown.Append("!", 1);
  EXPECT_EQ(grown.AsStringView(), "34!");
  EXPECT_EQ(inner.AsStringView(), "34");
}

TEST(Binary, APartIsClippedToTheWhole) {
  const Binary whole = Binary::FromString("0123456789");
  EXPECT_EQ(whole.Part(8, 100).AsStringView(), "89");
  EXPECT_TRUE(whole.Part(10, 1).IsEmpty());
  EXPECT_TRUE(whole.Part(3, 0).IsEmpty());
  const Binary all = whole.Part(0, 10);
  EXPECT_TRUE(all.SharesWith(whole));
  EXPECT_EQ(all.GetData(), whole.GetData());
  EXPECT_TRUE(Binary().Part(0, 5).IsEmpty());
}

TEST(BaseString, Utf8RoundTripAcrossScripts) {
  const std::string samples[] = {"plain", "Grüße", "日本語のファイル", "emoji 😀 end", ""};
  for (const auto& s : samples) EXPECT_EQ(BaseString::FromUtf8(s).ToUtf8(), s) << s;
  EXPECT_EQ(BaseString::FromUtf8("😀").size(), 2u);  // a surrogate pair
  // An invalid byte becomes U+FFFD, which ToUtf8 writes as EF BF BD.
  EXPECT_EQ(BaseString::FromUtf8("a\xFF" "b").ToUtf8(), "a\xEF\xBF\xBD" "b");
  // Comparison is by UTF-16 code unit, so 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_LT(BaseString(u"B"), BaseString(u"a"));  // code-unit order
}
