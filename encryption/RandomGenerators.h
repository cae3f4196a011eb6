// The generators behind keys, vectors and random sources.
#pragma once
#include <memory>

#include <cryptopp/cryptlib.h>

#include "durev/Binary.h"

namespace Encryption {

// A fresh ANSI X9.17 generator over triple DES, seeded from the operating
// system without blocking. About 6 MB/s: for keys, vectors and padding only.
std::unique_ptr<CryptoPP::RandomNumberGenerator> NewX917Generator();

// A fresh auto-seeded random pool (32 bytes from the operating system, without
// blocking): the generator for bulk random data.
std::unique_ptr<CryptoPP::RandomNumberGenerator> NewAutoSeededPool();

// `size` bytes from the generator, in a Binary.
Binary GenerateBinary(CryptoPP::RandomNumberGenerator& rng, uint32_t size);

}  // namespace Encryption
