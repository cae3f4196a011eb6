// AES keys and their factory, class "CID_Encryption::AES".
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "CipherStreams.h"
#include "CryptoError.h"
#include "RandomGenerators.h"
#include "durev/Object.h"
#include "encryption/Aes.h"

namespace Encryption {

namespace {

constexpr uint32_t kMaxKeyBits = 256;
constexpr uint32_t kMaterial56 = 32;  // a 56-bit key is an AES-256 key

// Accepts the short 56-bit form or the three AES key lengths of 16, 24 and 32 bytes.
bool IsValidKeyLength(uint64_t bytes) {
  return bytes == kAesShortVectorSize || bytes == 16 || bytes == 24 || bytes == 32;
}

// The cipher object a stream's filter works with.
template <class Cipher>
struct CipherParts final : FilterParts {
  template <class... A>
  explicit CipherParts(A&&... args) : cipher(std::forward<A>(args)...) {}
  // The filter keeps a reference to this cipher, so CipherParts must outlive the filter, as
  // FilterChain arranges.
  Cipher cipher;
};

template <class Cipher, class Sink, class... A>
FilterChain<Sink> MakeChain(Sink* output, A&&... cipherArgs) {
  // Owns the sink until the filter takes it, so the sink is freed if building the cipher throws;
  // afterwards chain.output is only a borrowed pointer.
  std::unique_ptr<Sink> owned(output);
  FilterChain<Sink> chain;
  auto parts = std::make_unique<CipherParts<Cipher>>(std::forward<A>(cipherArgs)...);
  // PKCS padding makes the encrypted output a whole number of blocks, and on decryption the
  // padding is checked at the message end.
  chain.filter = std::make_unique<CryptoPP::StreamTransformationFilter>(
      parts->cipher, owned.release(), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
  chain.parts = std::move(parts);
  chain.output = output;
  return chain;
}

}  // namespace

class AESKeyImpl final : public Object::Impl<AESKeyImpl, Key, Exportable> {
 public:
  AESKeyImpl(Binary material, uint32_t bits, uint32_t purpose)
      : material_(std::move(material)), bits_(bits), purpose_(purpose) {}

  FacePtr<Io::FilteringSink> CreateEncryptSink(const FacePtr<Io::Sink>& next,
                                               const Binary& iv) override {
    // An empty vector selects ECB and any other selects CBC. Because the vector is as long as the
    // material (at least 16 bytes), it always covers the first block that CBC reads.
    const Binary vector = CheckVector(iv);
    return CryptoCall(kTagShared, [&]() -> FacePtr<Io::FilteringSink> {
      // Ownership passes at once to MakeChain.
      auto* out = new RudivSink(next);
      if (vector.IsEmpty()) {
        return MakeObject<EncryptSink>(
            MakeChain<CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption>(out, Key(), KeyLength()),
            true);
      }
      return MakeObject<EncryptSink>(
          MakeChain<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(out, Key(), KeyLength(),
                                                                   vector.GetData()),
          true);
    });
  }

  FacePtr<Io::FilteringSource> CreateDecryptSource(const FacePtr<Io::Source>& next,
                                                   const Binary& iv) override {
    const Binary vector = CheckVector(iv);
    return CryptoCall(kTagShared, [&]() -> FacePtr<Io::FilteringSource> {
      auto* out = new DecryptSource::SinkToSource();
      if (vector.IsEmpty()) {
        return MakeObject<DecryptSource>(
            next,
            MakeChain<CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption>(out, Key(), KeyLength()));
      }
      return MakeObject<DecryptSource>(
          next, MakeChain<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(
                    out, Key(), KeyLength(), vector.GetData()));
    });
  }

  uint32_t GetKeySize() override { return bits_; }
  BaseString GetAlgorithmId() override { return kAesClassId; }
  uint32_t GetKeyKind() override { return SymmetricKey; }
  uint32_t GetPurpose() override { return purpose_; }

  Binary Export(uint32_t type) override {
    if (type != ExportRawSymmetric) {
      throw Error::Internal(kTagAes, ErrorCode::Internal, "UNSUPP_EXPORT-TYPE(%d)",
                            static_cast<int>(type));
    }
    // A 56-bit key exports only its first kAesShortVectorSize bytes, not its 32-byte material; any
    // other key exports bits_ / 8 bytes, for example 16 bytes for 128 bits.
    return Binary(material_.GetData(), bits_ == 56 ? kAesShortVectorSize : bits_ / 8);
  }

 private:
  const CryptoPP::byte* Key() const { return material_.GetData(); }
  // For a 56-bit key this is 32, so the cipher runs as AES-256 over the short bytes followed by
  // zeros.
  size_t KeyLength() const { return material_.GetSize(); }

  // The vector the cipher uses: empty (ECB) or the material's length (CBC over
  // its first block). A 7-byte vector is extended with zero bytes.
  Binary CheckVector(const Binary& iv) const {
    // A short vector is copied into a zeroed buffer of the material's length; for a 128-bit key it
    // becomes 16 bytes.
    if (iv.GetSize() == kAesShortVectorSize) {
      Binary extended(material_.GetSize());
      iv.CopyTo(extended.GetWritableData(), 0, kAesShortVectorSize);
      return extended;
    }
    if (!iv.IsEmpty() && iv.GetSize() != material_.GetSize()) {
      throw Error::Internal(kTagAes, ErrorCode::Internal, "INIT_VEC_INV_LEN(%d)",
                            static_cast<int>(iv.GetSize()));
    }
    return iv;
  }

  const Binary material_;
  const uint32_t bits_;
  const uint32_t purpose_;
};

class AESFactoryImpl final : public Object::Impl<AESFactoryImpl, SymFactory, KeyImporter> {
 public:
  std::vector<uint32_t> GetSupportedKeySizes(uint32_t) override { return {256, 192, 128, 56}; }
  uint32_t GetMaxKeySize(uint32_t) override { return kMaxKeyBits; }
  uint32_t GetFactoryKind() override { return SymmetricFactory; }
  BaseString GetAlgorithmName() override { return u"AES"; }
  std::vector<uint32_t> GetExportTypes() override { return {ExportRawSymmetric}; }
  std::vector<uint32_t> GetSignatureTypes() override { return {}; }

  FacePtr<Encryption::Key> CreateKey(uint32_t bits, uint32_t purpose) override {
    // A bit count that is not a multiple of 8 is passed on as 0 bytes, so it fails the length
    // check; for example 100 gives INVALID_KEY_SIZE(100).
    CheckKeyBits(bits % 8 == 0 ? bits / 8 : 0, bits, purpose);
    // 56 bits get 32 bytes of material.
    const uint32_t length = bits == 56 ? kMaterial56 : bits / 8;
    Binary material = CryptoCall(kTagAes, [&] {
      auto rng = NewX917Generator();
      return GenerateBinary(*rng, length);
    });
    // Zeroes everything past the short bytes, so a generated 56-bit key equals the key that Import
    // rebuilds from its exported bytes.
    if (bits == 56) material.Fill(0, kAesShortVectorSize, kMaterial56 - kAesShortVectorSize);
    return MakeObject<AESKeyImpl>(std::move(material), bits, purpose);
  }

  FacePtr<Encryption::Key> Import(uint32_t type, const Binary& blob, uint32_t purpose) override {
    if (type != ExportRawSymmetric) {
      throw Error::Internal(kTagAes, ErrorCode::Internal, "UNSUPP_EXPORT-TYPE(%d)",
                            static_cast<int>(type));
    }
    // A short blob gives 56 bits here, which matches the 56-bit case below.
    const uint32_t bits = blob.GetSize() * 8;
    CheckKeyBits(blob.GetSize(), bits, purpose);
    // A full-length blob serves as the material directly.
    if (blob.GetSize() != kAesShortVectorSize) return MakeObject<AESKeyImpl>(blob, bits, purpose);
    Binary material(kMaterial56);
    blob.CopyTo(material.GetWritableData(), 0, kAesShortVectorSize);
    return MakeObject<AESKeyImpl>(std::move(material), 56u, purpose);
  }

 private:
  // The length is checked first and the purpose's maximum second; each check raises its own
  // message carrying the bit count.
  void CheckKeyBits(uint64_t bytes, uint32_t bits, uint32_t purpose) {
    if (!IsValidKeyLength(bytes)) {
      throw Error::Internal(kTagAes, ErrorCode::Internal, "INVALID_KEY_SIZE(%d)",
                            static_cast<int>(bits));
    }
    if (bits > GetMaxKeySize(purpose)) {
      throw Error::Internal(kTagAes, ErrorCode::Internal, "aes-keysize-restrict(%d)",
                            static_cast<int>(bits));
    }
  }
};

namespace {
// Registers the factory under kAesClassId, so Object::Create with that id yields an
// AESFactoryImpl.
Module::FactoryRegistration aesFactory{{kAesClassId, &Object::CreatorOf<AESFactoryImpl>}};
}  // namespace

}  // namespace Encryption
