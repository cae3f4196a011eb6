// Random bytes as sources that never end: every Read() returns chunkSize
// bytes (none for a chunk size of 0), and IsEnd() is always false.
//
// "CID_Encryption::RandomFactory": an auto-seeded random pool; the generator
// for bulk data (wiping). "CID_Encryption::StrongRandomFactory": an ANSI X9.17
// generator over triple DES, slow (about 6 MB/s): for keys and vectors only.
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Binary.h"
#include "io/Stream.h"

namespace Encryption {

inline constexpr char16_t kRandomFactoryClassId[] = u"CID_Encryption::RandomFactory";
inline constexpr char16_t kStrongRandomFactoryClassId[] = u"CID_Encryption::StrongRandomFactory";

struct RandomFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Encryption::RandomFactory";
  using Base = BaseFace;
  // A pool into which the seed bytes are mixed. The strong factory raises
  // "RNG_SEED_NOT_SUPP".
  virtual FacePtr<Io::Source> CreateSeededSource(const Binary& seed, uint32_t chunkSize) = 0;
  // A generator seeded from the operating system without blocking.
  virtual FacePtr<Io::Source> CreateRandomSource(uint32_t chunkSize) = 0;
};

}  // namespace Encryption
