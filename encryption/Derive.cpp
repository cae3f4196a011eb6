// The two password derivations, "CID_Encryption::Derive" and
// "CID_Encryption::DerivePbkdf2".
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include "CryptoError.h"
#include "durev/SelfFactory.h"
#include "encryption/Derive.h"

namespace Encryption {

namespace {

// The salt of every password-derived archive key. Part of the stored format:
// changing it makes every existing archive password wrong.
constexpr uint8_t kDeriveSalt[16] = {0x3c, 0x91, 0xa7, 0xd0, 0x5e, 0x2b, 0x84, 0xf1,
                                     0x6d, 0x0a, 0x9e, 0x37, 0xc5, 0xb2, 0x1f, 0x48};
constexpr int kDeriveRounds = 1000;
constexpr size_t kDeriveByte = 11;  // the digest byte each output byte is taken from

}  // namespace

class DeriveKeyFactoryImpl final
    : public Object::SelfFactory<DeriveKeyFactoryImpl, DeriveKeyFactory> {
 public:
  static constexpr const char16_t* kClassId = kDeriveClassId;
  Binary Derive(uint32_t bits, const Binary& password) override {
    if (bits == 0 || bits > UINT32_MAX - 7) return Binary();
    const uint32_t n = (bits + 7) / 8;
    return CryptoCall(kTagHash, [&] {
      CryptoPP::Weak::MD5 md5;
      CryptoPP::SecByteBlock d(CryptoPP::Weak::MD5::DIGESTSIZE);
      md5.Update(kDeriveSalt, sizeof kDeriveSalt);
      md5.Update(password.GetData(), password.GetSize());
      md5.Final(d);
      for (int i = 0; i < kDeriveRounds; ++i) {
        md5.Update(password.GetData(), password.GetSize());
        md5.Update(d, d.size());
        md5.Final(d);
      }
      Binary out(n);
      uint8_t* p = out.GetWritableData();
      for (uint32_t i = 0; i < n; ++i) {
        md5.CalculateDigest(d, d, d.size());
        p[i] = d[kDeriveByte];
      }
      return out;
    });
  }
};

class DerivePbkdf2KeyFactoryImpl final
    : public Object::SelfFactory<DerivePbkdf2KeyFactoryImpl, DerivePbkdf2KeyFactory> {
 public:
  static constexpr const char16_t* kClassId = kDerivePbkdf2ClassId;
  Binary Derive(uint32_t bits, const Binary& password, const Binary& salt,
                uint32_t iterations) override {
    // Crypto++ would treat 0 as "run until a time limit", which with no limit
    // never returns; a count of 0 is a caller's mistake.
    if (iterations == 0) {
      throw Error::Internal(kTagHash, ErrorCode::Internal, "encrypt-pbkdf2-count(%u)", iterations);
    }
    const uint32_t n = bits / 8;
    if (n == 0) return Binary();
    return CryptoCall(kTagHash, [&] {
      Binary out(n);
      CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
      pbkdf2.DeriveKey(out.GetWritableData(), n, 0, password.GetData(), password.GetSize(),
                       salt.GetData(), salt.GetSize(), iterations, 0);
      return out;
    });
  }
};

namespace {
Module::FactoryRegistration deriveFactory{DeriveKeyFactoryImpl::Instance()};
Module::FactoryRegistration pbkdf2Factory{DerivePbkdf2KeyFactoryImpl::Instance()};
}  // namespace

}  // namespace Encryption
