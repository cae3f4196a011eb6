// Raw bytes: fixed-size integers in a stated byte order, and hexadecimal text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Bytes {

inline uint32_t LoadLe32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) noexcept {
  return LoadLe32(p) | uint64_t(LoadLe32(p + 4)) << 32;
}
inline uint32_t LoadBe32(const uint8_t* p) noexcept {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) noexcept {
  StoreLe32(p, uint32_t(v));
  StoreLe32(p + 4, uint32_t(v >> 32));
}

enum class HexCase { Lower, Upper };

// Appends the two hex digits of each byte, most significant digit first.
void AppendHex(std::string& out, const void* data, size_t size, HexCase letters = HexCase::Lower);
inline std::string Hex(const void* data, size_t size, HexCase letters = HexCase::Lower) {
  std::string out;
  AppendHex(out, data, size, letters);
  return out;
}
// v in exactly `digits` hex digits (zero-padded on the left, high digits cut).
std::string HexNumber(uint64_t v, int digits, HexCase letters = HexCase::Lower);

}  // namespace Bytes
