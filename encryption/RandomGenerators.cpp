/*
 * Creates the library's random generators for callers to own, and fills a Binary of a given size
 * from any of them.
 */
#include "RandomGenerators.h"

#include <cryptopp/des.h>
#include <cryptopp/osrng.h>

namespace Encryption {

std::unique_ptr<CryptoPP::RandomNumberGenerator> NewX917Generator() {
  return std::make_unique<CryptoPP::AutoSeededX917RNG<CryptoPP::DES_EDE3>>(false, true);
}

std::unique_ptr<CryptoPP::RandomNumberGenerator> NewAutoSeededPool() {
  return std::make_unique<CryptoPP::AutoSeededRandomPool>(false, 32);
}

Binary GenerateBinary(CryptoPP::RandomNumberGenerator& rng, uint32_t size) {
  Binary out(size);
  // A zero size skips the library call and returns the empty Binary.
  if (size != 0) rng.GenerateBlock(out.GetWritableData(), size);
  return out;
}

}  // namespace Encryption
