// Hash sinks against published vectors (RFC 1319, 1320, 1321, FIPS 180),
// HMAC-SHA1 against RFC 2202, HOTP against RFC 4226, the hash life cycle, and
// the random sources.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "TestStreams.h"
#include "durev/Object.h"
#include "encryption/Hash.h"
#include "encryption/Random.h"

using namespace EncryptionTest;
using P = std::pair<std::string, std::string>;

namespace {

// Throws instead of returning null, so a class id that is not registered fails the test with an
// exception instead of a null dereference.
FacePtr<Encryption::Hash> NewHash(const char16_t* clsid) {
  auto h = Object::Create<Encryption::Hash>(clsid);
  if (!h) throw std::runtime_error("no hash class");
  return h;
}

// Writes every piece in order, then calls Flush to finish the hash. GetDigest is read only after
// Flush, because before it GetDigest throws (see LifeCycleErrors).
std::string Digest(const FacePtr<Encryption::Hash>& h, const std::vector<Binary>& pieces) {
  for (const Binary& p : pieces) h->Write(p);
  h->Flush();
  return ToHex(h->GetDigest());
}

// Hashes the whole text in a single write.
std::string DigestOf(const char16_t* clsid, const std::string& text) {
  return Digest(NewHash(clsid), {Binary::FromString(text)});
}

// Eight repeats of "1234567890", 80 bytes in all. That is longer than one 64-byte MD4/MD5 block,
// so the padding spills into a second block.
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

}  // namespace

TEST(Hashes, PublishedVectors) {
  using namespace Encryption;
  // Each entry pairs a class id and an input with the expected digest as lowercase hex.
  struct Case {
    const char16_t* clsid;
    std::string input;
    const char* digest;
  } cases[] = {
      // RFC 1319
      {kMd2HashClassId, "", "8350e5a3e24c153df2275c9f80692773"},
      {kMd2HashClassId, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {kMd2HashClassId, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {kMd2HashClassId, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {kMd2HashClassId, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      // RFC 1320
      {kMd4HashClassId, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {kMd4HashClassId, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {kMd4HashClassId, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {kMd4HashClassId, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {kMd4HashClassId, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // RFC 1321
      {kMd5HashClassId, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kMd5HashClassId, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {kMd5HashClassId, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kMd5HashClassId, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {kMd5HashClassId, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180
      {kSha1HashClassId, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {kSha1HashClassId, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kSha1HashClassId, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kSha256HashClassId, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kSha256HashClassId, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSha256HashClassId, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    // The trace names both the class and the input, so a failure shows which vector broke.
    SCOPED_TRACE(Narrow(c.clsid) + " \"" + c.input + "\"");
    EXPECT_EQ(DigestOf(c.clsid, c.input), c.digest);
  }
}

// FIPS 180: one million 'a', written in uneven pieces.
TEST(Hashes, MillionAInPieces) {
  // One million 'a' bytes, the long message from FIPS 180.
  const Binary a(std::string(1000000, 'a').data(), 1000000);
  // The piece sizes include 63, 64 and 65, just under, at and just over the 64-byte block of SHA-1
  // and SHA-256, so partial blocks must be carried across writes.
  const auto pieces = Cut(a, {1, 63, 64, 65, 4096, 100000, 3});
  EXPECT_EQ(Digest(NewHash(Encryption::kSha1HashClassId), pieces),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Digest(NewHash(Encryption::kSha256HashClassId), pieces),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // One letter per write gives the digest of the whole.
  EXPECT_EQ(Digest(NewHash(Encryption::kMd5HashClassId),
                   {Binary::FromString("a"), Binary::FromString("b"), Binary::FromString("c")}),
            "900150983cd24fb0d6963f7d28e17f72");
}

// Walks the hash through its states. GetDigest throws before Flush. After Flush the digest can be
// read again and stays the same. A second Flush or a later Write throws with its own code and
// leaves the digest unchanged.
TEST(Hashes, LifeCycleErrors) {
  auto h = NewHash(Encryption::kSha1HashClassId);
  EXPECT_EQ(ErrorOf([&] { h->GetDigest(); }), P("encrypt-hash-get", "hash"));
  h->Write(Binary::FromString("abc"));
  h->Flush();
  const Binary d1 = h->GetDigest();
  EXPECT_EQ(h->GetDigest(), d1);
  EXPECT_EQ(ErrorOf([&] { h->Flush(); }), P("encrypt-hash-terminate", "hash"));
  EXPECT_EQ(ErrorOf([&] { h->Write(Binary::FromString("x")); }), P("encrypt-hash-write", "hash"));
  EXPECT_EQ(h->GetDigest(), d1);
  // A hash is also an Io::Sink, so it can stand wherever a sink is expected.
  EXPECT_TRUE(h.Cast<Io::Sink>());
}

// Four threads each write 250 one-byte "a" pieces, 1000 bytes in all. Every byte is the same, so
// the order of the writes does not matter, and only a lost or torn write can change the digest.
TEST(Hashes, SharedBetweenThreads) {
  auto h = NewHash(Encryption::kSha256HashClassId);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) h->Write(Binary::FromString("a"));
    });
  }
  for (auto& t : threads) t.join();
  h->Flush();
  // The reference digest comes from one 1000-byte write to a fresh hash.
  EXPECT_EQ(h->GetDigest(), [] {
    auto ref = NewHash(Encryption::kSha256HashClassId);
    ref->Write(Binary(std::string(1000, 'a').data(), 1000));
    ref->Flush();
    return ref->GetDigest();
  }());
}

// HMAC objects come from a factory keyed per MAC and are then used like any hash: Write, Flush,
// GetDigest.
TEST(Hmac, Rfc2202Sha1Vectors) {
  auto factory = Object::Create<Encryption::MacFactory>(Encryption::kHmacSha1FactoryClassId);
  ASSERT_TRUE(factory);
  // Returns n bytes that all equal b, as used to build the RFC 2202 keys and data.
  auto repeat = [](uint8_t b, uint32_t n) {
    Binary r(n);
    r.Fill(b, 0, n);
    return r;
  };
  // The last two keys are 80 bytes, longer than SHA-1's 64-byte block, so the HMAC must first hash
  // the key.
  struct Case {
    Binary key, data;
    const char* mac;
  } cases[] = {
      {repeat(0x0b, 20), Binary::FromString("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Binary::FromString("Jefe"), Binary::FromString("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), Binary::FromString("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat(0xaa, 80), Binary::FromString("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80),
       Binary::FromString("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    // Digest writes each piece that Cut returns, so the MAC has to build up across several writes.
    EXPECT_EQ(Digest(factory->CreateMac(c.key), Cut(c.data, {3, 7})), c.mac);
  }
}

// HOTP is also a MAC. Its digest is the 4-byte truncated value from RFC 4226, and the test reduces
// that to six decimal digits itself.
TEST(Hotp, Rfc4226Counters) {
  auto factory = Object::Create<Encryption::MacFactory>(Encryption::kHotpFactoryClassId);
  ASSERT_TRUE(factory);
  const Binary secret = Binary::FromString("12345678901234567890");
  const struct {
    const char* truncated;
    uint32_t code;
  } expected[] = {{"4c93cf18", 755224}, {"41397eea", 287082}, {"082fef30", 359152},
                  {"66ef7655", 969429}, {"61c5938a", 338314}, {"33c083d4", 254676},
                  {"7256c032", 287922}, {"04e5b397", 162583}, {"2823443f", 399871},
                  {"2679dc69", 520489}};
  // A new MAC is created for each counter, because a finished hash refuses further writes.
  for (uint8_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(int(counter));
    auto hotp = factory->CreateMac(secret);
    // The counter is an 8-byte big-endian number; with values 0 to 9 only the last byte is
    // non-zero.
    const uint8_t moving[8] = {0, 0, 0, 0, 0, 0, 0, counter};
    hotp->Write(Binary(moving, 8));
    hotp->Flush();
    const Binary value = hotp->GetDigest();
    ASSERT_EQ(value.GetSize(), 4u);
    EXPECT_EQ(ToHex(value), expected[counter].truncated);
    const uint8_t* v = value.GetData();
    // Assembles the four bytes big-endian. The first byte is widened to uint32_t before the shift
    // by 24, so a top bit of 1 does not land in the sign bit of an int. For counter 0, 0x4c93cf18
    // is 1284755224, and modulo 1000000 that is 755224.
    const uint32_t number = uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
    EXPECT_EQ(number % 1000000, expected[counter].code);
  }
}

// Both the plain and the strong random factory must meet the same contract.
TEST(Random, SourcesReturnWholeChunksAndNeverEnd) {
  for (const char16_t* clsid : {Encryption::kRandomFactoryClassId,
                                Encryption::kStrongRandomFactoryClassId}) {
    SCOPED_TRACE(Narrow(clsid));
    auto factory = Object::Create<Encryption::RandomFactory>(clsid);
    ASSERT_TRUE(factory);
    // The argument is the chunk size: each Read returns exactly that many bytes, and IsEnd stays
    // false.
    auto source = factory->CreateRandomSource(16);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(source->IsEnd());
      const Binary chunk = source->Read();
      ASSERT_EQ(chunk.GetSize(), 16u);
      seen.insert(ToHex(chunk));
    }
    // Twenty 16-byte chunks must all differ, so none repeats.
    EXPECT_EQ(seen.size(), 20u);
    // A chunk size of 0 gives empty reads, while 100000 comes back whole in a single Read.
    EXPECT_TRUE(factory->CreateRandomSource(0)->Read().IsEmpty());
    EXPECT_EQ(factory->CreateRandomSource(100000)->Read().GetSize(), 100000u);
  }
}

// Only the plain factory accepts a seed. The strong factory throws with code "RNG_SEED_NOT_SUPP"
// and tag "random".
TEST(Random, SeededSources) {
  auto pool = Object::Create<Encryption::RandomFactory>(Encryption::kRandomFactoryClassId);
  auto seeded = pool->CreateSeededSource(Binary::FromString("seed bytes"), 32);
  EXPECT_EQ(seeded->Read().GetSize(), 32u);
  EXPECT_FALSE(seeded->IsEnd());
  auto strong = Object::Create<Encryption::RandomFactory>(Encryption::kStrongRandomFactoryClassId);
  EXPECT_EQ(ErrorOf([&] { strong->CreateSeededSource(Binary::FromString("seed"), 32); }),
            P("RNG_SEED_NOT_SUPP", "random"));
}
