// A message of any size whose bytes are not all alike, so that a piece lost,
// doubled or moved shows.
#pragma once
#include <cstdint>

#include "durev/Binary.h"

inline Binary Pattern(uint32_t size) {
  Binary b(size);
  for (uint32_t i = 0; i < size; ++i) b.GetWritableData()[i] = uint8_t(i * 31 + 7);
  return b;
}
