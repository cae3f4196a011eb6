// The operations of the serialization fuzz target: each operation byte, taken
// modulo OpCount, reads one item; OpBytes reads (byte >> 4) raw bytes.
// OpNestedBegin reads a nested archive, which the following operations read
// until OpNestedEnd.
#pragma once
#include <cstdint>

namespace SerializationFuzz {

enum Op : uint8_t {
  OpU8, OpU32, OpU64, OpString, OpBinary, OpNestedBegin, OpNestedEnd, OpObjectRef,
  OpTaggedField, OpError, OpBytes, OpCount
};

}  // namespace SerializationFuzz
