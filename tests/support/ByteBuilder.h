// Expected bytes of a format, written out item by item in a test. Nothing is
// aligned or padded for the caller: a test states every padding byte itself.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "durev/Binary.h"

class ByteBuilder {
 public:
  // Numbers little-endian, or big-endian when asked; characters are UTF-16LE
  // either way (their code page says how they are stored).
  explicit ByteBuilder(bool bigEndian = false) : bigEndian_(bigEndian) {}

  ByteBuilder& U8(uint8_t v) { bytes_.push_back(v); return *this; }
  ByteBuilder& U32(uint32_t v) { return Number(v, 4); }
  ByteBuilder& U64(uint64_t v) { return Number(v, 8); }
  ByteBuilder& Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); return *this; }
  ByteBuilder& Raw(std::vector<uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); return *this; }
  // The characters and their terminating zero.
  ByteBuilder& Utf16z(std::u16string_view s) {
    for (char16_t c : s) U8(uint8_t(c)).U8(uint8_t(c >> 8));
    return U8(0).U8(0);
  }
  // A wide string as the archive stores it: u32 byte count; when not 0, u32
  // code page 1200 and the characters with their terminator.
  ByteBuilder& String(std::u16string_view s) {
    if (s.empty()) return U32(0);
    return U32(uint32_t(2 * (s.size() + 1))).U32(1200).Utf16z(s);
  }

  size_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  Binary Build() const { return Binary(bytes_.data(), uint32_t(bytes_.size())); }

 private:
  ByteBuilder& Number(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (bigEndian_ ? size - 1 - i : i);
      bytes_.push_back(uint8_t(v >> shift));
    }
    return *this;
  }
  bool bigEndian_;
  std::vector<uint8_t> bytes_;
};
