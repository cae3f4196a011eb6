// RSA keys, signers and verifiers, and their factory "CID_Encryption::RSA".
#include <cryptopp/filters.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/rsa.h>

#include <mutex>

#include "CipherStreams.h"
#include "CryptoError.h"
#include "RandomGenerators.h"
#include "RsaAttributes.h"
#include "RsaSchemes.h"
#include "durev/Object.h"
#include "encryption/Rsa.h"

namespace Encryption {

namespace {

// GetMaxKeySize reports this for every purpose, so both checks in GenerateKeyPair compare against
// this value.
constexpr uint32_t kMaxRsaBits = 2048;
constexpr uint32_t kPublicExponent = 17;
constexpr unsigned kValidationLevel = 3;  // the library's most thorough checks

// The code is passed as the argument of a %s format, so its text is never read as a format string.
[[noreturn]] void Fail(const char* textCode) {
  throw Error::Internal(kTagRsa, ErrorCode::Internal, "%s", textCode);
}

// The objects a public-key filter refers to.
template <class Scheme>
struct PkParts final : FilterParts {
  // The generator is declared first and so is built before the scheme. Both move into the chain's
  // parts next to the filter that refers to them.
  template <class KeyType>
  explicit PkParts(const KeyType& key) : rng(NewX917Generator()), scheme(key) {}
  std::unique_ptr<CryptoPP::RandomNumberGenerator> rng;
  Scheme scheme;
};

// The whole DER form of a key, gathered in one piece.
template <class KeyType>
Binary DerOf(const KeyType& key) {
  GatherSink out;
  key.DEREncode(out);
  return out.Take();
}

template <class KeyType>
void FromDer(KeyType& key, const Binary& blob) {
  // pumpAll is true, so the whole blob is queued in the source before BERDecode reads from it.
  CryptoPP::ArraySource source(blob.GetData(), blob.GetSize(), true);
  key.BERDecode(source);
  // Bytes left after one complete key make the blob invalid, so a key followed by other data is
  // refused.
  if (source.MaxRetrievable() != 0) {
    throw CryptoPP::BERDecodeErr("RSA key: trailing bytes after the key");
  }
}

}  // namespace

// Signs the data written to it.
class RSASignHashImpl final : public Object::Impl<RSASignHashImpl, Hash> {
 public:
  // Takes the signer from NewRsaSigner; a null signer means an unknown type and fails at once. The
  // accumulator is bound to its own generator, which Flush reuses for Sign.
  explicit RSASignHashImpl(std::unique_ptr<CryptoPP::PK_Signer> signer)
      : signer_(std::move(signer)) {
    if (!signer_) Fail("encrypt-rsa-sign-create");
    CryptoCall(kTagRsa, [&] {
      rng_ = NewX917Generator();
      accumulator_.reset(signer_->NewSignatureAccumulator(*rng_));
    });
    if (!accumulator_) Fail("encrypt-rsa-sign-create");
  }

  void Write(const Binary& data) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) Fail("encrypt-rsa-sign-write");
    CryptoCall(kTagRsa, [&] { accumulator_->Update(data.GetData(), data.GetSize()); });
  }

  // finished_ is set before signing, so if Sign throws, the object stays finished with an empty
  // signature, and GetDigest then fails. Sign takes ownership of the accumulator, hence release();
  // the buffer is sized to the maximum and cut to the length written.
  void Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) Fail("encrypt-rsa-sign-terminate");
    finished_ = true;
    CryptoCall(kTagRsa, [&] {
      Binary signature(static_cast<uint32_t>(signer_->MaxSignatureLength()));
      const size_t n = signer_->Sign(*rng_, accumulator_.release(), signature.GetWritableData());
      signature.SetSize(static_cast<uint32_t>(n));
      signature_ = std::move(signature);
    });
  }

  Binary GetDigest() override {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty signature_ after finishing means signing threw.
    if (!finished_ || signature_.IsEmpty()) Fail("encrypt-rsa-sign-get");
    return signature_;
  }

 private:
  std::mutex lock_;
  std::unique_ptr<CryptoPP::PK_Signer> signer_;
  std::unique_ptr<CryptoPP::RandomNumberGenerator> rng_;
  // Owned here until Flush hands it to Sign; null afterwards.
  std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator_;
  bool finished_ = false;
  Binary signature_;
};

namespace {

// Checks a signature against an accumulator that holds the data or digest. A
// signature of the wrong length cannot match.
bool CheckSignature(const CryptoPP::PK_Verifier& verifier,
                    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator,
                    const Binary& signature) {
  // For a 2048-bit key SignatureLength is 256 bytes, so a 255-byte signature returns false without
  // reaching the library.
  if (signature.GetSize() != verifier.SignatureLength()) return false;
  return CryptoCall(kTagRsa, [&] {
    verifier.InputSignature(*accumulator, signature.GetData(), signature.GetSize());
    return verifier.VerifyAndRestart(*accumulator);
  });
}

}  // namespace

// Checks the data written to it against a signature.
class RSAVerifierImpl final : public Object::Impl<RSAVerifierImpl, Verifier> {
 public:
  // The signature is fixed at creation and compared only in Flush. A null verifier, as
  // NewRsaVerifier returns for an unknown type, or a null accumulator fails creation.
  RSAVerifierImpl(std::unique_ptr<CryptoPP::PK_Verifier> verifier, Binary signature)
      : verifier_(std::move(verifier)), signature_(std::move(signature)) {
    if (!verifier_) Fail("encrypt-rsa-verify-create");
    CryptoCall(kTagRsa, [&] { accumulator_.reset(verifier_->NewVerificationAccumulator()); });
    if (!accumulator_) Fail("encrypt-rsa-verify-create");
  }

  void Write(const Binary& data) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) Fail("encrypt-rsa-verify-write");
    CryptoCall(kTagRsa, [&] { accumulator_->Update(data.GetData(), data.GetSize()); });
  }

  void Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) Fail("encrypt-rsa-verify-terminate");
    finished_ = true;
    // The accumulator moves into CheckSignature and is null afterwards; the finished_ check keeps
    // Write and a second Flush from touching it.
    result_ = CheckSignature(*verifier_, std::move(accumulator_), signature_);
  }

  bool GetResult() override {
    std::lock_guard<std::mutex> guard(lock_);
    // Before Flush there is no result, so the call fails instead of returning false.
    if (!finished_) Fail("encrypt-rsa-verify-get");
    return result_;
  }

 private:
  std::mutex lock_;
  std::unique_ptr<CryptoPP::PK_Verifier> verifier_;
  std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator_;
  const Binary signature_;
  bool finished_ = false;
  bool result_ = false;
};

// What public and private keys share. LibraryKey is RSAFunction or
// InvertibleRSAFunction; every operation holds the key's lock.
template <class Derived, class LibraryKey>
class RsaKeyBase : public Object::Impl<Derived, SignableKey, Exportable> {
 public:
  // bits_ is taken as given: the factory passes the requested size after generation and the
  // modulus bit count after import.
  RsaKeyBase(std::unique_ptr<LibraryKey> key, uint32_t bits, uint32_t purpose)
      : key_(std::move(key)), bits_(bits), purpose_(purpose) {}

  uint32_t GetKeySize() override { return bits_; }
  BaseString GetAlgorithmId() override { return kRsaClassId; }
  uint32_t GetPurpose() override { return purpose_; }

  // The type is checked before the verifier is built, so an unknown type raises Derived's code
  // rather than the verifier's create failure. The verifier hashes the data written to it.
  FacePtr<Verifier> CreateVerifier(uint32_t type, const Binary& signature) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (PrehashedLength(type) == 0) Fail(Derived::kUnknownVerifyType);
    return MakeObject<RSAVerifierImpl>(
        CryptoCall(kTagRsa, [&] { return NewRsaVerifier(type, false, *key_); }), signature);
  }

  // The prehashed scheme takes the hash bytes themselves as its digest, so their count must match
  // the type exactly, for example 20 bytes for type 2.
  bool VerifyHash(uint32_t type, const Binary& hash, const Binary& signature) override {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t length = PrehashedLength(type);
    if (length == 0) Fail("encrypt-rsa-privkey-unsuppverify");
    if (hash.GetSize() != length) Fail("encrypt-rsa-privkey-badhashlength");
    auto verifier = CryptoCall(kTagRsa, [&] { return NewRsaVerifier(type, true, *key_); });
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator(
        verifier->NewVerificationAccumulator());
    accumulator->Update(hash.GetData(), hash.GetSize());
    return CheckSignature(*verifier, std::move(accumulator), signature);
  }

 protected:
  std::mutex lock_;
  const std::unique_ptr<LibraryKey> key_;
  const uint32_t bits_;
  const uint32_t purpose_;
};

class RSAPublicKeyImpl final : public RsaKeyBase<RSAPublicKeyImpl, CryptoPP::RSAFunction> {
 public:
  static constexpr const char* kUnknownVerifyType = "encrypt-rsa-pubkey-unsuppverify";

  RSAPublicKeyImpl(std::unique_ptr<CryptoPP::RSAFunction> key, uint32_t bits, uint32_t purpose)
      : RsaKeyBase(std::move(key), bits, purpose) {
    if (!key_) Fail("encrypt-rsa-pubkey-create");
  }

  uint32_t GetKeyKind() override { return PublicKey; }

  // Plaintext written to the sink passes through a PKCS #1 v1.5 encryptor filter whose output goes
  // to a RudivSink over next. The second argument is unnamed and not read.
  FacePtr<Io::FilteringSink> CreateEncryptSink(const FacePtr<Io::Sink>& next,
                                               const Binary&) override {
    std::lock_guard<std::mutex> guard(lock_);
    return CryptoCall(kTagShared, [&] {
      using Parts = PkParts<CryptoPP::RSAES<CryptoPP::PKCS1v15>::Encryptor>;
      FilterChain<RudivSink> chain;
      auto parts = std::make_unique<Parts>(*key_);
      chain.output = new RudivSink(next);
      chain.filter = std::make_unique<CryptoPP::PK_EncryptorFilter>(*parts->rng, parts->scheme,
                                                                    chain.output);
      chain.parts = std::move(parts);
      return MakeObject<EncryptSink>(std::move(chain), false);
    });
  }

  FacePtr<Io::FilteringSource> CreateDecryptSource(const FacePtr<Io::Source>&,
                                                   const Binary&) override {
    Fail("encrypt-rsa-pub-notsupp");
  }

  FacePtr<Hash> CreateSigner(uint32_t) override { Fail("sign-rsa-pub-notsupp"); }
  Binary SignHash(uint32_t, const Binary&) override { Fail("sign-rsa-pub-notsupp"); }

  // Both attribute types give the same blob here, since this key has no private numbers.
  Binary Export(uint32_t type) override {
    std::lock_guard<std::mutex> guard(lock_);
    switch (type) {
      case ExportRsaSpki:
        return CryptoCall(kTagRsa, [&] { return DerOf(*key_); });
      case ExportRsaAttributes:
      case ExportRsaPublicAttributes:
        return CryptoCall(kTagRsa, [&] { return ExportRsaAttributeBlob(*key_, nullptr); });
    }
    // Every other export type, PKCS #8 included, ends here.
    Fail("encrypt-rsa-pub-notsuppexp");
  }
};

class RSAPrivateKeyImpl final
    : public RsaKeyBase<RSAPrivateKeyImpl, CryptoPP::InvertibleRSAFunction> {
 public:
  static constexpr const char* kUnknownVerifyType = "encrypt-rsa-privkey-unsuppverify";

  RSAPrivateKeyImpl(std::unique_ptr<CryptoPP::InvertibleRSAFunction> key, uint32_t bits,
                    uint32_t purpose)
      : RsaKeyBase(std::move(key), bits, purpose) {
    if (!key_) Fail("encrypt-rsa-privkey-create");
  }

  uint32_t GetKeyKind() override { return PrivateKey; }

  FacePtr<Io::FilteringSink> CreateEncryptSink(const FacePtr<Io::Sink>&, const Binary&) override {
    Fail("encrypt-rsa-priv-notsupp");
  }

  // Data read from next passes through a PKCS #1 v1.5 decryptor filter into a SinkToSource, and
  // the DecryptSource is built over next and that chain.
  FacePtr<Io::FilteringSource> CreateDecryptSource(const FacePtr<Io::Source>& next,
                                                   const Binary&) override {
    std::lock_guard<std::mutex> guard(lock_);
    return CryptoCall(kTagShared, [&] {
      using Parts = PkParts<CryptoPP::RSAES<CryptoPP::PKCS1v15>::Decryptor>;
      FilterChain<DecryptSource::SinkToSource> chain;
      auto parts = std::make_unique<Parts>(*key_);
      chain.output = new DecryptSource::SinkToSource();
      chain.filter = std::make_unique<CryptoPP::PK_DecryptorFilter>(*parts->rng, parts->scheme,
                                                                    chain.output);
      chain.parts = std::move(parts);
      return MakeObject<DecryptSource>(next, std::move(chain));
    });
  }

  // The returned Hash signs the whole data written to it. The type is checked first, so an unknown
  // type gets the sign-specific error.
  FacePtr<Hash> CreateSigner(uint32_t type) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (PrehashedLength(type) == 0) Fail("encrypt-rsa-privkey-unsuppsign");
    return MakeObject<RSASignHashImpl>(
        CryptoCall(kTagRsa, [&] { return NewRsaSigner(type, false, *key_); }));
  }

  // Signs a digest computed elsewhere. The scheme's hash echoes the bytes, so the length must
  // equal the digest size, for example 36 for type 4; for types 0 and 2 the scheme adds the
  // DigestInfo prefix itself.
  Binary SignHash(uint32_t type, const Binary& hash) override {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t length = PrehashedLength(type);
    if (length == 0) Fail("encrypt-rsa-privkey-unsuppsign");
    if (hash.GetSize() != length) Fail("encrypt-rsa-privkey-badhashlength");
    return CryptoCall(kTagRsa, [&] {
      auto signer = NewRsaSigner(type, true, *key_);
      auto rng = NewX917Generator();
      std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator(
          signer->NewSignatureAccumulator(*rng));
      accumulator->Update(hash.GetData(), hash.GetSize());
      Binary signature(static_cast<uint32_t>(signer->MaxSignatureLength()));
      const size_t n = signer->Sign(*rng, accumulator.release(), signature.GetWritableData());
      signature.SetSize(static_cast<uint32_t>(n));
      return signature;
    });
  }

  Binary Export(uint32_t type) override {
    std::lock_guard<std::mutex> guard(lock_);
    switch (type) {
      case ExportRsaPkcs8:
        return CryptoCall(kTagRsa, [&] { return DerOf(*key_); });
      case ExportRsaAttributes:
        // key_ serves as both arguments: the invertible function is also a public function, and
        // passing it as the private key adds its private numbers.
        return CryptoCall(kTagRsa, [&] { return ExportRsaAttributeBlob(*key_, key_.get()); });
      case ExportRsaPublicAttributes:
        return CryptoCall(kTagRsa, [&] { return ExportRsaAttributeBlob(*key_, nullptr); });
    }
    Fail("encrypt-rsa-priv-notsuppexp");
  }
};

class RSAKeyFactoryImpl final : public Object::Impl<RSAKeyFactoryImpl, AsymFactory, KeyImporter> {
 public:
  std::vector<uint32_t> GetSupportedKeySizes(uint32_t) override {
    return {2048, 1536, 1024, 768, 512};
  }
  uint32_t GetMaxKeySize(uint32_t) override { return kMaxRsaBits; }
  uint32_t GetFactoryKind() override { return AsymmetricFactory; }
  BaseString GetAlgorithmName() override { return u"RSA"; }
  std::vector<uint32_t> GetExportTypes() override {
    return {ExportRsaAttributes, ExportRsaPublicAttributes, ExportRsaPkcs8, ExportRsaSpki};
  }
  std::vector<uint32_t> GetSignatureTypes() override {
    return {SignSha1, SignSha1Bare, SignMd5, SignMd5Bare, SignSha1Md5Bare};
  }

  void GenerateKeyPair(uint32_t bits, FacePtr<Key>& publicKey, FacePtr<Key>& privateKey,
                       uint32_t purpose) override {
    if (bits > kMaxRsaBits) Fail("encrypt-rsa-generate-toolong");
    if (bits > GetMaxKeySize(purpose)) {
      throw Error::Internal(kTagRsa, ErrorCode::Internal, "rsa-keysize-restrict(%d)",
                            static_cast<int>(bits));
    }
    // Running out of memory during generation becomes the generate error code.
    auto [pub, priv] = CryptoCall(kTagRsa, [&] {
      try {
        return MakePair(bits);
      } catch (const std::bad_alloc&) {
        Fail("encrypt-rsa-generate");
      }
    });
    // Both keys record the requested size, not a measured modulus.
    publicKey = MakeObject<RSAPublicKeyImpl>(std::move(pub), bits, purpose);
    privateKey = MakeObject<RSAPrivateKeyImpl>(std::move(priv), bits, purpose);
  }

  // SPKI and PKCS #8 each expect one DER key with nothing after it. Only ExportRsaAttributes may
  // yield a private key, so a private blob imported as public attributes gives its public half.
  FacePtr<Key> Import(uint32_t type, const Binary& blob, uint32_t purpose) override {
    switch (type) {
      case ExportRsaSpki: {
        auto key = std::make_unique<CryptoPP::RSAFunction>();
        CryptoCall(kTagRsa, [&] { FromDer(*key, blob); });
        return Public(std::move(key), purpose);
      }
      case ExportRsaPkcs8: {
        auto key = std::make_unique<CryptoPP::InvertibleRSAFunction>();
        CryptoCall(kTagRsa, [&] { FromDer(*key, blob); });
        return Private(std::move(key), purpose);
      }
      case ExportRsaAttributes:
      case ExportRsaPublicAttributes: {
        RsaAttributeKey parsed = CryptoCall(kTagRsa, [&] {
          return ImportRsaAttributeBlob(blob, type == ExportRsaAttributes);
        });
        // ImportRsaAttributeBlob returns with exactly one of the two pointers set, or throws.
        if (parsed.privateKey) return Private(std::move(parsed.privateKey), purpose);
        return Public(std::move(parsed.publicKey), purpose);
      }
    }
    Fail("encrypt-rsa-create-unsupptype");
  }

 private:
  // Generates and validates a pair; the private key makes the public one.
  static std::pair<std::unique_ptr<CryptoPP::RSAFunction>,
                   std::unique_ptr<CryptoPP::InvertibleRSAFunction>>
  MakePair(uint32_t bits) {
    // One generator serves generation and both validations.
    auto rng = NewX917Generator();
    auto priv = std::make_unique<CryptoPP::InvertibleRSAFunction>();
    priv->Initialize(*rng, static_cast<unsigned>(bits), kPublicExponent);
    // The public key is built from the private key's numbers, so the pair always shares one
    // modulus.
    auto pub = std::make_unique<CryptoPP::RSAFunction>();
    pub->Initialize(priv->GetModulus(), priv->GetPublicExponent());
    if (!priv->Validate(*rng, kValidationLevel) || !pub->Validate(*rng, kValidationLevel)) {
      Fail("encrypt-rsa-generate-valid");
    }
    return {std::move(pub), std::move(priv)};
  }

  static FacePtr<Key> Public(std::unique_ptr<CryptoPP::RSAFunction> key, uint32_t purpose) {
    // Imported keys report the measured size: a modulus from 2^2047 up to just below 2^2048 gives
    // 2048.
    const auto bits = static_cast<uint32_t>(key->GetModulus().BitCount());
    return MakeObject<RSAPublicKeyImpl>(std::move(key), bits, purpose);
  }
  static FacePtr<Key> Private(std::unique_ptr<CryptoPP::InvertibleRSAFunction> key,
                              uint32_t purpose) {
    const auto bits = static_cast<uint32_t>(key->GetModulus().BitCount());
    return MakeObject<RSAPrivateKeyImpl>(std::move(key), bits, purpose);
  }
};

namespace {
// Registers the factory under the RSA class identifier when this file's statics are initialised.
Module::FactoryRegistration rsaFactory{{kRsaClassId, &Object::CreatorOf<RSAKeyFactoryImpl>}};
}  // namespace

}  // namespace Encryption
