// AES keys and cipher streams: NIST SP 800-38A vectors, agreement with the
// openssl command line, the vector and key-size rules, and the stream
// contracts (piece sizes, end of message, failures).
#include <gtest/gtest.h>

#include "TestStreams.h"
#include "durev/Object.h"
#include "encryption/Aes.h"

using namespace EncryptionTest;

namespace {

FacePtr<Encryption::SymFactory> Factory() {
  auto f = Object::Create<Encryption::SymFactory>(Encryption::kAesClassId);
  if (!f) throw std::runtime_error("no AES factory");
  return f;
}

FacePtr<Encryption::Key> ImportKey(const Binary& raw) {
  return Factory().Cast<Encryption::KeyImporter>()->Import(Encryption::ExportRawSymmetric, raw, 0);
}

// Encrypts data written in the given piece sizes; returns the sink's record.
FacePtr<CollectSink> Encrypt(const FacePtr<Encryption::Key>& key, const Binary& iv,
                             const Binary& data, const std::vector<uint32_t>& sizes = {}) {
  auto out = MakeObject<CollectSink>();
  auto sink = key->CreateEncryptSink(out, iv);
  for (const Binary& piece : Cut(data, sizes)) sink->Write(piece);
  sink->Flush();
  return out;
}

Binary Decrypt(const FacePtr<Encryption::Key>& key, const Binary& iv, const Binary& data,
               const std::vector<uint32_t>& sizes = {}) {
  auto source = key->CreateDecryptSource(MakeObject<PieceSource>(Cut(data, sizes)), iv);
  return ReadAll(source);
}

const Binary kNistPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

}  // namespace

// NIST SP 800-38A F.2.1, F.2.3, F.2.5. A vector has the key's length; only
// its first block is the CBC vector, so the tail is filled with junk here.
TEST(AesCipher, NistCbcVectorsWithPaddingBlock) {
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Binary raw = FromHex(c.key);
    auto key = ImportKey(raw);
    EXPECT_EQ(key->GetKeySize(), raw.GetSize() * 8);
    Binary iv = FromHex("000102030405060708090a0b0c0d0e0f");
    while (iv.GetSize() < raw.GetSize()) iv.Append("\xA5", 1);

    auto out = Encrypt(key, iv, kNistPlain);
    // One piece for the one write (written in place), one for the end.
    ASSERT_EQ(out->pieces.size(), 2u);
    EXPECT_EQ(out->flushes, 1);
    EXPECT_EQ(ToHex(out->pieces[0]), c.cipher);
    EXPECT_EQ(out->pieces[1].GetSize(), 16u);  // a whole padding block
    EXPECT_EQ(Decrypt(key, iv, out->All()), kNistPlain);
  }
}

// NIST SP 800-38A F.1.1: no vector selects ECB.
TEST(AesCipher, NistEcbVectorWithEmptyVector) {
  auto key = ImportKey(FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  const Binary out = Encrypt(key, Binary(), kNistPlain)->All();
  ASSERT_EQ(out.GetSize(), 80u);
  EXPECT_EQ(ToHex(out.Sub(0, 64)),
            "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
            "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
  EXPECT_EQ(Decrypt(key, Binary(), out), kNistPlain);

  // Two equal plain blocks give two equal cipher blocks.
  const Binary twice = Encrypt(key, Binary(), FromHex("00112233445566778899aabbccddeeff"
                                                      "00112233445566778899aabbccddeeff"))
                           ->All();
  EXPECT_EQ(twice.Sub(0, 16), twice.Sub(16, 16));
}

TEST(AesCipher, PaddingLengths) {
  auto key = ImportKey(Pattern(16, 3));
  const Binary iv = Pattern(16, 4);
  for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    SCOPED_TRACE(n);
    const Binary cipher = Encrypt(key, iv, Pattern(n, n))->All();
    EXPECT_EQ(cipher.GetSize(), (n / 16 + 1) * 16);
    EXPECT_EQ(Decrypt(key, iv, cipher), Pattern(n, n));
  }
}

// Whatever the piece sizes, the cipher text is the same; every Write yields at
// most one piece, and only whole output reaches the next sink.
TEST(AesCipher, PieceSizesDoNotChangeTheResult) {
  auto key = ImportKey(Pattern(32, 5));
  const Binary iv = Pattern(32, 6);
  const Binary data = Pattern(70000, 7);
  const Binary whole = Encrypt(key, iv, data)->All();

  const std::vector<std::vector<uint32_t>> cuts = {
      {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, {15, 1, 16, 17, 4096, 4095}, {65536}, {7, 65536, 9}};
  for (const auto& sizes : cuts) {
    auto out = Encrypt(key, iv, data, sizes);
    EXPECT_EQ(out->All(), whole);
    EXPECT_LE(out->pieces.size(), Cut(data, sizes).size() + 1);
    for (const Binary& p : out->pieces) EXPECT_EQ(p.GetSize() % 16, 0u);
    EXPECT_EQ(Decrypt(key, iv, whole, sizes), data);
  }
  // A large write is passed on as one piece, not in the filter's 4 KiB steps.
  auto big = Encrypt(key, iv, Pattern(1 << 20, 8));
  ASSERT_EQ(big->pieces.size(), 2u);
  EXPECT_EQ(big->pieces[0].GetSize(), 1u << 20);
  auto source = key->CreateDecryptSource(MakeObject<PieceSource>(std::vector{big->All()}), iv);
  const Binary plain = source->Read();
  EXPECT_TRUE(source->IsEnd());
  EXPECT_EQ(plain, Pattern(1 << 20, 8));
}

TEST(AesCipher, DifferentVectorChangesOnlyFirstPlainBlock) {
  auto key = ImportKey(Pattern(16, 9));
  const Binary data = Pattern(64, 10);
  const Binary cipher = Encrypt(key, Pattern(16, 11), data)->All();
  const Binary plain = Decrypt(key, Pattern(16, 12), cipher);
  ASSERT_EQ(plain.GetSize(), 64u);
  EXPECT_NE(plain.Sub(0, 16), data.Sub(0, 16));
  EXPECT_EQ(plain.Sub(16, 48), data.Sub(16, 48));
}

TEST(AesCipher, ShortVectorIsExtendedWithZeros) {
  auto key = ImportKey(Pattern(16, 13));
  const Binary seven = FromHex("01020304050607");
  const Binary extended = FromHex("01020304050607000000000000000000");
  const Binary data = Pattern(40, 14);
  EXPECT_EQ(Encrypt(key, seven, data)->All(), Encrypt(key, extended, data)->All());
}

TEST(AesCipher, FiftySixBitKeyIsAes256WithZeroTail) {
  const Binary seven = FromHex("0badc0ffee1234");
  auto key = ImportKey(seven);
  EXPECT_EQ(key->GetKeySize(), 56u);
  EXPECT_EQ(key.Cast<Encryption::Exportable>()->Export(Encryption::ExportRawSymmetric), seven);

  Binary full = seven;
  full.SetSize(32);
  auto wide = ImportKey(full);
  EXPECT_EQ(wide->GetKeySize(), 256u);
  const Binary data = Pattern(33, 15);
  // A 7-byte vector serves the 56-bit key as well (extended to 32 bytes).
  Binary iv32 = FromHex("aabbccddeeff11");
  iv32.SetSize(32);
  EXPECT_EQ(Encrypt(key, FromHex("aabbccddeeff11"), data)->All(),
            Encrypt(wide, iv32, data)->All());
}

TEST(AesKeys, GeneratedKeysHaveTheirSizeAndExport) {
  auto factory = Factory();
  for (uint32_t bits : {256u, 192u, 128u, 56u}) {
    SCOPED_TRACE(bits);
    auto a = factory->CreateKey(bits, 7);
    auto b = factory->CreateKey(bits, 7);
    EXPECT_EQ(a->GetKeySize(), bits);
    EXPECT_EQ(a->GetKeyKind(), Encryption::SymmetricKey);
    EXPECT_EQ(a->GetPurpose(), 7u);
    EXPECT_EQ(a->GetAlgorithmId(), BaseString(u"CID_Encryption::AES"));
    const Binary ra = a.Cast<Encryption::Exportable>()->Export(Encryption::ExportRawSymmetric);
    const Binary rb = b.Cast<Encryption::Exportable>()->Export(Encryption::ExportRawSymmetric);
    EXPECT_EQ(ra.GetSize(), bits == 56 ? 7u : bits / 8);
    EXPECT_NE(ra, rb);
    // The exported bytes are the whole key: an import encrypts alike.
    const Binary iv = bits == 56 ? Pattern(7) : Pattern(bits / 8);
    EXPECT_EQ(Encrypt(a, iv, Pattern(50))->All(), Encrypt(ImportKey(ra), iv, Pattern(50))->All());
  }
}

TEST(AesKeys, FactoryDescribesItself) {
  auto factory = Factory();
  EXPECT_EQ(factory->GetSupportedKeySizes(0), (std::vector<uint32_t>{256, 192, 128, 56}));
  EXPECT_EQ(factory->GetMaxKeySize(0), 256u);
  EXPECT_EQ(factory->GetFactoryKind(), Encryption::SymmetricFactory);
  EXPECT_EQ(factory->GetAlgorithmName(), BaseString(u"AES"));
  EXPECT_EQ(factory->GetExportTypes(), std::vector<uint32_t>{0x300100});
  EXPECT_TRUE(factory->GetSignatureTypes().empty());
  EXPECT_TRUE(factory.Cast<Encryption::KeyFactory>());
  EXPECT_TRUE(factory.Cast<Encryption::KeyImporter>());
}

TEST(AesKeys, ErrorsNameTheirCause) {
  auto factory = Factory();
  auto importer = factory.Cast<Encryption::KeyImporter>();
  auto key = ImportKey(Pattern(32));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ErrorOf([&] { factory->CreateKey(64, 0); }), P("INVALID_KEY_SIZE(64)", "aes"));
  EXPECT_EQ(ErrorOf([&] { factory->CreateKey(130, 0); }), P("INVALID_KEY_SIZE(130)", "aes"));
  EXPECT_EQ(ErrorOf([&] { factory->CreateKey(512, 0); }), P("INVALID_KEY_SIZE(512)", "aes"));
  EXPECT_EQ(ErrorOf([&] { importer->Import(0x300101, Pattern(16), 0); }),
            P("UNSUPP_EXPORT-TYPE(3145985)", "aes"));
  EXPECT_EQ(ErrorOf([&] { importer->Import(0x300100, Pattern(10), 0); }),
            P("INVALID_KEY_SIZE(80)", "aes"));
  EXPECT_EQ(ErrorOf([&] { importer->Import(0x300100, Binary(), 0); }),
            P("INVALID_KEY_SIZE(0)", "aes"));
  EXPECT_EQ(ErrorOf([&] { key.Cast<Encryption::Exportable>()->Export(0x200200); }),
            P("UNSUPP_EXPORT-TYPE(2097664)", "aes"));
  auto out = MakeObject<CollectSink>();
  EXPECT_EQ(ErrorOf([&] { key->CreateEncryptSink(out, Pattern(16)); }),
            P("INIT_VEC_INV_LEN(16)", "aes"));
  EXPECT_EQ(ErrorOf([&] { key->CreateDecryptSource(MakeObject<PieceSource>(std::vector<Binary>{}),
                                                   Pattern(8)); }),
            P("INIT_VEC_INV_LEN(8)", "aes"));
  // A 32-byte vector with a 256-bit key is fine and uses its first block.
  Binary iv = Pattern(16, 2);
  const Binary a = Encrypt(key, [&] { Binary v = iv; v.Append(Pattern(16, 3)); return v; }(),
                           Pattern(20))->All();
  const Binary b = Encrypt(key, [&] { Binary v = iv; v.Append(Pattern(16, 4)); return v; }(),
                           Pattern(20))->All();
  EXPECT_EQ(a, b);
}

TEST(AesStreams, DamagedCipherTextFailsAtTheEnd) {
  auto key = ImportKey(Pattern(16, 20));
  const Binary iv = Pattern(16, 21);
  const Binary cipher = Encrypt(key, iv, Pattern(32, 22))->All();  // last block: padding 16 x 0x10

  // Not a whole number of blocks.
  auto [code, tag] = ErrorOf([&] { Decrypt(key, iv, cipher.Sub(0, 40)); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  EXPECT_EQ(tag, "shared");

  // Flipping the low bit of the second-to-last block turns the padding byte
  // 0x10 into 0x11, which no PKCS #7 block can hold.
  Binary bad = cipher;
  bad.GetWritableData()[31] ^= 0x01;
  auto source = key->CreateDecryptSource(MakeObject<PieceSource>(Cut(bad, {16, 16})), iv);
  EXPECT_TRUE(source->Read().IsEmpty());  // a last block is always held back
  EXPECT_FALSE(source->IsEnd());
  EXPECT_EQ(source->Read().GetSize(), 16u);
  EXPECT_FALSE(source->IsEnd());
  std::tie(code, tag) = ErrorOf([&] { source->Read(); });
  EXPECT_NE(code.find("padding"), std::string::npos) << code;
  EXPECT_EQ(tag, "shared");
  // The failure is reported once; the source is then at its end.
  EXPECT_TRUE(source->IsEnd());
  EXPECT_TRUE(source->Read().IsEmpty());
}

TEST(AesStreams, EmptySourceEndsAtOnce) {
  auto key = ImportKey(Pattern(16));
  auto source = key->CreateDecryptSource(MakeObject<PieceSource>(std::vector<Binary>{}), Pattern(16));
  EXPECT_TRUE(source->IsEnd());
  EXPECT_TRUE(source->Read().IsEmpty());
}

// A next source may only learn that it has ended on an empty read; the held
// back last block must still come out.
TEST(AesStreams, LateEndOfNextSourceStillEndsTheMessage) {
  class LateEnd final : public Object::Impl<LateEnd, Io::Source> {
   public:
    explicit LateEnd(Binary data) : data_(std::move(data)) {}
    bool IsEnd() override { return ended_; }
    Binary Read() override {
      if (given_) { ended_ = true; return Binary(); }
      given_ = true;
      return data_;
    }
   private:
    Binary data_;
    bool given_ = false, ended_ = false;
  };
  auto key = ImportKey(Pattern(16, 30));
  const Binary iv = Pattern(16, 31);
  const Binary data = Pattern(50, 32);
  auto source = key->CreateDecryptSource(MakeObject<LateEnd>(Encrypt(key, iv, data)->All()), iv);
  EXPECT_EQ(ReadAll(source), data);
}

TEST(AesStreams, SinkIsUsedForOneMessage) {
  auto key = ImportKey(Pattern(16));
  auto out = MakeObject<CollectSink>();
  auto sink = key->CreateEncryptSink(out, Pattern(16));
  EXPECT_EQ(sink->GetNext().get(), static_cast<Io::Sink*>(out.get()));
  sink->Write(Pattern(5));
  sink->Flush();
  const Binary once = out->All();
  sink->Flush();  // no second padding block, but the next sink is flushed again
  EXPECT_EQ(out->All(), once);
  EXPECT_EQ(out->flushes, 2);
  EXPECT_EQ(ErrorOf([&] { sink->Write(Pattern(5)); }),
            (std::pair<std::string, std::string>("encrypt-sink-ended", "shared")));
}

TEST(AesStreams, MissingNextSinkIsALibraryFailure) {
  auto key = ImportKey(Pattern(16));
  auto sink = key->CreateEncryptSink(nullptr, Binary());
  auto [code, tag] = ErrorOf([&] { sink->Write(Pattern(32)); });
  EXPECT_EQ(code, "encrypt-cryptopp(RudivSink: output stream not opened)");
  EXPECT_EQ(tag, "shared");
}

// Interoperability with the openssl command line, both directions.
TEST(AesInterop, MatchesOpensslEnc) {
  TempDir dir;
  struct Case {
    const char* cipher;
    uint32_t keyBytes;
    bool cbc;
  } cases[] = {{"aes-256-cbc", 32, true}, {"aes-128-cbc", 16, true}, {"aes-192-cbc", 24, true},
               {"aes-128-ecb", 16, false}};
  for (const Case& c : cases) {
    for (uint32_t n : {0u, 1u, 16u, 1000u, 65537u}) {
      SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(n));
      const Binary raw = Pattern(c.keyBytes, n + 100);
      const Binary iv = c.cbc ? Pattern(c.keyBytes, n + 200) : Binary();
      const Binary data = Pattern(n, n + 300);
      dir.WriteFile("plain", data);
      std::string cmd = std::string("openssl enc -") + c.cipher + " -K " + ToHex(raw);
      if (c.cbc) cmd += " -iv " + ToHex(iv.Sub(0, 16));
      auto [rc, out] = RunCommand(cmd + " -in " + dir.Path("plain") + " -out " + dir.Path("ours.enc"));
      ASSERT_EQ(rc, 0) << "openssl enc failed";
      const Binary theirs = dir.ReadFile("ours.enc");
      auto key = ImportKey(raw);
      const Binary mine = Encrypt(key, iv, data, {333, 4096})->All();
      EXPECT_EQ(ToHex(mine), ToHex(theirs));
      EXPECT_EQ(Decrypt(key, iv, theirs, {17, 4000}), data);
      dir.WriteFile("mine.enc", mine);
      std::tie(rc, out) = RunCommand(cmd + " -d -in " + dir.Path("mine.enc") + " -out " + dir.Path("back"));
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(dir.ReadFile("back"), data);
    }
  }
}
