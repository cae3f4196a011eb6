/*
 * Pins the fixed-width little- and big-endian loads and stores of Bytes to exact byte strings, and
 * checks its hex formatting. Loads return unsigned values with no sign extension, and HexNumber
 * writes exactly the requested number of digits, keeping the low ones.
 */
#include <gtest/gtest.h>

#include "durev/Bytes.h"

TEST(Bytes, LittleEndianStoresAndLoadsAreByteExact) {
  uint8_t b[8] = {};
  Bytes::StoreLe32(b, 0x11223344u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x44\x33\x22\x11");
  EXPECT_EQ(Bytes::LoadLe32(b), 0x11223344u);
  // LoadBe32 over the same four bytes reads them in the opposite order.
  EXPECT_EQ(Bytes::LoadBe32(b), 0x44332211u);

  Bytes::StoreLe64(b, 0x0102030405060708ull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(Bytes::LoadLe64(b), 0x0102030405060708ull);

  // High bits are not sign-extended.
  const uint8_t high[8] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(Bytes::LoadLe32(high), 0xFCFDFEFFu);
  EXPECT_EQ(Bytes::LoadLe64(high), 0xF8F9FAFBFCFDFEFFull);
  EXPECT_EQ(Bytes::LoadBe32(high), 0xFFFEFDFCu);
}

TEST(Bytes, HexOfBytesInEitherCase) {
  const uint8_t bytes[] = {0x00, 0x0a, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(Bytes::Hex(bytes, sizeof bytes), "000a7f80abff");
  EXPECT_EQ(Bytes::Hex(bytes, sizeof bytes, Bytes::HexCase::Upper), "000A7F80ABFF");
  EXPECT_EQ(Bytes::Hex(bytes, 0), "");
  std::string out = "%";
  // AppendHex adds to what the string already holds.
  Bytes::AppendHex(out, bytes + 4, 1, Bytes::HexCase::Upper);
  EXPECT_EQ(out, "%AB");
}

TEST(Bytes, HexNumberHasExactlyTheDigitsAsked) {
  EXPECT_EQ(Bytes::HexNumber(10, 8), "0000000a");
  EXPECT_EQ(Bytes::HexNumber(0xDEADBEEF, 16), "00000000deadbeef");
  EXPECT_EQ(Bytes::HexNumber(0xC0000005, 8, Bytes::HexCase::Upper), "C0000005");
  // Too few digits keeps only the low ones: 0x12345 at width 4 gives "2345", and width 0 gives an
  // empty string.
  EXPECT_EQ(Bytes::HexNumber(0x12345, 4), "2345");
  EXPECT_EQ(Bytes::HexNumber(0xFFFFFFFFFFFFFFFFull, 16), "ffffffffffffffff");
  EXPECT_EQ(Bytes::HexNumber(5, 0), "");
}
