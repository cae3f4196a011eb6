// Random sources and the two random factories.
#include <cryptopp/randpool.h>

#include <mutex>

#include "CryptoError.h"
#include "RandomGenerators.h"
#include "durev/Object.h"
#include "encryption/Random.h"

namespace Encryption {

// An endless source: IsEnd is always false, and each Read returns chunkSize new bytes from the
// generator. The lock serializes use of the generator.
class RandomSourceImpl final : public Object::Impl<RandomSourceImpl, Io::Source> {
 public:
  RandomSourceImpl(uint32_t chunkSize, std::unique_ptr<CryptoPP::RandomNumberGenerator> rng)
      : chunkSize_(chunkSize), rng_(std::move(rng)) {
    if (!rng_) throw Error::Internal(kTagRandom, ErrorCode::Internal, "encrypt-random-create");
  }

  bool IsEnd() override { return false; }

  Binary Read() override {
    std::lock_guard<std::mutex> guard(lock_);
    return CryptoCall(kTagRandom, [&] { return GenerateBinary(*rng_, chunkSize_); });
  }

 private:
  std::mutex lock_;
  const uint32_t chunkSize_;
  std::unique_ptr<CryptoPP::RandomNumberGenerator> rng_;
};

class RandomFactoryImpl final : public Object::Impl<RandomFactoryImpl, RandomFactory> {
 public:
  FacePtr<Io::Source> CreateSeededSource(const Binary& seed, uint32_t chunkSize) override {
    std::unique_ptr<CryptoPP::RandomNumberGenerator> pool;
    try {
      // The pool is moved into the base-class pointer only after seeding succeeds.
      auto p = std::make_unique<CryptoPP::RandomPool>();
      p->IncorporateEntropy(seed.GetData(), seed.GetSize());
      pool = std::move(p);
    } catch (const CryptoPP::Exception&) {
      // Library errors are reported here as encrypt-randomfact-get rather than through CryptoCall.
      throw Error::Internal(kTagRandom, ErrorCode::Internal, "encrypt-randomfact-get");
    }
    return MakeObject<RandomSourceImpl>(chunkSize, std::move(pool));
  }

  FacePtr<Io::Source> CreateRandomSource(uint32_t chunkSize) override {
    // An auto-seeded pool, so no seed is needed from the caller.
    return MakeObject<RandomSourceImpl>(
        chunkSize, CryptoCall(kTagRandom, [] { return NewAutoSeededPool(); }));
  }
};

class StrongRandomFactoryImpl final : public Object::Impl<StrongRandomFactoryImpl, RandomFactory> {
 public:
  // The strong factory refuses caller seeds and always throws.
  FacePtr<Io::Source> CreateSeededSource(const Binary&, uint32_t) override {
    throw Error::Internal(kTagRandom, ErrorCode::Internal, "RNG_SEED_NOT_SUPP");
  }

  FacePtr<Io::Source> CreateRandomSource(uint32_t chunkSize) override {
    // Uses the same X9.17 generator as AES key creation.
    return MakeObject<RandomSourceImpl>(
        chunkSize, CryptoCall(kTagRandom, [] { return NewX917Generator(); }));
  }
};

namespace {
Module::FactoryRegistration randomFactory{
    {kRandomFactoryClassId, &Object::CreatorOf<RandomFactoryImpl>}};
// StrongRandomSource in the archive file system looks up this id.
Module::FactoryRegistration strongRandomFactory{
    {kStrongRandomFactoryClassId, &Object::CreatorOf<StrongRandomFactoryImpl>}};
}  // namespace

}  // namespace Encryption
