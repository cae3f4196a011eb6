// Hashes, HMAC-SHA1 and HOTP as sinks; the hash factory's seven classes.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hmac.h>
#include <cryptopp/md2.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <memory>
#include <mutex>

#include "CryptoError.h"
#include "durev/Object.h"
#include "encryption/Hash.h"

namespace Encryption {

// Feeds each write into a hash. Flush computes and keeps the digest, and after that Write and
// Flush throw. GetDigest works only after Flush. The lock serializes all three calls.
class HashImpl final : public Object::Impl<HashImpl, Hash> {
 public:
  explicit HashImpl(std::unique_ptr<CryptoPP::HashTransformation> hash) : hash_(std::move(hash)) {
    if (!hash_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-create");
  }

  void Write(const Binary& data) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-write");
    CryptoCall(kTagHash, [&] { hash_->Update(data.GetData(), data.GetSize()); });
  }

  void Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-terminate");
    // The buffer is sized by the algorithm, for example 20 bytes for SHA-1 or 16 for MD5.
    Binary digest(hash_->DigestSize());
    CryptoCall(kTagHash, [&] { hash_->Final(digest.GetWritableData()); });
    // These are set only after Final succeeded, so a failed Final leaves the hash unfinished.
    digest_ = std::move(digest);
    finished_ = true;
  }

  Binary GetDigest() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!finished_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-get");
    return digest_;
  }

 private:
  std::mutex lock_;
  std::unique_ptr<CryptoPP::HashTransformation> hash_;
  bool finished_ = false;
  Binary digest_;
};

class Hmac_Sha1_FactoryImpl final : public Object::Impl<Hmac_Sha1_FactoryImpl, MacFactory> {
 public:
  FacePtr<Hash> CreateMac(const Binary& key) override {
    auto mac = CryptoCall(kTagHash, [&] {
      // The HMAC is built inside CryptoCall, so a library error during key setup becomes an Error.
      return std::make_unique<CryptoPP::HMAC<CryptoPP::SHA1>>(key.GetData(), key.GetSize());
    });
    return MakeObject<HashImpl>(std::move(mac));
  }
};

// An HOTP value (RFC 4226 dynamic truncation) over an inner HMAC-SHA1.
class HotphImpl final : public Object::Impl<HotphImpl, Hash> {
 public:
  explicit HotphImpl(FacePtr<Hash> inner) : inner_(std::move(inner)) {
    if (!inner_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-create");
  }
  void Write(const Binary& data) override { inner_->Write(data); }
  void Flush() override { inner_->Flush(); }

  Binary GetDigest() override {
    const Binary h = inner_->GetDigest();
    // The check keeps Sub in range: the offset is at most 15, so bytes offset..offset+3 lie within
    // a 20-byte digest.
    if (h.GetSize() < 20) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-get");
    // The low nibble of the last byte picks the window; for example a last byte of 0x5A gives
    // offset 10, which takes bytes 10 to 13.
    const uint32_t offset = h.GetData()[h.GetSize() - 1] & 0x0F;
    Binary value = h.Sub(offset, 4);
    // Clearing the top bit makes the 4 bytes, read big-endian, a 31-bit non-negative value.
    value.GetWritableData()[0] &= 0x7F;
    return value;
  }

 private:
  FacePtr<Hash> inner_;
};

class Hotp_FactoryImpl final : public Object::Impl<Hotp_FactoryImpl, MacFactory> {
 public:
  // The inner factory is looked up once; if the registry has none, the error is raised only when
  // CreateMac is called.
  Hotp_FactoryImpl() : inner_(Object::Create<MacFactory>(kHmacSha1FactoryClassId)) {}
  FacePtr<Hash> CreateMac(const Binary& key) override {
    if (!inner_) throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-hash-create");
    return MakeObject<HotphImpl>(inner_->CreateMac(key));
  }

 private:
  FacePtr<MacFactory> inner_;
};

namespace {

template <class Algorithm>
FacePtr<BaseFace> CreateHash() {
  // Each Create makes a new hash object, so these ids name hashes directly rather than factories.
  return Object::AsBase(MakeObject<HashImpl>(std::make_unique<Algorithm>()));
}

// Seven classes: five plain hashes and two MAC factories.
Module::FactoryRegistration hashFactory{
    {kMd2HashClassId, &CreateHash<CryptoPP::Weak::MD2>},
    {kMd4HashClassId, &CreateHash<CryptoPP::Weak::MD4>},
    {kMd5HashClassId, &CreateHash<CryptoPP::Weak::MD5>},
    {kSha1HashClassId, &CreateHash<CryptoPP::SHA1>},
    {kSha256HashClassId, &CreateHash<CryptoPP::SHA256>},
    {kHmacSha1FactoryClassId, &Object::CreatorOf<Hmac_Sha1_FactoryImpl>},
    {kHotpFactoryClassId, &Object::CreatorOf<Hotp_FactoryImpl>},
};

}  // namespace

}  // namespace Encryption
