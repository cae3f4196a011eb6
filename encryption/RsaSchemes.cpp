/*
 * Maps the five signature type numbers to RSA PKCS #1 v1.5 signature schemes, and builds signers
 * and verifiers for them. Each type chooses the DigestInfo prefix and the hash on its own, so
 * types 1, 3 and 4 sign with no prefix, and type 4 hashes with SHA-1 and MD5 concatenated. With
 * prehashed, DummyHash takes the hash's place and passes a caller's digest of exactly the type's
 * length into the encoding. Callers check that length with PrehashedLength first.
 */
#include "RsaSchemes.h"

// MD5 is in the library's Weak namespace, which this macro enables.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <type_traits>

namespace Encryption {

namespace {

using CryptoPP::byte;

// A "hash" that hands back the bytes given to it: signs a digest computed
// elsewhere. The caller checks the length before anything is signed.
template <unsigned int N>
class DummyHash final : public CryptoPP::HashTransformation {
 public:
  CRYPTOPP_CONSTANT(DIGESTSIZE = N);
  static const char* StaticAlgorithmName() { return "DummyHash"; }
  std::string AlgorithmName() const override { return StaticAlgorithmName(); }
  unsigned int DigestSize() const override { return N; }

  // Accepts the digest in pieces, but never more than N bytes in all. Since used_ never exceeds N,
  // N - used_ cannot wrap.
  void Update(const byte* input, size_t length) override {
    if (length > N - used_) {
      throw CryptoPP::InvalidArgument("DummyHash: digest longer than the hash length");
    }
    if (length) std::memcpy(digest_ + used_, input, length);
    used_ += static_cast<unsigned int>(length);
  }
  void TruncatedFinal(byte* out, size_t size) override {
    ThrowIfInvalidTruncatedSize(size);
    // A short digest, such as 19 bytes for a 20-byte type, fails here instead of being signed with
    // zero fill.
    if (used_ != N) throw CryptoPP::InvalidArgument("DummyHash: digest shorter than the hash length");
    std::memcpy(out, digest_, size);
    Restart();
  }
  void Restart() override {
    used_ = 0;
    std::memset(digest_, 0, N);
  }

 private:
  CryptoPP::FixedSizeSecBlock<byte, N> digest_;
  unsigned int used_ = 0;
};

// SHA-1(data) followed by MD5(data), 36 bytes.
class ConcatenedHash final : public CryptoPP::HashTransformation {
 public:
  CRYPTOPP_CONSTANT(DIGESTSIZE = 36);
  static const char* StaticAlgorithmName() { return "SHA1+MD5"; }
  std::string AlgorithmName() const override { return StaticAlgorithmName(); }
  unsigned int DigestSize() const override { return DIGESTSIZE; }
  void Update(const byte* input, size_t length) override {
    sha1_.Update(input, length);
    md5_.Update(input, length);
  }
  void TruncatedFinal(byte* out, size_t size) override {
    ThrowIfInvalidTruncatedSize(size);
    CryptoPP::FixedSizeSecBlock<byte, DIGESTSIZE> full;
    // SHA-1 fills bytes 0 to 19 and MD5 bytes 20 to 35.
    sha1_.Final(full);
    md5_.Final(full + CryptoPP::SHA1::DIGESTSIZE);
    std::memcpy(out, full, size);
  }
  void Restart() override {
    sha1_.Restart();
    md5_.Restart();
  }

 private:
  CryptoPP::SHA1 sha1_;
  CryptoPP::Weak::MD5 md5_;
};

// EMSA-PKCS1-v1_5 with the DigestInfo prefix of DecorationOf (none for void),
// whatever hash actually fills the digest.
template <class DecorationOf>
struct Pkcs1Encoding : CryptoPP::PKCS1v15_SignatureMessageEncodingMethod {
  // The library's PKCS #1 encoding looks its prefix up through this nested template by hash type.
  // Here the prefix follows DecorationOf instead, so Scheme<MD5, DummyHash<16>> still gets the MD5
  // prefix.
  struct HashIdentifierLookup {
    template <class H>
    struct HashIdentifierLookup2 {
      static CryptoPP::HashIdentifier Lookup() {
        if constexpr (std::is_void_v<DecorationOf>) {
          // A zero-length identifier means no prefix; the array only gives the pointer something
          // to point at.
          static const byte none[1] = {0};
          return CryptoPP::HashIdentifier(none, 0);
        } else {
          using D = CryptoPP::PKCS_DigestDecoration<DecorationOf>;
          return CryptoPP::HashIdentifier(D::decoration, D::length);
        }
      }
    };
  };
};

template <class DecorationOf>
struct Pkcs1Standard : CryptoPP::SignatureStandard {
  typedef Pkcs1Encoding<DecorationOf> SignatureMessageEncodingMethod;
};

template <class DecorationOf, class H>
using Scheme = CryptoPP::RSASS<Pkcs1Standard<DecorationOf>, H>;

// Calls make<SchemeType>() for the scheme of the type; null for unknown types.
template <class Result, class Make>
Result ForType(uint32_t type, bool prehashed, Make&& make) {
  using CryptoPP::SHA1;
  using CryptoPP::Weak::MD5;
  // For example, type 2 with prehashed puts the SHA-1 prefix before a 20-byte caller digest;
  // without prehashed it hashes the data with SHA-1.
  if (prehashed) {
    switch (type) {
      case 0: return make.template operator()<Scheme<MD5, DummyHash<16>>>();
      case 1: return make.template operator()<Scheme<void, DummyHash<16>>>();
      case 2: return make.template operator()<Scheme<SHA1, DummyHash<20>>>();
      case 3: return make.template operator()<Scheme<void, DummyHash<20>>>();
      case 4: return make.template operator()<Scheme<void, DummyHash<36>>>();
    }
  } else {
    switch (type) {
      case 0: return make.template operator()<Scheme<MD5, MD5>>();
      case 1: return make.template operator()<Scheme<void, MD5>>();
      case 2: return make.template operator()<Scheme<SHA1, SHA1>>();
      case 3: return make.template operator()<Scheme<void, SHA1>>();
      case 4: return make.template operator()<Scheme<void, ConcatenedHash>>();
    }
  }
  // Any type above 4 gives null.
  return nullptr;
}

}  // namespace

uint32_t PrehashedLength(uint32_t type) {
  static constexpr uint32_t lengths[] = {16, 16, 20, 20, 36};
  // Indexed by type, matching the digest sizes in ForType: 16 for MD5, 20 for SHA-1, 36 for both.
  return type < 5 ? lengths[type] : 0;
}

std::unique_ptr<CryptoPP::PK_Signer> NewRsaSigner(uint32_t type, bool prehashed,
                                                  const CryptoPP::InvertibleRSAFunction& key) {
  return ForType<std::unique_ptr<CryptoPP::PK_Signer>>(
      type, prehashed, [&]<class S>() -> std::unique_ptr<CryptoPP::PK_Signer> {
        return std::make_unique<typename S::Signer>(key);
      });
}

std::unique_ptr<CryptoPP::PK_Verifier> NewRsaVerifier(uint32_t type, bool prehashed,
                                                      const CryptoPP::RSAFunction& key) {
  return ForType<std::unique_ptr<CryptoPP::PK_Verifier>>(
      type, prehashed, [&]<class S>() -> std::unique_ptr<CryptoPP::PK_Verifier> {
        return std::make_unique<typename S::Verifier>(key);
      });
}

}  // namespace Encryption
