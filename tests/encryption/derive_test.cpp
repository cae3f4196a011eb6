// Password derivations. The MD5-based values were computed by an independent
// program (Python's hashlib) from the description of the derivation in
// include/encryption/Derive.h; PBKDF2 uses the RFC 6070 vectors.
#include <gtest/gtest.h>

#include "TestStreams.h"
#include "durev/Object.h"
#include "encryption/Derive.h"

using namespace EncryptionTest;

namespace {

// Builds the password bytes by splitting each char16_t low byte first, then appending a two-byte
// zero terminator; for example u"ab" becomes 61 00 62 00 00 00, six bytes in all.
Binary Utf16Password(std::u16string_view text) {
  // As the archive passes it: UTF-16LE code units and the two-byte terminator.
  Binary b;
  for (char16_t c : text) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    b.Append(bytes, 2);
  }
  b.Append("\0\0", 2);
  return b;
}

// Each call goes through Object::Create with the class id; IsItsOwnStaticFactory expects two calls
// to hand back the same object.
FacePtr<Encryption::DeriveKeyFactory> Md5Derive() {
  return Object::Create<Encryption::DeriveKeyFactory>(Encryption::kDeriveClassId);
}
FacePtr<Encryption::DerivePbkdf2KeyFactory> Pbkdf2() {
  return Object::Create<Encryption::DerivePbkdf2KeyFactory>(Encryption::kDerivePbkdf2ClassId);
}

}  // namespace

TEST(DeriveMd5, KnownValues) {
  auto derive = Md5Derive();
  ASSERT_TRUE(derive);
  const Binary secret = Utf16Password(u"secret");
  // 256 bits give 32 bytes, or 64 hex digits; the 56-bit call below must give the first 7 of those
  // bytes.
  EXPECT_EQ(ToHex(derive->Derive(256, secret)),
            "6782f2d2d0890a542a9812c196d21e630d9d5b7032d42154f768252a52dc4762");
  EXPECT_EQ(ToHex(derive->Derive(56, secret)), "6782f2d2d0890a");
  // An empty password: the salt alone, then D alone.
  EXPECT_EQ(ToHex(derive->Derive(128, Binary())), "5df11fde9eb5e9bd504f26a6fb783ea8");
  // Derive takes raw bytes, so an ASCII "abc" with no UTF-16 terminator is also valid input. 129
  // bits round up to 17 bytes, which is 34 hex digits.
  EXPECT_EQ(ToHex(derive->Derive(129, Binary::FromString("abc"))),
            "4ca607effc79dc2b703c47b96e9433f748");
}

TEST(DeriveMd5, OutputLengthAndPrefixes) {
  auto derive = Md5Derive();
  const Binary pw = Utf16Password(u"p\u00e4ssw\u00f6rd");
  const Binary longest = derive->Derive(256, pw);
  // The byte count is the bit count rounded up to whole bytes: 1 and 8 give 1, 9 gives 2, 129
  // gives 17. For the two largest entries, (bits + 7) / 8 in 32-bit arithmetic gives the expected
  // 0: 0xFFFFFFF9 + 7 wraps to 0, and 0xFFFFFFFF + 7 wraps to 6, which divides to 0.
  struct Case {
    uint32_t bits, bytes;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {128, 16}, {129, 17}, {256, 32},
               {0xFFFFFFF9u, 0}, {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const Binary out = derive->Derive(c.bits, pw);
    ASSERT_EQ(out.GetSize(), c.bytes);
    // Longer outputs extend shorter ones.
    if (c.bytes) {
      // Sub(0, n) takes the first n bytes of the 256-bit result.
      EXPECT_EQ(out, longest.Sub(0, c.bytes));
    }
  }
  // Passwords that differ only in their last letter must give different keys.
  EXPECT_NE(derive->Derive(128, Utf16Password(u"password")),
            derive->Derive(128, Utf16Password(u"passwore")));
}

TEST(DeriveMd5, IsItsOwnStaticFactory) {
  auto derive = Md5Derive();
  // The derive object also answers to the StaticFactory interface and lists exactly one class.
  auto factory = derive.Cast<Object::StaticFactory>();
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->GetClassCount(), 1u);
  EXPECT_EQ(BaseString(factory->GetClassId(0)), BaseString(u"CID_Encryption::Derive"));
  EXPECT_TRUE(derive.SameObject(Md5Derive()));
}

// RFC 6070 (the 16 777 216-round case is left out for time).
TEST(DerivePbkdf2, Rfc6070Vectors) {
  // PBKDF2 takes the salt and iteration count as arguments, while the MD5 derivation takes only a
  // password.
  auto derive = Pbkdf2();
  ASSERT_TRUE(derive);
  struct Case {
    std::string password, salt;
    uint32_t count, bytes;
    const char* expected;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  // The last case builds its strings with an explicit length, so the embedded NUL bytes stay part
  // of the password and the salt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Derive takes a length in bits, so the RFC byte lengths are multiplied by 8.
    EXPECT_EQ(ToHex(derive->Derive(c.bytes * 8, Binary::FromString(c.password),
                                   Binary::FromString(c.salt), c.count)),
              c.expected);
  }
}

TEST(DerivePbkdf2, LengthRoundsDownAndCountZeroFails) {
  auto derive = Pbkdf2();
  const Binary pw = Binary::FromString("password"), salt = Binary::FromString("salt");
  // Unlike the MD5 derivation, PBKDF2 rounds down: 12 bits give 1 byte, and 7 bits give none. The
  // byte 0c is the first byte of the count-1 RFC vector.
  EXPECT_EQ(ToHex(derive->Derive(12, pw, salt, 1)), "0c");
  EXPECT_TRUE(derive->Derive(7, pw, salt, 1).IsEmpty());
  // An iteration count of 0 throws with code "encrypt-pbkdf2-count(0)" and tag "hash" instead of
  // returning a key.
  EXPECT_EQ(ErrorOf([&] { derive->Derive(160, pw, salt, 0); }),
            (std::pair<std::string, std::string>("encrypt-pbkdf2-count(0)", "hash")));
}
