// RSA keys: generation, the four export formats (checked against the openssl
// command line), PKCS #1 v1.5 encryption and signatures in both directions
// with openssl, and the failures of each key kind.
#include <gtest/gtest.h>

#include <functional>

#include "TestStreams.h"
#include "durev/Object.h"
#include "durev/Properties.h"
#include "encryption/Rsa.h"

using namespace EncryptionTest;
using namespace Encryption;
using P = std::pair<std::string, std::string>;

namespace {

// Throws if the RSA class is not registered, so every helper below can use the result without a
// null check.
FacePtr<AsymFactory> Factory() {
  auto f = Object::Create<AsymFactory>(kRsaClassId);
  if (!f) throw std::runtime_error("no RSA factory");
  return f;
}

// Importing goes through the factory's KeyImporter interface, and the third argument is always
// passed as 0 here.
FacePtr<Key> Import(uint32_t type, const Binary& blob) {
  return Factory().Cast<KeyImporter>()->Import(type, blob, 0);
}

// Exporting needs the key's Exportable interface; the type picks the format.
Binary Export(const FacePtr<Key>& key, uint32_t type) {
  return key.Cast<Exportable>()->Export(type);
}

// Looks up the hash by its class-id string. SignaturesInteroperateWithOpenssl uses it to build the
// bare digests that openssl signs.
Binary DigestOf(const char16_t* clsid, const Binary& data) {
  auto h = Object::Create<Hash>(clsid);
  h->Write(data);
  h->Flush();
  return h->GetDigest();
}

// The signer works like a hash: the data is written in pieces, Flush produces the signature, and
// GetDigest returns it.
Binary Sign(const FacePtr<Key>& key, uint32_t type, const Binary& data) {
  auto signer = key.Cast<SignableKey>()->CreateSigner(type);
  for (const Binary& p : Cut(data, {10, 1000})) signer->Write(p);
  signer->Flush();
  return signer->GetDigest();
}

// The signature is handed over when the verifier is created; the data then streams in, and
// GetResult is read after Flush.
bool Verify(const FacePtr<Key>& key, uint32_t type, const Binary& data, const Binary& signature) {
  auto verifier = key.Cast<SignableKey>()->CreateVerifier(type, signature);
  for (const Binary& p : Cut(data, {7})) verifier->Write(p);
  verifier->Flush();
  return verifier->GetResult();
}

// Ciphertext is collected in a CollectSink. The check that exactly one flush reaches the collector
// shows that the sink passes Flush on once. PlainTextLimitAndDamage shows the encryption itself
// happens at Flush.
Binary EncryptWith(const FacePtr<Key>& key, const Binary& plain) {
  auto out = MakeObject<CollectSink>();
  auto sink = key->CreateEncryptSink(out, Binary());
  for (const Binary& p : Cut(plain, {5})) sink->Write(p);
  sink->Flush();
  EXPECT_EQ(out->flushes, 1);
  return out->All();
}

Binary DecryptWith(const FacePtr<Key>& key, const Binary& cipher) {
  // The ciphertext is served from a PieceSource in pieces, and ReadAll drains the decrypting
  // source.
  return ReadAll(key->CreateDecryptSource(MakeObject<PieceSource>(Cut(cipher, {50})), Binary()));
}

}  // namespace

// The key pair, temp directory and openssl flag are static, so every TEST_F in the suite shares
// one generated pair.
class RsaTest : public ::testing::Test {
 protected:
  // One 1024-bit pair for the suite: generation is slow under the sanitizer.
  static void SetUpTestSuite() {
    // The final argument comes back from GetPurpose: GeneratedPairDescribesItself expects 3. The
    // pair uses public exponent 17, which openssl prints in that test.
    Factory()->GenerateKeyPair(1024, pub_, priv_, 3);
    dir_ = new TempDir();
    // The keys are written as DER, and openssl converts them to PEM. The later openssl commands
    // read the PEM files.
    dir_->WriteFile("priv.der", Export(priv_, ExportRsaPkcs8));
    dir_->WriteFile("pub.der", Export(pub_, ExportRsaSpki));
    auto [rc1, o1] = RunCommand("openssl pkey -inform DER -in " + dir_->Path("priv.der") +
                                " -out " + dir_->Path("priv.pem"));
    auto [rc2, o2] = RunCommand("openssl pkey -pubin -inform DER -in " + dir_->Path("pub.der") +
                                " -out " + dir_->Path("pub.pem"));
    // RunCommand returns the exit code first. The flag is true only if openssl accepted both
    // exports, and each test that needs openssl asserts it first.
    opensslReadKeys_ = rc1 == 0 && rc2 == 0;
  }
  // The shared keys are released before the directory is deleted; dir_ is a raw pointer owned by
  // the fixture.
  static void TearDownTestSuite() {
    pub_.Reset();
    priv_.Reset();
    delete dir_;
  }

  // Full path of a file inside the suite's temporary directory.
  static std::string Path(const std::string& name) { return dir_->Path(name); }

  static FacePtr<Key> pub_, priv_;
  static TempDir* dir_;
  static bool opensslReadKeys_;
};

FacePtr<Key> RsaTest::pub_, RsaTest::priv_;
TempDir* RsaTest::dir_ = nullptr;
bool RsaTest::opensslReadKeys_ = false;

// Both halves report the 1024-bit size asked for, their own kind, the purpose value given at
// generation and the RSA algorithm id.
TEST_F(RsaTest, GeneratedPairDescribesItself) {
  EXPECT_EQ(pub_->GetKeySize(), 1024u);
  EXPECT_EQ(priv_->GetKeySize(), 1024u);
  EXPECT_EQ(pub_->GetKeyKind(), PublicKey);
  EXPECT_EQ(priv_->GetKeyKind(), PrivateKey);
  EXPECT_EQ(pub_->GetPurpose(), 3u);
  EXPECT_EQ(priv_->GetAlgorithmId(), BaseString(u"CID_Encryption::RSA"));
  EXPECT_TRUE(pub_.Cast<SignableKey>());
  EXPECT_TRUE(priv_.Cast<Exportable>());

  // Exponent 17 and a 128-byte modulus, as openssl reads them.
  ASSERT_TRUE(opensslReadKeys_) << "openssl pkey rejected our PKCS #8 or SPKI export";
  // openssl's text dump is searched for the size and exponent lines, and on a mismatch the whole
  // dump is printed.
  auto [rc, text] = RunCommand("openssl rsa -pubin -in " + Path("pub.pem") + " -noout -text");
  ASSERT_EQ(rc, 0);
  EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 17 (0x11)"), std::string::npos) << text;
}

TEST_F(RsaTest, FactoryDescribesItself) {
  auto f = Factory();
  // Sizes are listed largest first, and the largest matches GetMaxKeySize.
  // OperationsAKeyKindDoesNotOffer shows that 4096 is refused.
  EXPECT_EQ(f->GetSupportedKeySizes(0), (std::vector<uint32_t>{2048, 1536, 1024, 768, 512}));
  EXPECT_EQ(f->GetMaxKeySize(0), 2048u);
  EXPECT_EQ(f->GetFactoryKind(), AsymmetricFactory);
  EXPECT_EQ(f->GetAlgorithmName(), BaseString(u"RSA"));
  EXPECT_EQ(f->GetExportTypes(),
            (std::vector<uint32_t>{0x200200, 0x200201, 0x200300, 0x200400}));
  // Signature types are listed as 2, 3, 0, 1, 4; SignHashEqualsSigningTheData shows which digest
  // length each one takes.
  EXPECT_EQ(f->GetSignatureTypes(), (std::vector<uint32_t>{2, 3, 0, 1, 4}));
}

// The DER exports are what openssl writes for the same key.
TEST_F(RsaTest, DerExportsMatchOpenssl) {
  ASSERT_TRUE(opensslReadKeys_);
  // openssl derives the public key from the private PEM, and its DER must equal our SPKI export
  // byte for byte.
  auto [rc, out] = RunCommand("openssl pkey -in " + Path("priv.pem") + " -pubout -outform DER -out " +
                              Path("pub-from-priv.der"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dir_->ReadFile("pub-from-priv.der"), Export(pub_, ExportRsaSpki));
  // -topk8 -nocrypt writes an unencrypted PKCS #8 key, which must equal our PKCS #8 export.
  std::tie(rc, out) = RunCommand("openssl pkcs8 -topk8 -nocrypt -in " + Path("priv.pem") +
                                 " -outform DER -out " + Path("priv-again.der"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dir_->ReadFile("priv-again.der"), Export(priv_, ExportRsaPkcs8));

  // Importing them gives the same keys back.
  auto pub = Import(ExportRsaSpki, Export(pub_, ExportRsaSpki));
  auto priv = Import(ExportRsaPkcs8, Export(priv_, ExportRsaPkcs8));
  EXPECT_EQ(pub->GetKeyKind(), PublicKey);
  EXPECT_EQ(priv->GetKeyKind(), PrivateKey);
  EXPECT_EQ(pub->GetKeySize(), 1024u);
  EXPECT_EQ(Export(priv, ExportRsaPkcs8), Export(priv_, ExportRsaPkcs8));
  EXPECT_EQ(Export(pub, ExportRsaSpki), Export(pub_, ExportRsaSpki));
}

TEST_F(RsaTest, AttributeBlobsHoldTheNumbers) {
  ASSERT_TRUE(opensslReadKeys_);
  auto [rc, modulusLine] =
      RunCommand("openssl rsa -pubin -in " + Path("pub.pem") + " -noout -modulus");
  ASSERT_EQ(rc, 0);
  // "openssl rsa -modulus" prints "Modulus=" followed by hex, so only the part after '=' is
  // decoded. A 1024-bit modulus is 128 bytes.
  const Binary modulus = FromHex(modulusLine.substr(modulusLine.find('=') + 1));
  ASSERT_EQ(modulus.GetSize(), 128u);

  // The three sets are: every attribute of the private key, only the public attributes of the
  // private key, and every attribute of the public key.
  MemoryProperties all, pubOnly, fromPublic;
  all.Import(Export(priv_, ExportRsaAttributes));
  pubOnly.Import(Export(priv_, ExportRsaPublicAttributes));
  fromPublic.Import(Export(pub_, ExportRsaAttributes));
  // _ATTR_KEY_TYPE is 2 in the private key's full export and 1 in both sets that hold only public
  // numbers.
  EXPECT_EQ(all.GetNumber(u"_ATTR_KEY_TYPE"), 2u);
  EXPECT_EQ(pubOnly.GetNumber(u"_ATTR_KEY_TYPE"), 1u);
  EXPECT_EQ(fromPublic.GetNumber(u"_ATTR_KEY_TYPE"), 1u);
  for (Properties* set : {static_cast<Properties*>(&all), static_cast<Properties*>(&pubOnly),
                          static_cast<Properties*>(&fromPublic)}) {
    EXPECT_EQ(set->GetNumber(u"_ATTR_KEY_EXPORT_TYPE"), 101u);
    EXPECT_EQ(set->GetBinary(u"ATTR_MODULUS"), modulus);
    // Exponent 17 is 0x11, stored as one byte with no leading zero.
    EXPECT_EQ(ToHex(set->GetBinary(u"ATTR_PUBLIC_EXPONENT")), "11");  // minimal: one byte
  }
  // The four shared entries are the key type, export type, modulus and public exponent. The full
  // private set adds the six private numbers checked below, for 10 in all.
  EXPECT_EQ(pubOnly.EnumProperties().size(), 4u);
  EXPECT_EQ(fromPublic.EnumProperties().size(), 4u);
  ASSERT_EQ(all.EnumProperties().size(), 10u);
  // The private numbers are those openssl prints (without its sign bytes).
  const auto [rc2, printed] = RunCommand("openssl rsa -in " + Path("priv.pem") + " -noout -text");
  ASSERT_EQ(rc2, 0);
  const std::string& text = printed;
  // Finds "label:" in openssl's dump and takes the run of hex digits, colons, spaces and newlines
  // after it. That text is decoded with FromHex, and the leading zero bytes openssl adds to keep a
  // value positive are removed.
  auto field = [&](const std::string& label) {
    const size_t at = text.find(label + ":");
    const size_t end = text.find_first_not_of(" 0123456789abcdef:\n", at + label.size() + 1);
    Binary b = FromHex(text.substr(at + label.size() + 1, end - at - label.size() - 1));
    while (b.GetSize() > 1 && b.GetData()[0] == 0) b = b.Sub(1, b.GetSize() - 1);
    return b;
  };
  EXPECT_EQ(all.GetBinary(u"ATTR_PRIVATE_EXPONENT"), field("privateExponent"));
  EXPECT_EQ(all.GetBinary(u"ATTR_PRIME_1"), field("prime1"));
  EXPECT_EQ(all.GetBinary(u"ATTR_PRIME_2"), field("prime2"));
  EXPECT_EQ(all.GetBinary(u"ATTR_EXPONENT_1"), field("exponent1"));
  EXPECT_EQ(all.GetBinary(u"ATTR_EXPONENT_2"), field("exponent2"));
  EXPECT_EQ(all.GetBinary(u"ATTR_COEFFICIENT"), field("coefficient"));
}

TEST_F(RsaTest, AttributeBlobsImport) {
  const Binary data = Pattern(300, 1);
  // The signature is made with the original key before any import, to compare against the
  // re-imported one.
  const Binary signature = Sign(priv_, SignSha1, data);
  // All attributes give the private key back (signatures are deterministic).
  auto priv = Import(ExportRsaAttributes, Export(priv_, ExportRsaAttributes));
  EXPECT_EQ(priv->GetKeyKind(), PrivateKey);
  EXPECT_EQ(priv->GetKeySize(), 1024u);
  EXPECT_EQ(Sign(priv, SignSha1, data), signature);
  // Public attributes, or a private blob imported as 0x200201, give a public key.
  for (const FacePtr<Key>& pub :
       {Import(ExportRsaPublicAttributes, Export(priv_, ExportRsaPublicAttributes)),
        Import(ExportRsaAttributes, Export(priv_, ExportRsaPublicAttributes)),
        Import(ExportRsaPublicAttributes, Export(priv_, ExportRsaAttributes))}) {
    EXPECT_EQ(pub->GetKeyKind(), PublicKey);
    EXPECT_TRUE(Verify(pub, SignSha1, data, signature));
  }
  MemoryProperties odd;
  // A key type of 3 is rejected as bad content.
  odd.SetNumber(u"_ATTR_KEY_TYPE", 3);
  EXPECT_EQ(ErrorOf([&] { Import(ExportRsaAttributes, odd.Export()); }),
            P("encrypt-rsa-create-badcontent", "rsa"));
  MemoryProperties missing;
  // A key type of 1 with no modulus or exponent is also rejected as bad content.
  missing.SetNumber(u"_ATTR_KEY_TYPE", 1);
  EXPECT_EQ(ErrorOf([&] { Import(ExportRsaAttributes, missing.Export()); }),
            P("encrypt-rsa-create-badcontent", "rsa"));
}

TEST_F(RsaTest, EncryptionInteroperatesWithOpenssl) {
  ASSERT_TRUE(opensslReadKeys_);
  // The plaintext is 6 ASCII bytes plus 32 pattern bytes, 38 bytes in all, well under the padding
  // limit for a 128-byte modulus.
  const Binary secret = Concat(Binary::FromString("ZRQMV5"), Pattern(32, 9));
  // Ours to openssl.
  dir_->WriteFile("ct", EncryptWith(pub_, secret));
  // Ciphertext is always the size of the modulus: 128 bytes for a 1024-bit key.
  EXPECT_EQ(dir_->ReadFile("ct").GetSize(), 128u);
  auto [rc, out] = RunCommand("openssl pkeyutl -decrypt -inkey " + Path("priv.pem") + " -in " +
                              Path("ct") + " -out " + Path("pt"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dir_->ReadFile("pt"), secret);
  // Openssl to ours.
  dir_->WriteFile("pt2", secret);
  std::tie(rc, out) = RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") +
                                 " -in " + Path("pt2") + " -out " + Path("ct2"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(DecryptWith(priv_, dir_->ReadFile("ct2")), secret);
}

TEST_F(RsaTest, PlainTextLimitAndDamage) {
  // 117 bytes is the largest plaintext that fits: 128 bytes minus the 11 bytes of PKCS #1 v1.5
  // padding. An empty plaintext also round-trips.
  EXPECT_EQ(DecryptWith(priv_, EncryptWith(pub_, Pattern(117, 2))), Pattern(117, 2));
  EXPECT_EQ(DecryptWith(priv_, EncryptWith(pub_, Binary())), Binary());
  auto out = MakeObject<CollectSink>();
  auto sink = pub_->CreateEncryptSink(out, Binary());
  sink->Write(Pattern(118, 2));  // collected, not yet encrypted
  // One byte over the limit fails only at Flush. The error code begins "encrypt-cryptopp(" and
  // carries tag "shared", not "rsa".
  auto [code, tag] = ErrorOf([&] { sink->Flush(); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  EXPECT_EQ(tag, "shared");

  Binary bad = EncryptWith(pub_, Pattern(20, 3));
  // Flipping one bit of the ciphertext must make decryption throw rather than return altered
  // plaintext.
  bad.GetWritableData()[5] ^= 0x40;
  std::tie(code, tag) = ErrorOf([&] { DecryptWith(priv_, bad); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  EXPECT_EQ(tag, "shared");
}

// Signatures with a DigestInfo verify with openssl dgst; bare ones with
// openssl pkeyutl, which pads its input as it is.
TEST_F(RsaTest, SignaturesInteroperateWithOpenssl) {
  ASSERT_TRUE(opensslReadKeys_);
  const Binary data = Pattern(5000, 4);
  dir_->WriteFile("data", data);
  struct Case {
    uint32_t type;
    const char* dgst;  // for openssl dgst, or null for a bare digest
  } cases[] = {{SignMd5, "-md5"}, {SignSha1, "-sha1"}, {SignMd5Bare, nullptr},
               {SignSha1Bare, nullptr}, {SignSha1Md5Bare, nullptr}};
  // The bare types sign a raw digest with no DigestInfo, so the test computes the digests itself
  // and feeds them to openssl pkeyutl.
  const Binary sha1 = DigestOf(u"CID_Encryption::SHA1Hash", data);
  const Binary md5 = DigestOf(u"CID_Encryption::MD5Hash", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Binary signature = Sign(priv_, c.type, data);
    EXPECT_EQ(signature.GetSize(), 128u);
    dir_->WriteFile("sig", signature);
    std::string verify, sign;
    if (c.dgst) {
      verify = std::string("openssl dgst ") + c.dgst + " -verify " + Path("pub.pem") +
               " -signature " + Path("sig") + " " + Path("data");
      sign = std::string("openssl dgst ") + c.dgst + " -sign " + Path("priv.pem") + " -out " +
             Path("theirs") + " " + Path("data");
    } else {
      // SignSha1Md5Bare signs 36 bytes: the 20-byte SHA-1 followed by the 16-byte MD5.
      const Binary digest = c.type == SignMd5Bare    ? md5
                            : c.type == SignSha1Bare ? sha1
                                                     : Concat(sha1, md5);
      dir_->WriteFile("digest", digest);
      verify = "openssl pkeyutl -verify -pubin -inkey " + Path("pub.pem") + " -in " +
               Path("digest") + " -sigfile " + Path("sig");
      sign = "openssl pkeyutl -sign -inkey " + Path("priv.pem") + " -in " + Path("digest") +
             " -out " + Path("theirs");
    }
    // openssl must accept our signature, then sign the same input itself, and its output must
    // match ours byte for byte.
    EXPECT_EQ(RunCommand(verify).first, 0) << verify;
    ASSERT_EQ(RunCommand(sign).first, 0) << sign;
    // PKCS #1 v1.5 signatures are deterministic: openssl's equals ours.
    EXPECT_EQ(dir_->ReadFile("theirs"), signature);
    EXPECT_TRUE(Verify(pub_, c.type, data, signature));
    // A private key can verify as well as sign.
    EXPECT_TRUE(Verify(priv_, c.type, data, signature));
    // The same signature over different data must fail.
    EXPECT_FALSE(Verify(pub_, c.type, Pattern(5000, 5), signature));
  }
}

TEST_F(RsaTest, SignHashEqualsSigningTheData) {
  const Binary data = Pattern(777, 6);
  const Binary sha1 = DigestOf(u"CID_Encryption::SHA1Hash", data);
  const Binary md5 = DigestOf(u"CID_Encryption::MD5Hash", data);
  auto priv = priv_.Cast<SignableKey>();
  auto pub = pub_.Cast<SignableKey>();
  struct Case {
    uint32_t type;
    Binary digest;
  } cases[] = {{0, md5}, {1, md5}, {2, sha1}, {3, sha1}, {4, Concat(sha1, md5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // SignHash signs a digest computed elsewhere and must equal streaming the data through a
    // signer of the same type.
    const Binary signature = priv->SignHash(c.type, c.digest);
    EXPECT_EQ(signature, Sign(priv_, c.type, data));
    EXPECT_TRUE(pub->VerifyHash(c.type, c.digest, signature));
    EXPECT_TRUE(priv->VerifyHash(c.type, c.digest, signature));
    Binary wrong = signature;
    // Changing byte 100 of the signature, or cutting it to 127 bytes, must make verification fail.
    wrong.GetWritableData()[100] ^= 1;
    EXPECT_FALSE(pub->VerifyHash(c.type, c.digest, wrong));
    EXPECT_FALSE(pub->VerifyHash(c.type, c.digest, signature.Sub(0, 127)));
  }
  // The DigestInfo tells the types apart.
  EXPECT_NE(priv->SignHash(0, md5), priv->SignHash(1, md5));
  EXPECT_FALSE(pub->VerifyHash(3, sha1, priv->SignHash(2, sha1)));
}

// Signers and verifiers follow the same states as a hash. Reading the result before Flush throws,
// a signature can be read twice, and Write or Flush after Flush throws, each with its own code.
TEST_F(RsaTest, SignerAndVerifierLifeCycle) {
  auto signer = priv_.Cast<SignableKey>()->CreateSigner(SignSha1);
  EXPECT_EQ(ErrorOf([&] { signer->GetDigest(); }), P("encrypt-rsa-sign-get", "rsa"));
  signer->Write(Binary::FromString("abc"));
  signer->Flush();
  const Binary signature = signer->GetDigest();
  EXPECT_EQ(signer->GetDigest(), signature);
  EXPECT_EQ(ErrorOf([&] { signer->Write(Binary::FromString("x")); }),
            P("encrypt-rsa-sign-write", "rsa"));
  EXPECT_EQ(ErrorOf([&] { signer->Flush(); }), P("encrypt-rsa-sign-terminate", "rsa"));

  auto verifier = pub_.Cast<SignableKey>()->CreateVerifier(SignSha1, signature);
  EXPECT_EQ(ErrorOf([&] { verifier->GetResult(); }), P("encrypt-rsa-verify-get", "rsa"));
  verifier->Write(Binary::FromString("abc"));
  verifier->Flush();
  EXPECT_TRUE(verifier->GetResult());
  EXPECT_EQ(ErrorOf([&] { verifier->Write(Binary::FromString("x")); }),
            P("encrypt-rsa-verify-write", "rsa"));
  EXPECT_EQ(ErrorOf([&] { verifier->Flush(); }), P("encrypt-rsa-verify-terminate", "rsa"));
}

TEST_F(RsaTest, OperationsAKeyKindDoesNotOffer) {
  auto pub = pub_.Cast<SignableKey>();
  auto priv = priv_.Cast<SignableKey>();
  // An empty source, used only to reach the decrypt call on a public key.
  auto none = MakeObject<PieceSource>(std::vector<Binary>{});
  // Zero-filled buffers of MD5 and SHA-1 length, 16 and 20 bytes. Only their lengths matter to the
  // calls below.
  const Binary md5(16), sha1(20);
  const struct {
    std::function<void()> call;
    const char* code;
  } cases[] = {
      {[&] { pub->CreateDecryptSource(none, Binary()); }, "encrypt-rsa-pub-notsupp"},
      {[&] { priv->CreateEncryptSink(MakeObject<CollectSink>(), Binary()); },
       "encrypt-rsa-priv-notsupp"},
      {[&] { pub->CreateSigner(2); }, "sign-rsa-pub-notsupp"},
      {[&] { pub->SignHash(2, sha1); }, "sign-rsa-pub-notsupp"},
      {[&] { pub->CreateVerifier(5, Binary()); }, "encrypt-rsa-pubkey-unsuppverify"},
      {[&] { priv->CreateVerifier(9, Binary()); }, "encrypt-rsa-privkey-unsuppverify"},
      {[&] { priv->CreateSigner(5); }, "encrypt-rsa-privkey-unsuppsign"},
      {[&] { priv->SignHash(2, md5); }, "encrypt-rsa-privkey-badhashlength"},
      {[&] { priv->SignHash(4, sha1); }, "encrypt-rsa-privkey-badhashlength"},
      {[&] { priv->SignHash(5, sha1); }, "encrypt-rsa-privkey-unsuppsign"},
      {[&] { pub->VerifyHash(0, sha1, Binary(128)); }, "encrypt-rsa-privkey-badhashlength"},
      {[&] { pub->VerifyHash(7, sha1, Binary(128)); }, "encrypt-rsa-privkey-unsuppverify"},
      {[&] { Export(pub_, ExportRsaPkcs8); }, "encrypt-rsa-pub-notsuppexp"},
      {[&] { Export(pub_, 0x300100); }, "encrypt-rsa-pub-notsuppexp"},
      {[&] { Export(priv_, ExportRsaSpki); }, "encrypt-rsa-priv-notsuppexp"},
      {[&] { Import(0x300100, Binary(16)); }, "encrypt-rsa-create-unsupptype"},
      {[&] { FacePtr<Key> a, b; Factory()->GenerateKeyPair(4096, a, b, 0); },
       "encrypt-rsa-generate-toolong"},
  };
  // Each call must throw with exactly the listed code and the tag "rsa".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorOf(c.call), P(c.code, "rsa"));
  }
  // Malformed DER is a library failure.
  auto [code, tag] = ErrorOf([&] { Import(ExportRsaSpki, Pattern(40)); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  EXPECT_EQ(tag, "rsa");
  // An SPKI public blob read as PKCS #8 also fails inside the library.
  std::tie(code, tag) = ErrorOf([&] { Import(ExportRsaPkcs8, Export(pub_, ExportRsaSpki)); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  // A modulus too small for the library.
  std::tie(code, tag) = ErrorOf([&] { FacePtr<Key> a, b; Factory()->GenerateKeyPair(8, a, b, 0); });
  EXPECT_EQ(code.rfind("encrypt-cryptopp(", 0), 0u) << code;
  EXPECT_EQ(tag, "rsa");
}

// Runs outside the fixture, with its own 512-bit pair.
TEST(RsaKeys, SmallPairsSignAndEncrypt) {
  FacePtr<Key> pub, priv;
  Factory()->GenerateKeyPair(512, pub, priv, 0);
  EXPECT_EQ(pub->GetKeySize(), 512u);
  EXPECT_EQ(Export(pub, ExportRsaSpki).GetSize(), 92u);  // SPKI of a 512-bit key, e = 17
  const Binary data = Pattern(64, 7);
  // A 512-bit modulus is 64 bytes, which fits the 36-byte bare SHA-1 and MD5 digest plus 11 bytes
  // of padding.
  EXPECT_TRUE(Verify(pub, SignSha1Md5Bare, data, Sign(priv, SignSha1Md5Bare, data)));
  // 53 bytes is the plaintext limit for a 64-byte modulus: 64 minus 11.
  EXPECT_EQ(DecryptWith(priv, EncryptWith(pub, Pattern(53, 8))), Pattern(53, 8));
}
